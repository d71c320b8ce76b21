// `nodlet --snapshot` of the sample figure as a whole process, start to exit, as a user runs it: plain
// (goal 0.4 s) and with the edge glow, whose 90 frames advance the glow before the one picture (goal
// 2.5 s). No display; the Mesa shader cache stays warm across runs, as on a user's machine.
//   snapshot_bench [--runs N]
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace nodlet::test;

namespace {

/// User plus system time of all finished children so far, seconds.
double childCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double runOnce(const TempDir& home, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {nodletBinary(), "--snapshot", home.file("bench.png")};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.environment = {{"HOME", home.path()},
                           {"XDG_CONFIG_HOME", home.file(".config")},
                           {"XDG_DATA_HOME", home.file(".local/share")}};
    if (const char* cache = std::getenv("XDG_CACHE_HOME"))
        options.environment["XDG_CACHE_HOME"] = cache;
    else if (const char* h = std::getenv("HOME"))
        options.environment["XDG_CACHE_HOME"] = std::string(h) + "/.cache";
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = runProcess(args, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.exitCode != 0) {
        std::fprintf(stderr, "snapshot failed (%d): %s", r.exitCode, r.err.c_str());
        std::exit(1);
    }
    return seconds;
}

void measure(const char* name, const std::vector<std::string>& extra, double goal, int runs) {
    TempDir home;
    runOnce(home, extra); // warm the shader cache and the file cache
    std::vector<double> times;
    const double cpuBefore = childCpuSeconds();
    for (int i = 0; i < runs; ++i)
        times.push_back(runOnce(home, extra));
    const double cpu = (childCpuSeconds() - cpuBefore) / runs;
    std::sort(times.begin(), times.end());
    // Wall time is the goal; processor time (all of llvmpipe's threads) shows how much a busy machine
    // stretched it.
    std::printf("%-34s median %.3f s  best %.3f s  worst %.3f s  cpu %.3f s a run  (goal %.1f s) %s\n", name,
                times[times.size() / 2], times.front(), times.back(), cpu, goal,
                times[times.size() / 2] <= goal ? "ok" : "OVER");
}

} // namespace

int main(int argc, char** argv) {
    int runs = 9;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    measure("snapshot, sample figure", {}, 0.4, runs);
    measure("snapshot, sample figure, --glow 1", {"--glow", "1"}, 2.5, runs);
    return 0;
}
