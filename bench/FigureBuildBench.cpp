// Flat figures as a personal figure appears: a 1120 x 1680 cut-out (the size the image service's
// figures come in) with soft, light-fringed edges, and a back photo of the same size. Prints the best
// of 7 runs of each phase in milliseconds (the machine is shared; the best run is the one least
// disturbed): the whole relief build from its folder (goal 400 ms) and the whole card (goal 80 ms), then
// the parts they are made of: PNG decode, matte repair, the cut-out without its decode, the relief mesh
// from cut-outs already made (700 relaxation sweeps), and the rear texture.
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "scene/CardModel.hpp"
#include "scene/CutoutEdgeCleanup.hpp"
#include "scene/ReliefModel.hpp"
#include "scene/RigBuilder.hpp"
#include "support/PixelFixtures.hpp"
#include "support/TempDir.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>

using namespace nodlet;

namespace {

constexpr int width = 1120, height = 1680, runs = 7;

// A head on a neck on a body, with a 6-pixel soft edge whose colour is still the light background's.
test::Rgba figurePixel(int x, int y, test::Rgba head, test::Rgba body) {
    const double dx = x - width / 2.0;
    const double headR = 300.0, headY = 360.0;
    double inside; // distance inside the outline, pixels
    bool isHead = y < 680;
    if (isHead)
        inside = headR - std::sqrt(dx * dx + (y - headY) * (y - headY));
    else if (y < 800)
        inside = 110.0 - std::abs(dx);
    else
        inside = std::min(520.0 - std::abs(dx), double(height - 20 - y));
    if (inside <= 0) return {0, 0, 0, 0};
    if (inside >= 6) {
        const test::Rgba c = isHead ? head : body;
        // A little texture so that nothing compresses to nothing.
        const auto n = std::uint8_t((x * 7 + y * 13) % 9);
        return {std::uint8_t(c[0] - n), std::uint8_t(c[1] - n), std::uint8_t(c[2] - n), 255};
    }
    const auto a = std::uint8_t(inside / 6.0 * 255.0);
    const auto g = std::uint8_t(235 * a / 255);
    return {g, g, g, a};
}

double bestMs(const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

int main() {
    test::TempDir dir;
    const auto frontPng = test::paintPng(width, height, [](int x, int y) {
        return figurePixel(x, y, {230, 190, 150, 255}, {40, 60, 200, 255});
    });
    const auto backPng = test::paintPng(width, height, [](int x, int y) {
        return figurePixel(x, y, {90, 50, 20, 255}, {20, 140, 40, 255});
    });
    dir.write("figure/front.png", frontPng);
    dir.write("figure/back.png", backPng);
    dir.write("card.png", frontPng);
    const std::string folder = dir.file("figure"), card = dir.file("card.png");

    const Image decoded = ImageCodec::decodeFile(card);
    const Cutout front = Cutout::fromImage(decoded, 24);
    const Cutout back = Cutout::load(dir.file("figure/back.png"), 24);
    const std::vector<std::uint8_t> raw = decoded.bytes();

    std::printf("figure %d x %d, trimmed %d x %d, neck %.3f\n", width, height, front.width, front.height,
                double(front.neckFraction));
    std::printf("relief from its folder (goal 400 ms)   %8.1f ms\n",
                bestMs([&] { ReliefModel::make(folder); }));
    std::printf("card from its file (goal 80 ms)        %8.1f ms\n", bestMs([&] {
                    const Cutout c = Cutout::load(card, 24);
                    CardModel::grid(float(c.width) / float(c.height), c.image);
                }));
    std::printf("  card rig (makeRig, with the rig)     %8.1f ms\n",
                bestMs([&] { RigBuilder::makeRig(card, std::nullopt, AssetLocator::Roots{}); }));
    std::printf("  PNG decode                           %8.1f ms\n",
                bestMs([&] { ImageCodec::decodeFile(card); }));
    std::printf("  matte repair                         %8.1f ms\n",
                bestMs([&] { CutoutEdgeCleanup::removeLightMatte(raw, width, height); }));
    std::printf("  cut-out from decoded pixels          %8.1f ms\n",
                bestMs([&] { Cutout::fromImage(decoded, 24); }));
    std::printf("  relief mesh from cut-outs            %8.1f ms\n",
                bestMs([&] { ReliefModel::make(front, std::nullopt, back); }));
    std::printf("  rear texture                         %8.1f ms\n",
                bestMs([&] { ReliefModel::rearTexture(front, back); }));
    std::printf("  backing texture                      %8.1f ms\n",
                bestMs([&] { ReliefModel::backingTexture(front); }));
    return 0;
}
