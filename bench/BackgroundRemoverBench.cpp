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
    test::FigureOptions options;
    bool jpeg = false;
};

test::FigureOptions figure(test::FigureBackground bg, test::FigureVariant variant, bool shadow) {
    test::FigureOptions s;
    s.background = std::move(bg);
    s.variant = variant;
    s.shadow = shadow;
    s.width = 1024;
    s.height = 1536;
    return s;
}

void run(benchmark::State& state, Case c) {
    const test::FigureFixture fixture = test::makeFigure(c.options);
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
    {"white/front", figure(test::whiteBackground(), test::FigureVariant::front, false)},
    {"white/front/shadow", figure(test::whiteBackground(), test::FigureVariant::front, true)},
    {"white/twoObjects/shadow", figure(test::whiteBackground(), test::FigureVariant::twoObjects, true)},
    {"lightgrey/front", figure(test::lightGreyBackground(), test::FigureVariant::front, false)},
    {"lightgrey/back/shadow", figure(test::lightGreyBackground(), test::FigureVariant::back, true)},
    {"lightgrey/cutAtBottom", figure(test::lightGreyBackground(), test::FigureVariant::cutAtBottom, false)},
    {"teal/cutAtBottom", figure(test::tealBackground(), test::FigureVariant::cutAtBottom, false)},
    {"teal/front/shadow", figure(test::tealBackground(), test::FigureVariant::front, true)},
    {"green/front", figure(test::greenBackground(), test::FigureVariant::front, false)},
    {"white/front/jpeg", figure(test::whiteBackground(), test::FigureVariant::front, false), true},
};

// Twenty figures with colours drawn from a fixed list (white and light grey clothes, platinum hair and
// black among them), every variant, half of them with a shadow, on one background: mean and worst IoU and
// how many fall below 0.97. Colours close to the background are the classical cut-out's weak spot.
void sweep(benchmark::State& state, test::FigureBackground background) {
    const test::Rgb skins[] = {{236, 196, 164}, {198, 140, 104}, {140, 92, 62}, {250, 220, 200}};
    const test::Rgb hairs[] = {{92, 58, 36}, {20, 18, 18}, {226, 190, 110}, {236, 226, 200}, {150, 60, 30}};
    const test::Rgb clothes[] = {{246, 246, 244}, {200, 200, 204}, {30, 40, 90}, {40, 140, 60}, {40, 90, 200},
                                 {196, 42, 52},   {240, 200, 40},  {60, 60, 60}, {120, 80, 160}};
    const test::FigureVariant variants[] = {test::FigureVariant::front, test::FigureVariant::back,
                                            test::FigureVariant::twoObjects,
                                            test::FigureVariant::cutAtBottom};
    std::vector<double> scores;
    for (auto _ : state) {
        scores.clear();
        std::uint64_t h = 12345;
        auto pick = [&h](std::size_t n) {
            h = h * 6364136223846793005ull + 1442695040888963407ull;
            return std::size_t(h >> 33) % n;
        };
        for (int i = 0; i < 20; ++i) {
            test::FigureOptions s = figure(background, variants[i % 4], i % 2 == 1);
            s.palette.skin = skins[pick(4)];
            s.palette.hair = hairs[pick(5)];
            s.palette.shirt = clothes[pick(9)];
            s.palette.trousers = clothes[pick(9)];
            s.palette.shoes = clothes[pick(9)];
            s.seed = std::uint64_t(i + 1);
            const test::FigureFixture fixture = test::makeFigure(s);
            scores.push_back(test::intersectionOverUnion(fixture, BackgroundRemover::matte(fixture.image())));
        }
    }
    double sum = 0, worst = 1;
    int below = 0;
    for (double v : scores)
        sum += v, worst = std::min(worst, v), below += v < 0.97;
    state.counters["meanIoU"] = sum / double(scores.size());
    state.counters["minIoU"] = worst;
    state.counters["below0.97"] = below;
}

[[maybe_unused]] const bool registered = [] {
    for (const test::FigureBackground& bg :
         {test::whiteBackground(), test::lightGreyBackground(),
          test::FigureBackground{"midgrey", {185, 185, 185}, {180, 180, 180}, 0, 1.5}, test::tealBackground(),
          test::greenBackground(), test::FigureBackground{"blue", {0, 71, 187}, {0, 68, 180}, 0, 1.5}})
        benchmark::RegisterBenchmark(("sweep/" + bg.name).c_str(), sweep, bg)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    for (const Case& c : cases)
        benchmark::RegisterBenchmark((std::string("cutout/") + c.name).c_str(), run, c)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
