// One frame of a 200,000-triangle figure on its stage with the edge glow on, as the 3D services'
// meshes come: at the snapshot size (780 × 1000, goal 60 ms) and in a figure view 360 points tall at
// one pixel a point (281 × 360, goal 16 ms), 4x multisampling both, on whatever GL the machine has
// (llvmpipe here). Prints the median wall time and the processor time of all threads per frame, and how
// many triangles the glow's silhouette proxy draws.
//   glow_frame_bench [--frames N] [--png out.png] [--plain] [--samples N]
//   (--plain: the figure alone, without the glow, for comparison)
#include "gfx/OffscreenRenderer.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/MainQueue.hpp"
#include "scene/NodletRig.hpp"
#include "scene/NodletStage.hpp"
#include "support/MeshFixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

using namespace nodlet;

namespace {

long triangles(const Geometry& g) {
    long n = 0;
    for (const auto& e : g.elements)
        n += long(e.primitiveCount);
    return n;
}

struct FrameTimes {
    double median, cpu;
};

int samples = 4;

FrameTimes run(OffscreenRenderer& host, int width, int height, int frames, Image* last) {
    std::vector<double> times;
    host.snapshot(0.0, width, height, samples); // framebuffers made, programs bound
    const std::clock_t cpuStart = std::clock();
    for (int f = 1; f <= frames; ++f) {
        const auto t0 = std::chrono::steady_clock::now();
        Image image = host.snapshot(f / 60.0, width, height, samples);
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (last) *last = std::move(image);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], double(std::clock() - cpuStart) * 1000.0 / CLOCKS_PER_SEC / frames};
}

} // namespace

int main(int argc, char** argv) {
    int frames = 30;
    const char* png = nullptr;
    bool plain = false;
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--plain")) plain = true;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--png"))
            png = argv[++i];
        else if (!std::strcmp(argv[i], "--samples"))
            samples = std::max(1, std::atoi(argv[++i]));
    }
    try {
        auto material = std::make_shared<Material>();
        material->lightingModel = LightingModel::physicallyBased;
        material->diffuse.color = {0.86f, 0.55f, 0.36f, 1.0f};
        material->roughness = MaterialProperty::ofValue(0.45f);
        auto model = Node::make("model");
        model->geometry = MeshFixtures::sphere(0.42f, 448, material);
        auto root = Node::make();
        root->addChild(model);

        const auto built = std::chrono::steady_clock::now();
        auto rig = std::make_shared<NodletRig>(*root);
        const double rigMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - built).count();

        auto queue = std::make_shared<ManualMainQueue>();
        auto stage = NodletStage::make(queue);
        auto host = std::make_shared<OffscreenRenderer>();
        host->scene = stage->scene();
        host->pointOfView = stage->cameraNode();
        host->delegate = stage;
        stage->install(rig, 0.78);
        stage->setGlowDevice(OffscreenRenderer::sharedRenderer());
        stage->setGlowHost(host);
        if (!plain) {
            stage->setGlowTarget(1.0f);
            stage->attachGlow();
            queue->drain();
            if (!host->technique()) throw std::runtime_error("the edge glow did not build");
        }

        Image last;
        const FrameTimes big = run(*host, 780, 1000, frames, &last);
        const FrameTimes view = run(*host, 281, 360, frames, nullptr);
        std::printf("%ld triangles, glow proxy %ld (rig built in %.1f ms)\n", triangles(*rig->geometry()),
                    triangles(*rig->proxyGeometry()), rigMs);
        std::printf("780 x 1000%s: median %.1f ms (goal 60 ms), processor %.1f ms a frame\n",
                    plain ? "" : " with the edge glow", big.median, big.cpu);
        std::printf("281 x 360%s:  median %.1f ms (goal 16 ms), processor %.1f ms a frame\n",
                    plain ? "" : " with the edge glow", view.median, view.cpu);
        if (png) {
            const auto bytes = ImageCodec::encodePng(last);
            std::ofstream(png, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
