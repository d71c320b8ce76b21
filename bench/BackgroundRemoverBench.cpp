// The cut-out at the image service's size, 1024 x 1536: encoded bytes in, padded PNG out (the goal is
// under half a second), with the quality of each fixture reported as counters (IoU of alpha > 0.5
// against the drawn coverage, and the share of the arm's enclosed gap that came out transparent).
#include "pipeline/BackgroundRemover.hpp"
#include "platform/ImageCodec.hpp"
#include "support/FigureFixture.hpp"

#include <benchmark/benchmark.h>

using namespace nodlet;

namespace {

struct Case {
    const char* name;
    test::FigureSpec spec;
    bool jpeg = false;
};

test::FigureSpec spec(test::FigureBackground bg, test::FigureVariant variant, bool shadow) {
    test::FigureSpec s;
    s.background = std::move(bg);
    s.variant = variant;
    s.shadow = shadow;
    s.width = 1024;
    s.height = 1536;
    return s;
}

void run(benchmark::State& state, Case c) {
    const test::FigureFixture fixture = test::makeFigure(c.spec);
    const std::vector<std::uint8_t> bytes = c.jpeg ? fixture.jpeg(90) : fixture.png();
    for (auto _ : state)
        benchmark::DoNotOptimize(BackgroundRemover::cutout(bytes, 0.06));
    const Image matte = BackgroundRemover::matte(ImageCodec::decode(bytes));
    state.counters["IoU"] = test::intersectionOverUnion(fixture, matte);
    std::size_t gap = 0, open = 0;
    for (int y = 0; y < fixture.height; ++y)
        for (int x = 0; x < fixture.width; ++x)
            if (fixture.gap[std::size_t(y) * fixture.width + x]) ++gap, open += matte.pixel(x, y)[3] < 128;
    if (gap) state.counters["gapOpen"] = double(open) / double(gap);
}

const Case cases[] = {
    {"white/front", spec(test::whiteBackground(), test::FigureVariant::front, false)},
    {"white/front/shadow", spec(test::whiteBackground(), test::FigureVariant::front, true)},
    {"white/twoObjects/shadow", spec(test::whiteBackground(), test::FigureVariant::twoObjects, true)},
    {"lightgrey/front", spec(test::lightGreyBackground(), test::FigureVariant::front, false)},
    {"lightgrey/back/shadow", spec(test::lightGreyBackground(), test::FigureVariant::back, true)},
    {"lightgrey/cutAtBottom", spec(test::lightGreyBackground(), test::FigureVariant::cutAtBottom, false)},
    {"teal/cutAtBottom", spec(test::tealBackground(), test::FigureVariant::cutAtBottom, false)},
    {"teal/front/shadow", spec(test::tealBackground(), test::FigureVariant::front, true)},
    {"green/front", spec(test::greenBackground(), test::FigureVariant::front, false)},
    {"white/front/jpeg", spec(test::whiteBackground(), test::FigureVariant::front, false), true},
};

[[maybe_unused]] const bool registered = [] {
    for (const Case& c : cases)
        benchmark::RegisterBenchmark((std::string("cutout/") + c.name).c_str(), run, c)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
