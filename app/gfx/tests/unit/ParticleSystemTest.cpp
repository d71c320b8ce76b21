// The particle burst with a fixed seed: how many are born, where, how they move, fade and die.
#include "gfx/ParticleSystem.hpp"
#include "gfx/Scene.hpp"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

using namespace nodlet;

namespace {

// A variation is the full width of the range about its base value, so half of it lies on each
// side: life spans run from 1.1 − 0.25 to 1.1 + 0.25 s, speeds from 0.7 to 1.3 and sizes from
// 0.007 to 0.015. The tests below take their bounds from these numbers.
ParticleSystem burst(std::uint64_t seed) {
    ParticleSystem s;
    s.birthRate = 900.0f;
    s.emissionDuration = 0.1f;
    s.particleLifeSpan = 1.1f;
    s.particleLifeSpanVariation = 0.5f;
    s.particleVelocity = 1.0f;
    s.particleVelocityVariation = 0.6f;
    s.spreadingAngle = 180.0f;
    s.emitterRadius = 0.22f;
    s.particleSize = 0.011f;
    s.particleSizeVariation = 0.008f;
    s.particleColor = {1.0f, 0.55f, 0.75f, 1.0f};
    s.particleColorVariation = {1.0f, 0.4f, 0.2f, 0.0f};
    s.acceleration = {0.0f, -0.7f, 0.0f};
    s.dampingFactor = 1.8f;
    s.opacityKeyframes = {{0.0f, 0.0f}, {0.1f, 1.0f}, {0.6f, 1.0f}, {1.0f, 0.0f}};
    s.seed = seed;
    return s;
}

} // namespace

TEST(ParticleSystem, BurstCountAndBirthsSpreadOverTheEmission) {
    ParticleSystem s = burst(7);
    // 900 births a second for 0.1 s make 90 particles.
    EXPECT_EQ(s.burstCount(), 90u);
    const glm::mat4 at = glm::translate(glm::mat4(1.0f), {0.0f, 0.62f, 0.05f});
    s.advance(0.0, at);
    // Particle 0 is born at time 0 itself, so the count is one ahead of time × rate: at 0.05 s it
    // is 45 + 1.
    EXPECT_EQ(s.bornCount(), 1u);
    s.advance(0.05, at);
    EXPECT_EQ(s.bornCount(), 46u); // births at i / 900 s
    for (double t = 0.05; t < 0.3; t += 1.0 / 60.0)
        s.advance(t, at);
    // The last birth is at 89 / 900 s and the shortest life is 0.85 s, so before 0.3 s all 90 are
    // born and none has died.
    EXPECT_EQ(s.bornCount(), 90u);
    EXPECT_EQ(s.particles().size(), 90u);
    for (const auto& p : s.particles()) {
        EXPECT_GE(p.lifeSpan, 0.85f);
        EXPECT_LE(p.lifeSpan, 1.35f);
        EXPECT_GE(p.size, 0.007f - 1e-6f);
        EXPECT_LE(p.size, 0.015f + 1e-6f);
        EXPECT_FLOAT_EQ(p.color.a, 1.0f);
        EXPECT_GE(p.opacity, 0.0f);
        EXPECT_LE(p.opacity, 1.0f);
    }
}

TEST(ParticleSystem, BornOnTheSphereFlyingOutwardWithinTheHalfSpace) {
    ParticleSystem s = burst(11);
    // Without acceleration and damping a particle flies straight at constant speed, so going back
    // by velocity × age finds its birthplace exactly.
    s.acceleration = glm::vec3(0.0f);
    s.dampingFactor = 0.0f;
    const glm::vec3 centre{0.0f, 0.62f, 0.05f};
    const glm::mat4 at = glm::translate(glm::mat4(1.0f), centre);
    s.advance(0.0, at);
    s.advance(0.1, at);
    for (const auto& p : s.particles()) {
        const glm::vec3 origin = p.position - p.velocity * p.age;
        EXPECT_NEAR(glm::length(origin - centre), 0.22f, 1e-4f);
        const float speed = glm::length(p.velocity);
        EXPECT_GE(speed, 0.7f - 1e-5f);
        EXPECT_LE(speed, 1.3f + 1e-5f);
        EXPECT_GE(glm::dot(p.velocity, origin - centre), -1e-5f); // never into the sphere
    }
}

