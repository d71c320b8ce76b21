// The reveal, the lift and the sparkle burst on the stage, frame by frame with a manual clock and a
// manual main queue whose delayed work follows the same clock.
#include "scene/NodletStage.hpp"

#include "gfx/ParticleSystem.hpp"
#include "gfx/Primitives.hpp"

#include <gtest/gtest.h>

using namespace nodlet;

namespace {

std::shared_ptr<NodletRig> rig(bool flat) {
    auto root = Node::make();
    auto mesh = Node::make();
    mesh->geometry = Primitives::capsule(0.3f, 1.0f, 12, 1);
    mesh->position.y = 0.5f;
    root->addChild(mesh);
    if (!flat) return std::make_shared<NodletRig>(*root);
    AlphaMask mask{128, 1, std::vector<std::uint8_t>(128, 255)};
    return std::make_shared<NodletRig>(*root, std::nullopt, mask);
}

struct Reveal : ::testing::Test {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<NodletStage> stage = NodletStage::make(queue);
    std::shared_ptr<NodletRig> oldRig = rig(false), newRig = rig(false);
    double now = 0.0;

    void SetUp() override {
        stage->install(oldRig, 0.78);
        frame(0.0);
    }
    /// One frame at `t`, then the main thread's turn.
    void frame(double t) {
        queue->advance(t - now);
        now = t;
        stage->updateAtTime(t);
        queue->drain();
    }
    void runTo(double until, double step = 1.0 / 60.0) {
        while (now + 1e-9 < until)
            frame(std::min(until, now + step));
    }
    Node& holder() { return *stage->rig()->root()->parent(); }
    std::shared_ptr<Node> emitter() {
        for (const auto& n : stage->scene()->rootNode->children())
            if (!n->particleSystems.empty()) return n;
        return nullptr;
    }
};

} // namespace

TEST_F(Reveal, ShrinksInstallsPopsAndCompletesOnceThePopHasStarted) {
    int completions = 0;
    float scaleAtCompletion = 0.0f, tiltAtCompletion = 0.0f;
    bool popRunning = false;
    stage->reveal(newRig, 0.78, [&] {
        ++completions;
        EXPECT_EQ(stage->rig(), newRig);
        scaleAtCompletion = holder().scale.x;
        tiltAtCompletion = holder().eulerAngles.z;
        popRunning = holder().hasActions();
    });
    EXPECT_FLOAT_EQ(stage->glowTarget(), 1.9f);
    const double start = now;
    frame(start + 1.0 / 60.0); // the shrink's first frame
    runTo(start + 0.12);
    EXPECT_EQ(stage->rig(), oldRig); // the old figure shrinks
    EXPECT_LT(holder().scale.x, 1.0f);
    EXPECT_GT(holder().scale.x, 0.5f); // ease-in: slow at first
    EXPECT_LT(holder().eulerAngles.z, 0.0f);

    // The shrink ends; its frame posts the install, which the main thread runs in its turn.
    while (completions == 0 && now < start + 0.5)
        frame(now + 1.0 / 60.0);
    ASSERT_EQ(completions, 1);
    const double installed = now;
    EXPECT_NEAR(installed - start, 0.24 + 1.0 / 60.0, 1.0 / 30.0);
    EXPECT_FLOAT_EQ(scaleAtCompletion, 0.02f);
    EXPECT_FLOAT_EQ(tiltAtCompletion, 0.12f);
    EXPECT_TRUE(popRunning);
    const NodletPhysics::State kicked = stage->physics().state();
    EXPECT_EQ(kicked.velocity, glm::vec3(2.5f, 0.0f, 6.0f)); // the install's rest pose, then the kick
    EXPECT_FLOAT_EQ(kicked.bounceVelocity, 0.9f);
    ASSERT_NE(emitter(), nullptr);

    frame(now + 1.0 / 60.0);
    runTo(installed + 0.24 + 1.0 / 60.0);
    EXPECT_NEAR(holder().scale.x, 1.14f, 2e-3f); // the overshoot
    runTo(installed + 0.5 + 1.0 / 60.0);
    EXPECT_EQ(holder().scale, glm::vec3(1.0f));
    EXPECT_EQ(holder().eulerAngles, glm::vec3(0.0f));
    EXPECT_EQ(completions, 1);
}

TEST_F(Reveal, TheDelayedGlowResetWinsOverAGlowSetInBetween) {
    bool done = false;
    stage->reveal(newRig, 0.78, [&] { done = true; });
    while (!done)
        frame(now + 1.0 / 60.0);
    const double installed = now;
    EXPECT_FLOAT_EQ(stage->glowTarget(), 1.9f);
    runTo(installed + 0.3);
    EXPECT_FLOAT_EQ(stage->glowTarget(), 1.9f);
    stage->setGlowTarget(0.35f); // the intake's glow, say
    runTo(installed + 0.69);
    EXPECT_FLOAT_EQ(stage->glowTarget(), 0.35f);
    runTo(installed + 0.71);
    EXPECT_EQ(stage->glowTarget(), 0.0f);
}

TEST_F(Reveal, AStageThatHasGoneAwayInstallsNothing) {
    int completions = 0;
    auto scene = stage->scene(); // a view may still hold the scene and draw it
    std::weak_ptr<NodletStage> weak = stage;
    stage->reveal(newRig, 0.78, [&] { ++completions; });
    queue->drain(); // the glow attach
    stage.reset();
    queue->drain();
    EXPECT_TRUE(weak.expired());
    for (double t = 0.0; t < 1.0; t += 1.0 / 60.0) {
        scene->advance(t);
        queue->drain();
    }
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(newRig->root()->parent(), nullptr);
}

