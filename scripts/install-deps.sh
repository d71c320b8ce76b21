#!/usr/bin/env bash
# Installs every Debian package that building Nodlet and running all of its tests need.
# Quick and silent when everything is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  # rendering: GL through libepoxy, headless contexts through EGL on Mesa
  libepoxy-dev libegl-dev libgl1-mesa-dri libegl-mesa0 libglm-dev
  # model import
  libtinygltf-dev libassimp-dev
  # compressed glTF meshes (Draco, meshopt) and the glow's simplified silhouette
  libdraco-dev libmeshoptimizer-dev
  # images and 2D drawing
  libpng-dev libjpeg62-turbo-dev libheif-dev libwebp-dev libexif-dev libcairo2-dev
  # model textures in the formats other tools export: TGA, BMP, GIF (stb_image), TIFF
  libstb-dev libtiff-dev
  # image segmentation for the cut-out
  libopencv-imgproc-dev
  # network, data, text, secrets
  libcurl4-openssl-dev nlohmann-json3-dev libicu-dev libsecret-1-dev
  # the desktop application: Qt 6 (widgets, GL views, Qt Quick for the intake card, SVG symbols, D-Bus),
  # the X11 details Qt does not expose, the image-type registry, event sounds
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-svg-dev qt6-declarative-dev qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-layouts qml6-module-qtquick-shapes
  qml6-module-qtquick-templates qml6-module-qtquick-controls qml6-module-qtqml-workerscript
  libxcb1-dev libxcb-xfixes0-dev libxcb-shape0-dev libxcb-xinput-dev libxcb-icccm4-dev libxcb-ewmh-dev
  shared-mime-info libcanberra-dev fonts-dejavu-core fonts-quicksand
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  dbus gnome-keyring libsecret-tools
  # the Debian package checked by Debian's own lint
  lintian
  # desktop tests: a real X server with a window manager and a compositor, driven and read back
  xvfb openbox picom xdotool x11-utils imagemagick desktop-file-utils qml6-module-qttest trayer
  # the two-monitor desktop tests: Xorg with the dummy video driver, its outputs set with xrandr
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  # the same desktop under the window managers of GNOME (X11 mode), KDE and Xfce, and Xfce's icon desktop
  mutter kwin-x11 xfwm4 xfdesktop4 dbus-x11
)

# Only for bench/compare-f3d.sh: another headless glTF renderer to measure ours against.
if [ "${1:-}" = "--bench" ]; then
  packages+=(f3d xvfb)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

# Progress on one line of the terminal (a line per tenth when standard error is no terminal), from
# apt's own "Unpacking"/"Setting up" lines; apt's errors and warnings go to standard error as they come.
progress() {
  local total=$1 done=0 shown=-1 line
  while IFS= read -r line; do
    case "$line" in
      "Setting up "*) done=$((done + 1)) ;;
      *) continue ;;
    esac
    [ "$total" -gt 0 ] || continue
    if [ -t 2 ]; then
      printf '\rinstall-deps: %d of %d packages set up' "$done" "$total" >&2
    elif [ $((done * 10 / total)) -gt "$shown" ]; then
      shown=$((done * 10 / total))
      echo "install-deps: $done of $total packages set up" >&2
    fi
  done
  [ -t 2 ] && [ "$total" -gt 0 ] && echo >&2
  return 0
}

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: reading the package lists" >&2
"${sudo[@]}" apt-get update -qq
total=$("${sudo[@]}" apt-get install -s -y --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
echo "install-deps: $total packages to download and set up, with what they need" >&2
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" | progress "${total:-0}"