TEST(ParticleSystem, DampingAndAccelerationMoveExactlyAndKeyframesFade) {
    ParticleSystem s = burst(3);
    s.birthRate = 10.0f;
    s.emissionDuration = 0.1f; // one particle
    // With no variation the one particle lives exactly 1.1 s, which the opacity checks below
    // divide by.
    s.particleLifeSpanVariation = 0.0f;
    s.particleVelocityVariation = 0.0f;
    s.advance(0.0, glm::mat4(1.0f));
    // Copied by value, because the next advance changes the particle's velocity.
    const glm::vec3 v0 = s.particles().at(0).velocity;
    s.advance(0.5, glm::mat4(1.0f));
    const auto& p = s.particles().at(0);
    // Under dv/dt = a − d·v the velocity tends to a / d, here about −0.39 in y, and the difference
    // from it shrinks by exp(−d·t). Half a second leaves exp(−0.9), about 0.41, of that
    // difference. A simple step-by-step integration would miss the tight tolerance.
    const glm::vec3 terminal = glm::vec3(0.0f, -0.7f, 0.0f) / 1.8f;
    const glm::vec3 expected = terminal + (v0 - terminal) * std::exp(-1.8f * 0.5f);
    EXPECT_NEAR(glm::length(p.velocity - expected), 0.0f, 1e-5f);
    EXPECT_NEAR(p.opacity, 1.0f, 1e-6f); // 0.5 / 1.1 lies between the keys 0.1 and 0.6
    // The time goes back from 0.5 to 0.055 s, and 0.055 / 1.1 = 0.05 is halfway to the key at 0.1.
    s.advance(0.055, glm::mat4(1.0f));   // the clock here is the caller's: half of the fade-in
    EXPECT_NEAR(s.particles().at(0).opacity, 0.5f, 1e-3f);
    s.advance(0.99, glm::mat4(1.0f));
    // The age is 0.99 / 1.1 = 0.9 of the life, so the fade from the key at 0.6 to the one at 1 has
    // (1 − 0.9) / 0.4 = 0.25 left.
    EXPECT_NEAR(s.particles().at(0).opacity, (1.1f - 0.99f) / (1.1f * 0.4f), 1e-3f);
    s.advance(1.11, glm::mat4(1.0f));
    EXPECT_TRUE(s.particles().empty());
    EXPECT_FALSE(s.isActive());
}

TEST(ParticleSystem, SameSeedSameBurstAndHueVariesWidely) {
    ParticleSystem a = burst(42), b = burst(42), c = burst(43);
    for (auto* s : {&a, &b, &c}) {
        s->advance(0.0, glm::mat4(1.0f));
        s->advance(0.2, glm::mat4(1.0f));
    }
    ASSERT_EQ(a.particles().size(), b.particles().size());
    // Equality is exact here: the same seed and the same calls to advance must repeat the burst
    // bit for bit.
    EXPECT_EQ(a.particles()[5].position, b.particles()[5].position);
    EXPECT_NE(a.particles()[5].position, c.particles()[5].position);
    // The extremes start at the wrong ends of the 0 to 1 hue range, so the first particle replaces
    // both.
    float lowHue = 1.0f, highHue = 0.0f;
    for (const auto& p : a.particles()) {
        const glm::vec3 hsb = ParticleSystem::rgbToHsb(glm::vec3(p.color));
        lowHue = std::min(lowHue, hsb.x);
        highHue = std::max(highHue, hsb.x);
        // The base colour has saturation 0.45 and brightness 1, so variations of 0.4 and 0.2 allow
        // 0.25 to 0.65 and 0.9 upwards. The hue variation of 1 covers the whole circle.
        EXPECT_GE(hsb.y, 0.25f - 1e-3f);
        EXPECT_LE(hsb.y, 0.65f + 1e-3f);
        EXPECT_GE(hsb.z, 0.9f - 1e-3f);
    }
    EXPECT_LT(lowHue, 0.2f);
    EXPECT_GT(highHue, 0.8f);
}

TEST(ParticleSystem, HsbRoundTrips) {
    for (glm::vec3 rgb :
         {glm::vec3(1.0f, 0.55f, 0.75f), glm::vec3(0.2f, 0.9f, 0.4f), glm::vec3(0.1f, 0.2f, 0.8f)}) {
        const glm::vec3 back = ParticleSystem::hsbToRgb(ParticleSystem::rgbToHsb(rgb));
        EXPECT_NEAR(glm::length(back - rgb), 0.0f, 1e-5f);
    }
}

TEST(ParticleSystem, TheSceneRunsItOnTheEmittersPlaceAndStopsWhenItHasDied) {
    Scene scene;
    auto emitter = Node::make();
    emitter->position = {1.0f, 2.0f, 3.0f};
    auto system = std::make_shared<ParticleSystem>(burst(5));
    emitter->particleSystems.push_back(system);
    scene.rootNode->addChild(emitter);
    EXPECT_TRUE(scene.isAnimating());
    scene.advance(0.0);
    // The scene passes on the emitter's place, so the first particle starts on a sphere of radius
    // 0.22 around the node and not around the origin.
    EXPECT_NEAR(glm::length(system->particles().at(0).position - emitter->position), 0.22f, 1e-4f);
    double t = 0.0;
    // The last particle is born before 0.1 s and lives at most 1.35 s.
    for (; t < 1.2; t += 1.0 / 60.0)
        scene.advance(t);
    EXPECT_TRUE(scene.isAnimating());
    // Just past 0.1 + 1.35 = 1.45 s, the latest moment at which a particle can still be alive.
    scene.advance(1.451);
    EXPECT_TRUE(system->particles().empty());
    EXPECT_FALSE(scene.isAnimating());
}
