// A burst drawn as additive camera-facing sprites: visible on a transparent background (the light adds
// to alpha too), never darkening what lies behind, and gone once every particle has died.
#include "GlFixture.hpp"

#include "gfx/ParticleSystem.hpp"

using namespace nodlet;

namespace {

std::shared_ptr<Texture> dot() {
    // A soft white dot: premultiplied, alpha falling from the centre.
    std::vector<std::uint8_t> px(16 * 16 * 4);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // The centre of 16 texels lies between indices 7 and 8, hence 7.5. Texel (7, 7) gives
            // d ≈ 0.088 and alpha 232, while a corner gives d ≈ 1.33.
            const float d = std::hypot(float(x) - 7.5f, float(y) - 7.5f) / 8.0f;
            // Without the clamp the corners would come out negative, and converting a negative
            // float to an unsigned byte is undefined.
            const auto a = std::uint8_t(255.0f * std::clamp(1.0f - d, 0.0f, 1.0f));
            std::uint8_t* p = &px[std::size_t(y * 16 + x) * 4];
            p[0] = p[1] = p[2] = p[3] = a;
        }
    return std::make_shared<Texture>(Image(16, 16, std::move(px)));
}

struct Burst : ::testing::Test {
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running, so `gl` and `emitter`
        // may stay null here.
        if (!OffscreenRenderer::available()) GTEST_SKIP() << "no OpenGL 3.3 context here";
        gl = std::make_unique<nodlet::testing::GlStage>();
        auto system = std::make_shared<ParticleSystem>();
        // 900 births a second for 0.1 s make about 90 particles. With a life of 1 s the last one
        // dies near 1.1 s, so a frame at 1.2 s must be empty.
        system->birthRate = 900.0f;
        system->emissionDuration = 0.1f;
        system->particleLifeSpan = 1.0f;
        system->particleVelocity = 1.0f;
        system->spreadingAngle = 180.0f;
        system->emitterRadius = 0.3f;
        system->particleSize = 0.12f;
        system->particleImage = dot();
        system->particleColor = {1.0f, 0.55f, 0.75f, 1.0f};
        system->seed = 1;
        emitter = Node::make();
        emitter->particleSystems.push_back(system);
        gl->scene->rootNode->addChild(emitter);
    }
    Image at(double t, int size = 64) {
        gl->scene->advance(t);
        return gl->offscreen.snapshot(t, size, size, 4);
    }
    std::unique_ptr<nodlet::testing::GlStage> gl;
    std::shared_ptr<Node> emitter;
};

} // namespace

TEST_F(Burst, SparklesShowOnATransparentBackgroundAndLeaveNothingBehind) {
    at(0.0);
    const Image frame = at(0.3);
    int lit = 0;
    bool premultiplied = true;
    double red = 0.0, green = 0.0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const std::uint8_t* p = frame.pixel(x, y);
            if (p[3] > 8) ++lit;
            premultiplied = premultiplied && p[0] <= p[3] && p[1] <= p[3] && p[2] <= p[3];
            red += p[0];
            green += p[1];
        }
    EXPECT_GT(lit, 60);
    EXPECT_TRUE(premultiplied);
    EXPECT_GT(red, green * 1.2); // pink

    const Image later = at(1.2); // every particle has died
    int left = 0;
    // Starts at byte 3 and steps by 4, so only alpha is looked at.
    for (std::size_t i = 3; i < later.byteCount(); i += 4)
        left += later.data()[i] != 0;
    EXPECT_EQ(left, 0);
}

TEST_F(Burst, AdditiveLightOnlyBrightens) {
    gl->scene->background = {0.3f, 0.3f, 0.3f, 1.0f};
    at(0.0);
    const Image frame = at(0.3);
    // The same time and size with the emitter hidden give the reference image. It has to be taken
    // after `frame`, because the emitter stays hidden from here on.
    const Image empty = [&] {
        emitter->hidden = true;
        return gl->offscreen.snapshot(0.3, 64, 64, 4);
    }();
    int brighter = 0;
    for (std::size_t i = 0; i < frame.byteCount(); ++i) {
        ASSERT_GE(frame.data()[i], empty.data()[i]);
        // Bytes widen to int before the addition, so 255 + 4 does not wrap.
        brighter += frame.data()[i] > empty.data()[i] + 4;
    }
    EXPECT_GT(brighter, 100);
}
