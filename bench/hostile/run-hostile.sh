#!/usr/bin/env bash
# Runs the hostile set through the command line: every case as `--snapshot --model`, every image also
# as `--cutout`, each under a 30 s limit with its peak memory measured. Build the program with
# -DNODLET_SANITIZE=ON to have AddressSanitizer and UndefinedBehaviorSanitizer watch every run.
#
#   bench/hostile/run-hostile.sh <nodlet binary> [work folder] [parallel runs]
#
# A case fails when its run crashes (a signal, or a sanitizer report), runs over 30 s, peaks over 1 GB,
# or says "wrote" where the case must be refused. Prints the counts and lists the failures; exits 1
# when there is any.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "$1")
work=${2:-/tmp/nodlet-hostile}
jobs=${3:-4}
limitKb=$((1024 * 1024))

rm -rf "$work"
mkdir -p "$work/bases" "$work/results"
cc -O2 -o "$work/mkimages" "$here/mkimages.c" -ljpeg -lwebp
"$work/mkimages" "$work/bases"
python3 "$here/make-hostile.py" "$work/set" "$work/bases"

# The sanitizers report and end the run; leaks are not what is looked for here, and a small quarantine
# keeps freed blocks from counting against the memory limit as if they were still held.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:quarantine_size_mb=16:exitcode=99}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=98
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"
unset DISPLAY WAYLAND_DISPLAY

one() { # <index> <mode> <path> <expect>
  local n=$1 mode=$2 path=$3 expect=$4 out="$work/results/$1-$2"
  local args
  if [ "$mode" = cutout ]; then args=(--cutout "$path" --out "$out.png"); else args=(--snapshot "$out.png" --model "$path"); fi
  # LIMIT_VM_KB caps the address space (not with the sanitizers, which reserve terabytes of it): for
  # runs of a build without the fixes, whose allocations would otherwise take the machine's memory.
  (if [ -n "${LIMIT_VM_KB:-}" ]; then ulimit -v "$LIMIT_VM_KB"; fi
   exec /usr/bin/time -o "$out.time" -f "%M %e" timeout -s KILL 30 "$bin" "${args[@]}") >"$out.stdout" 2>"$out.stderr"
  local rc=$?
  # time writes "Command exited with non-zero status N" first when the run failed.
  read -r rss seconds < <(tail -n 1 "$out.time" 2>/dev/null) || { rss=0; seconds=0; }
  local verdict=ok
  if [ $rc -eq 137 ] || [ $rc -eq 124 ]; then verdict=hang
  elif [ $rc -ge 128 ] || [ $rc -eq 99 ] || [ $rc -eq 98 ] || grep -qE "Sanitizer|runtime error:" "$out.stderr"; then verdict=crash
  elif [ "${rss:-0}" -gt $limitKb ]; then verdict=memory
  elif [ "$expect" = refuse ] && grep -q "^wrote" "$out.stdout"; then verdict=wrote
  elif [ "$expect" = ok ] && ! grep -q "^wrote" "$out.stdout"; then verdict=refused-good
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$verdict" "$mode" "$rc" "$rss" "$seconds" "$expect" "$path" \
    "$(head -c 200 "$out.stderr" | tr '\n\t' '  ')" >"$out.verdict"
}
export -f one
export bin work limitKb

n=0
while IFS=$'\t' read -r rel kind expect; do
  n=$((n + 1))
  echo "$n snapshot $work/set/$rel $expect"
  if [ "$kind" = image ]; then echo "$n cutout $work/set/$rel $expect"; fi
done <"$work/set/manifest.tsv" >"$work/runs.txt"

xargs -P "$jobs" -L 1 bash -c 'one "$@"' _ <"$work/runs.txt"

cat "$work"/results/*.verdict >"$work/verdicts.tsv"
cases=$(wc -l <"$work/set/manifest.tsv")
runs=$(wc -l <"$work/verdicts.tsv")
echo "cases: $cases   runs: $runs"
for v in ok crash hang memory wrote refused-good; do
  printf '  %-13s %s\n' "$v" "$(awk -F'\t' -v v=$v '$1 == v' "$work/verdicts.tsv" | wc -l)"
done
echo "  peak memory of any run: $(awk -F'\t' '$4 > m { m = $4 } END { printf "%.0f MB", m / 1024 }' "$work/verdicts.tsv")"
echo "  longest run: $(awk -F'\t' '$5 > m { m = $5 } END { print m " s" }' "$work/verdicts.tsv")"
echo "  refused: $(awk -F'\t' '$1 == "ok" && $3 != 0' "$work/verdicts.tsv" | wc -l)   wrote: $(grep -l '^wrote' "$work"/results/*.stdout | wc -l)"
if awk -F'\t' '$1 != "ok"' "$work/verdicts.tsv" | grep -q .; then
  echo "failures:"
  awk -F'\t' '$1 != "ok"' "$work/verdicts.tsv" | sort
  exit 1
fi
