// `--cutout <in> --out <out>`: the background of one image file removed, written as a PNG.
#include "cli/CLI.hpp"
#include "pipeline/BackgroundRemover.hpp"
#include "platform/Files.hpp"

#include <cstdint>
#include <exception>

namespace nodlet::CLI {

namespace {
// Far above any image the decoder's pixel budget lets through in practice; it keeps a wrong path (a disk
// image, a video) from being read into memory whole.
constexpr std::uint64_t maxInputBytes = std::uint64_t(512) << 20;
} // namespace

int cutout(const Arguments& args) {
    const std::optional<std::string> in = value(args, "--cutout"), out = value(args, "--out");
    if (!in || !out) return fail("usage: --cutout in.png --out cutout.png");
    try {
        const std::vector<std::uint8_t> png =
            BackgroundRemover::cutout(Files::read(*in, maxInputBytes), 0.06);
        Files::writeAtomically(*out, png);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    printLine("wrote " + *out);
    return 0;
}

} // namespace nodlet::CLI
