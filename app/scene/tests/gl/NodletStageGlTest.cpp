// The stage with a real technique host: attaching and detaching the edge glow through the main queue,
// and the plain drawing that must never show the glow proxy.
#include "scene/NodletStage.hpp"

#include "gfx/OffscreenRenderer.hpp"
#include "scene/EdgeGlow.hpp"
#include "scene/SampleNodlethead.hpp"

#include <gtest/gtest.h>

using namespace nodlet;

namespace {

struct StageGL : ::testing::Test {
    void SetUp() override {
        if (!OffscreenRenderer::available()) GTEST_SKIP() << "no OpenGL 3.3 context here";
        host = std::make_shared<OffscreenRenderer>();
        host->scene = stage->scene();
        host->pointOfView = stage->cameraNode();
        host->delegate = stage;
        stage->setGlowDevice(OffscreenRenderer::sharedRenderer());
        stage->setGlowHost(host);
        auto root = SampleNodlethead::make();
        stage->install(std::make_shared<NodletRig>(*root), 0.78);
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<NodletStage> stage = NodletStage::make(queue);
    std::shared_ptr<OffscreenRenderer> host;
};

int differing(const Image& a, const Image& b) {
    int n = 0;
    for (std::size_t i = 0; i < a.byteCount(); ++i)
        n += a.data()[i] != b.data()[i];
    return n;
}

} // namespace

TEST_F(StageGL, GlowAttachesOnTheMainQueueAndDetachesOnceItHasDied) {
    stage->setGlowTarget(1.0f);
    EXPECT_EQ(host->technique(), nullptr); // not from the setter's own stack
    queue->drain();
    ASSERT_NE(host->technique(), nullptr);
    const auto built = stage->glowTechnique();
    EXPECT_EQ(host->technique(), built);

    host->update(0.0);
    host->update(2.0); // the glow reaches its target
    stage->setGlowTarget(0.0f);
    host->update(4.0); // and dies away
    EXPECT_EQ(stage->glow(), 0.0f);
    // A new glow starts before the main thread gets to the detach: the technique stays.
    stage->setGlowTarget(0.35f);
    queue->drain();
    EXPECT_NE(host->technique(), nullptr);

    stage->setGlowTarget(0.0f);
    host->update(6.0);
    queue->drain();
    EXPECT_EQ(host->technique(), nullptr);
    EXPECT_EQ(stage->glowTechnique(), built); // kept for the next glow

    stage->setGlowTarget(0.6f);
    queue->drain();
    EXPECT_EQ(host->technique(), built);
}

TEST_F(StageGL, AHostWithATechniqueKeepsIt) {
    auto other = std::make_shared<Technique>();
    host->setTechnique(other);
    stage->attachGlow();
    EXPECT_EQ(host->technique(), other);
    EXPECT_NE(stage->glowTechnique(), nullptr);
}

TEST_F(StageGL, PlainDrawingNeverShowsTheGlowProxy) {
    const Image hidden = host->snapshot(0.0, 195, 250, 1);
    // A positive target shows the proxy at once, while the attach still waits on the main queue.
    stage->setGlowTarget(1.0f);
    stage->updateAtTime(0.0);
    ASSERT_FALSE(stage->rig()->glowProxy()->hidden);
    // No rim on the mesh and no further frame update, so only the proxy could change the picture.
    stage->rig()->setGlow(0.0f, 1.0f);
    host->delegate.reset();
    const Image shown = host->snapshot(0.0, 195, 250, 1);
    EXPECT_EQ(differing(hidden, shown), 0);
}

TEST_F(StageGL, RevealSparklesShowThroughTheEdgeGlowAndAreGoneAtTheEnd) {
    auto next = std::make_shared<NodletRig>(*SampleNodlethead::make());
    bool done = false;
    stage->reveal(next, 0.78, [&] { done = true; });
    queue->drain(); // the glow attach
    double t = 0.0;
    for (; !done && t < 1.0; t += 1.0 / 30.0) {
        host->update(t);
        queue->drain();
    }
    ASSERT_TRUE(done);
    for (const double end = t + 0.1; t < end; t += 1.0 / 30.0)
        host->update(t);
    ASSERT_NE(host->technique(), nullptr);
    std::shared_ptr<Node> emitter;
    for (const auto& n : stage->scene()->rootNode->children())
        if (!n->particleSystems.empty()) emitter = n;
    ASSERT_NE(emitter, nullptr);

    const Image with = host->snapshot(t, 390, 500, 4);
    emitter->hidden = true;
    host->delegate.reset(); // the same frame again, without the sparkles
    const Image without = host->snapshot(t, 390, 500, 4);
    host->delegate = stage;
    emitter->hidden = false;
    int sparkling = 0, darker = 0;
    for (std::size_t i = 0; i < with.byteCount(); i += 4) {
        const int gain = with.data()[i] + with.data()[i + 1] + with.data()[i + 2] -
                         (without.data()[i] + without.data()[i + 1] + without.data()[i + 2]);
        sparkling += gain > 24;
        darker += gain < -24;
    }
    EXPECT_GT(sparkling, 40);
    // Additive light only brightens; the glow's compose may trade a little of its outline for it.
    EXPECT_LT(darker, sparkling / 10) << sparkling;

    for (const double end = t + 3.0; t < end; t += 1.0 / 30.0) {
        host->update(t);
        queue->drain();
    }
    EXPECT_EQ(emitter->parent(), nullptr);
}