TEST_F(Reveal, AFlatFigureComesBackFacingForwardAModelKeepsItsYaw) {
    struct Case {
        bool flat;
        float yaw, expected;
    };
    for (const Case c : {Case{true, 0.15f, 0.0f}, Case{false, 0.15f, 0.15f}}) {
        SCOPED_TRACE(c.flat);
        stage->install(rig(c.flat), 0.78);
        stage->setModelYaw(c.yaw);
        bool done = false;
        stage->reveal(rig(c.flat), 0.78, [&] { done = true; });
        while (!done)
            frame(now + 1.0 / 60.0);
        EXPECT_FLOAT_EQ(stage->modelYaw(), c.expected);
    }
}

TEST_F(Reveal, FromALiftTheFigureEndsAtFullSizeAndTheShadowStaysLight) {
    stage->setLifted(true);
    runTo(now + 0.5);
    EXPECT_FLOAT_EQ(holder().scale.x, 1.045f);
    EXPECT_FLOAT_EQ(stage->contactShadow()->opacity, 0.7f);
    stage->setLifted(false);
    frame(now + 1.0 / 60.0);
    bool done = false;
    stage->reveal(newRig, 0.78, [&] { done = true; }); // stops the lift's scale, not its fade
    EXPECT_FALSE(holder().hasAction(NodletStage::liftKey));
    EXPECT_TRUE(stage->contactShadow()->hasAction(NodletStage::liftKey));
    while (!done)
        frame(now + 1.0 / 60.0);
    runTo(now + 0.6);
    EXPECT_EQ(holder().scale, glm::vec3(1.0f));
}

TEST_F(Reveal, LiftScalesAndFadesAndAQuickReturnReplacesTheGrow) {
    stage->setLifted(true);
    const double start = now;
    frame(start + 1.0 / 60.0);
    runTo(start + 0.1);
    const float partWay = holder().scale.x;
    EXPECT_GT(partWay, 1.0f);
    EXPECT_LT(partWay, 1.045f);
    EXPECT_LT(stage->contactShadow()->opacity, 1.0f);

    stage->setLifted(false); // replaces the grow under the same key, from where it is
    EXPECT_TRUE(holder().hasAction(NodletStage::liftKey));
    frame(now + 1.0 / 60.0);
    EXPECT_NEAR(holder().scale.x, partWay, 1e-6f);
    const double back = now;
    runTo(back + 0.15);
    EXPECT_LT(holder().scale.x, partWay);
    EXPECT_GT(holder().scale.x, 1.0f);
    runTo(back + 0.3);
    EXPECT_EQ(holder().scale.x, 1.0f);
    EXPECT_EQ(stage->contactShadow()->opacity, 1.0f);
    EXPECT_FALSE(stage->isAnimating());
}

TEST_F(Reveal, SparklesBurstOnceAndTheirEmitterLeavesAfterItsTime) {
    bool done = false;
    stage->reveal(newRig, 0.78, [&] { done = true; });
    while (!done)
        frame(now + 1.0 / 60.0);
    auto node = emitter();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->parent(), stage->scene()->rootNode.get()); // not under the holder
    EXPECT_EQ(node->position, glm::vec3(0.0f, 0.62f, 0.05f));
    const auto system = node->particleSystems.front();
    const double burst = now;
    runTo(burst + 0.2);
    EXPECT_EQ(system->bornCount(), 90u);
    EXPECT_EQ(system->particles().size(), 90u);
    runTo(burst + 1.5);
    EXPECT_TRUE(system->particles().empty()); // all dead well before the emitter goes
    EXPECT_EQ(node->parent(), stage->scene()->rootNode.get());
    EXPECT_TRUE(stage->isAnimating()); // the emitter's removal is still to come
    runTo(burst + 2.5 + 2.0 / 60.0);
    EXPECT_EQ(node->parent(), nullptr);
    EXPECT_EQ(emitter(), nullptr);
}

TEST_F(Reveal, TheStageReportsSettledOnlyOnceEveryAnimationHasEnded) {
    int settled = 0;
    stage->onSettled = [&] { ++settled; };
    runTo(now + 0.1);
    ASSERT_TRUE(stage->isAtRest());
    settled = 0;

    // A lift on a settled head: the view must keep drawing until the lift has ended.
    stage->setLifted(true);
    EXPECT_TRUE(stage->isAnimating());
    EXPECT_FALSE(stage->isAtRest());
    const double start = now;
    runTo(start + 0.2);
    EXPECT_EQ(settled, 0);
    runTo(start + 0.35);
    EXPECT_FALSE(stage->isAnimating());
    EXPECT_GT(settled, 0);
    EXPECT_FLOAT_EQ(holder().scale.x, 1.045f); // it never froze half-way

    // The whole reveal: nothing settles until the glow is off and the emitter has gone.
    settled = 0;
    bool done = false;
    stage->reveal(newRig, 0.78, [&] { done = true; });
    while (!done)
        frame(now + 1.0 / 60.0);
    const double installed = now;
    runTo(installed + 2.4);
    EXPECT_EQ(settled, 0);
    runTo(installed + 30.0, 1.0 / 30.0); // the kicked head takes a while to settle
    EXPECT_FALSE(stage->isAnimating());
    EXPECT_GT(settled, 0);
}
