// Encoding and decoding speed of the image codec on the sizes the program meets: 780 x 1000 figure
// snapshots (PNG) and 2048 x 2048 textures and photos.
#include "platform/ImageCodec.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>

namespace {

using nodlet::Image;
namespace ImageCodec = nodlet::ImageCodec;

// A shaded figure on a transparent background with soft edges and a little render noise, which is
// what a snapshot of the desktop figure looks like to the compressor.
Image snapshotLike(int width, int height) {
    // The buffer starts zeroed, so the pixels the loop skips stay fully transparent black.
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    // The fixed seed gives the same picture for the same size on every run, so timings can be
    // compared between runs.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-2, 2);
    const float cx = width * 0.5f, cy = height * 0.55f, rx = width * 0.35f, ry = height * 0.4f;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float dx = (x - cx) / rx, dy = (y - cy) / ry;
            const float d = std::sqrt(dx * dx + dy * dy);
            // d is 1 on the ellipse's outline, and the edge fades over the last 2.5 % of the
            // radius: d = 0.975 gives full coverage, d = 0.98 gives 0.8 (alpha 204), d = 1 gives
            // none.
            const float coverage = std::clamp((1.0f - d) * 40.0f, 0.0f, 1.0f);
            std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
            if (coverage <= 0.0f) continue;
            // Lit from the right: the shade is 1 at the centre, 0.58 at the right-hand edge and
            // 0.4 at the left, where the clamp stops it.
            const float shade = 0.4f + 0.6f * std::clamp(1.0f - d * d + 0.3f * dx, 0.0f, 1.0f);
            const int a = int(coverage * 255.0f + 0.5f);
            const int base[3] = {int(230 * shade), int(180 * shade), int(150 * shade)};
            // Colours are stored multiplied by alpha: 200 at alpha 204 becomes 160. Clamping comes
            // first, so no channel can exceed its alpha.
            for (int c = 0; c < 3; ++c)
                p[c] = std::uint8_t(std::clamp(base[c] + noise(rng), 0, 255) * a / 255);
            p[3] = std::uint8_t(a);
        }
    return Image(width, height, std::move(rgba));
}

// The picture is made before the loop, so only the encoding is timed. The size of the last
// encoding is reported beside the time, which shows when speed was bought with larger files.
void encodeSnapshotPng(benchmark::State& state) {
    const Image image = snapshotLike(780, 1000);
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = ImageCodec::encodePng(image).size();
    state.counters["kB"] = double(bytes) / 1024.0;
}
BENCHMARK(encodeSnapshotPng)->Unit(benchmark::kMillisecond);

// The file is encoded once, outside the timed loop, and decoded from memory, so no disk read is
// counted.
void decodeSnapshotPng(benchmark::State& state) {
    const auto file = ImageCodec::encodePng(snapshotLike(780, 1000));
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageCodec::decode(file));
}
BENCHMARK(decodeSnapshotPng)->Unit(benchmark::kMillisecond);

void decodeTexturePng(benchmark::State& state) {
    const auto file = ImageCodec::encodePng(snapshotLike(2048, 2048));
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageCodec::decode(file));
}
BENCHMARK(decodeTexturePng)->Unit(benchmark::kMillisecond);

void encodePhotoJpeg(benchmark::State& state) {
    const Image image = snapshotLike(2048, 2048);
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageCodec::encodeJpeg(image, 90));
}
BENCHMARK(encodePhotoJpeg)->Unit(benchmark::kMillisecond);

void decodePhotoJpeg(benchmark::State& state) {
    const auto file = ImageCodec::encodeJpeg(snapshotLike(2048, 2048), 90);
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageCodec::decode(file));
}
BENCHMARK(decodePhotoJpeg)->Unit(benchmark::kMillisecond);

void encodeCutoutWebp(benchmark::State& state) {
    const Image image = snapshotLike(1024, 1024);
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageCodec::encodeWebp(image, 85.0f));
}
BENCHMARK(encodeCutoutWebp)->Unit(benchmark::kMillisecond);

} // namespace

// Supplies main, which runs the benchmarks that the BENCHMARK lines above registered during static
// initialisation.
BENCHMARK_MAIN();
