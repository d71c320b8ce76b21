// The local pipeline's own work for one run, between the services' replies: preparing three 12-megapixel
// camera photos for upload, copying them into the model folder, cutting the figure out of the image
// service's 1024 x 1536 picture, and writing toy.png, front.png and a checked nodlet.glb. The goal is
// 1.5 s for all of it. "WholeRun" is the complete run against loopback services that answer at once
// (Meshy, with the pauses in virtual time), so it adds the transfers and encodings around the phases.
#include "pipeline/BackgroundRemover.hpp"
#include "pipeline/ModelFolders.hpp"
#include "pipeline/NodletPipeline.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "scene/ModelLoader.hpp"
#include "support/FigureFixture.hpp"
#include "support/ScratchHome.hpp"
#include "support/ServiceFakes.hpp"
#include "support/TempDir.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>

using namespace nodlet;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A camera-like photo: smooth light falling across the frame with sensor noise, so that the JPEG is as
// large as a phone's (a few megabytes at 12 megapixels).
Bytes cameraPhoto(int width, int height, std::uint32_t seed) {
    Bytes px(std::size_t(width) * height * 4);
    std::uint32_t state = seed;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = int(state >> 28) - 8;
            std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
            p[0] = std::uint8_t(std::clamp(90 + 120 * x / width + noise, 0, 255));
            p[1] = std::uint8_t(std::clamp(70 + 100 * y / height + noise, 0, 255));
            p[2] = std::uint8_t(std::clamp(140 - 60 * (x + y) / (width + height) + noise, 0, 255));
            p[3] = 255;
        }
    return ImageCodec::encodeJpeg(Image(width, height, std::move(px)), 92);
}

struct Inputs {
    test::TempDir dir;
    std::vector<std::string> photos;
    Bytes toy, front, glb = test::squareGlb();

    Inputs() {
        for (std::uint32_t i = 0; i < 3; ++i)
            photos.push_back(dir.write("photo" + std::to_string(i) + ".jpg", cameraPhoto(4032, 3024, i + 1)));
        test::FigureOptions spec;
        spec.background = test::lightGreyBackground();
        spec.width = 1024;
        spec.height = 1536;
        toy = test::makeFigure(spec).png();
        front = BackgroundRemover::cutout(toy, NodletPipeline::cutoutMargin);
        dir.write("generation/generation.json",
                  std::string(R"({"toy":"make a toy","frontQuality":"high","size":"1024x1536"})"));
        dir.write("generation/style-reference.webp",
                  ImageCodec::encodeWebp(Image(8, 8, Bytes(256, 255)), 80));
    }
};

Inputs& inputs() {
    static Inputs shared;
    return shared;
}

void PreparePhotos(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& photo : inputs().photos)
            benchmark::DoNotOptimize(OpenAINodletImage::prepare(photo));
}

void CopyPhotos(benchmark::State& state) {
    test::TempDir models;
    for (auto _ : state) {
        const std::string folder = ModelFolders::create(models.path(), std::chrono::system_clock::now());
        for (std::size_t i = 0; i < inputs().photos.size(); ++i)
            fs::copy_file(inputs().photos[i], folder + "/sources/photo" + std::to_string(i + 1) + ".jpg");
    }
}

void Cutout(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(BackgroundRemover::cutout(inputs().toy, NodletPipeline::cutoutMargin));
}

void WriteResults(benchmark::State& state) {
    test::TempDir models;
    for (auto _ : state) {
        const std::string folder = ModelFolders::create(models.path(), std::chrono::system_clock::now());
        Files::writeAtomically(folder + "/sources/toy.png", inputs().toy);
        Files::writeAtomically(folder + "/front.png", inputs().front);
        Files::writeAtomically(folder + "/nodlet.glb", inputs().glb);
        benchmark::DoNotOptimize(ModelLoader::loadNode(folder + "/nodlet.glb"));
    }
}

void WholeRun(benchmark::State& state) {
    test::ScratchHome home;
    test::FakeServer images(1000), meshy(1000);
    test::serveImageEdits(images, inputs().toy);
    test::serveMeshy(meshy, {test::meshySucceeded()}, inputs().glb);
    const test::InstallationOverride installation(test::writeInstallation(
        inputs().dir.file("installation.json"), images.baseUrl(), meshy.baseUrl() + "/", meshy.baseUrl()));
    VirtualClock clock;
    GenerationSettings settings;
    settings.openAIKey = "sk-bench";
    settings.provider = MeshProvider::meshy;
    settings.meshyKey = "mk-bench";
    NodletPipeline pipeline(settings);
    pipeline.clock = &clock;
    pipeline.resource = [](const std::string& name) { return inputs().dir.file("generation/" + name); };
    for (auto _ : state)
        benchmark::DoNotOptimize(pipeline.run(inputs().photos, [](const PipelineStage&) {}));
}

} // namespace

BENCHMARK(PreparePhotos)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(CopyPhotos)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Cutout)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(WriteResults)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(WholeRun)->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
