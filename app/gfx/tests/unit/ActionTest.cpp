// Actions on the scene's clock, driven frame by frame with a manual time.
#include "gfx/Action.hpp"
#include "gfx/Scene.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nodlet;

namespace {

// Holds one node in a scene and the time of the last frame `runTo` made. Calling `scene.advance`
// directly does not move `now`, so a test that mixes the two has to pass times that agree with it.
struct Clocked : ::testing::Test {
    Scene scene;
    std::shared_ptr<Node> node = Node::make("n");
    double now = 0.0;
    void SetUp() override { scene.rootNode->addChild(node); }
    /// Frames of 1/100 s up to `until` seconds.
    void runTo(double until) {
        // Steps of 0.01 add up with rounding error. The small margin avoids an extra frame of
        // almost no length, and the `min` below keeps the last frame from passing `until`.
        while (now + 1e-9 < until) {
            now = std::min(until, now + 0.01);
            scene.advance(now);
        }
    }
};

} // namespace

TEST(Timing, CurvesMatchThePlatform) {
    for (TimingMode m :
         {TimingMode::linear, TimingMode::easeIn, TimingMode::easeOut, TimingMode::easeInEaseOut}) {
        EXPECT_EQ(Timing::apply(m, 0.0f), 0.0f);
        EXPECT_EQ(Timing::apply(m, 1.0f), 1.0f);
        EXPECT_EQ(Timing::apply(m, 2.0f), 1.0f); // clamped
        float last = 0.0f;
        for (int i = 1; i <= 20; ++i) { // monotonic
            const float v = Timing::apply(m, float(i) / 20.0f);
            EXPECT_GE(v, last);
            last = v;
        }
    }
    EXPECT_NEAR(Timing::apply(TimingMode::easeInEaseOut, 0.5f), 0.5f, 1e-5f);
    EXPECT_GT(Timing::apply(TimingMode::easeOut, 0.25f), 0.25f + 0.1f);
    EXPECT_LT(Timing::apply(TimingMode::easeIn, 0.25f), 0.25f - 0.1f);
    // Known points of the cubic Béziers (0.42, 0, 1, 1) and (0, 0, 0.58, 1).
    EXPECT_NEAR(Timing::apply(TimingMode::easeIn, 0.5f), 0.3153f, 2e-3f);
    // This curve is the other one turned by half a turn, so easeOut(t) = 1 − easeIn(1 − t), and at
    // the middle 1 − 0.3153 = 0.6847.
    EXPECT_NEAR(Timing::apply(TimingMode::easeOut, 0.5f), 0.6847f, 2e-3f);
}

TEST_F(Clocked, EachKindReachesItsTargetFromWhereTheNodeIs) {
    node->scale = glm::vec3(2.0f);
    node->opacity = 0.2f;
    // The members run side by side, each with its own length. At 0.25 s the scale is a quarter of
    // the way from 2 to 1 (1.75), while the shorter fade is half way from 0.2 to 1 (0.6).
    node->runAction(Action::group({Action::scaleTo(1.0f, 1.0), Action::fadeOpacityTo(1.0f, 0.5),
                                   Action::rotateTo({0.0f, 1.0f, 0.0f}, 1.0, false)}));
    scene.advance(0.0); // starts
    runTo(0.25);
    EXPECT_NEAR(node->scale.x, 1.75f, 1e-4f);
    EXPECT_NEAR(node->opacity, 0.6f, 1e-4f);
    EXPECT_NEAR(node->eulerAngles.y, 0.25f, 1e-4f);
    runTo(1.0);
    EXPECT_EQ(node->scale, glm::vec3(1.0f));
    EXPECT_EQ(node->opacity, 1.0f);
    EXPECT_EQ(node->eulerAngles.y, 1.0f);
    EXPECT_FALSE(node->hasActions());
}

TEST_F(Clocked, ActionsStartOnTheFirstFrameAfterTheyAreRun) {
    scene.advance(5.0);
    node->runAction(Action::scaleTo(3.0f, 1.0));
    scene.advance(10.0); // a long pause before the frame: the action starts here
    EXPECT_EQ(node->scale.x, 1.0f);
    // Half a second after the start at 10.0, not 5.5 s after the run: half way from 1 to 3.
    scene.advance(10.5);
    EXPECT_NEAR(node->scale.x, 2.0f, 1e-4f);
}

TEST_F(Clocked, SequenceStepsOneAfterAnotherAndWaitHolds) {
    node->runAction(
        Action::sequence({Action::scaleTo(2.0f, 0.5), Action::wait(0.5), Action::scaleTo(1.0f, 0.5)}));
    scene.advance(0.0);
    runTo(0.5);
    EXPECT_EQ(node->scale.x, 2.0f);
    // Falls inside the wait, which lasts from 0.5 to 1.0 s.
    runTo(0.9);
    EXPECT_EQ(node->scale.x, 2.0f);
    // The third step begins at 1.0 s from the scale the first one left, so half way through it
    // goes from 2 to 1.5.
    runTo(1.25);
    EXPECT_NEAR(node->scale.x, 1.5f, 1e-4f);
    runTo(1.5);
    EXPECT_EQ(node->scale.x, 1.0f);
}

TEST_F(Clocked, TimingModeOfAGroupWarpsTheWhole) {
    node->runAction(Action::group({Action::scaleTo(0.0f, 1.0)}).timed(TimingMode::easeIn));
    scene.advance(0.0);
    runTo(0.5);
    // The member itself runs linearly, so the curve is applied once: about 1 − 0.315 = 0.685.
    // Easing both the group and its member would give a larger scale.
    EXPECT_NEAR(node->scale.x, 1.0f - Timing::apply(TimingMode::easeIn, 0.5f), 1e-4f);
}

TEST_F(Clocked, ShortestArcCrossesPlusMinusPi) {
    struct Case {
        float from, to, middle;
    };
    // From 3 to −3 the plain difference is −6; adding a whole turn leaves 0.283, so the middle is
    // about 3.142. In the last case 6.1 becomes −0.183 and the angle moves down to about 0.008.
    const Case cases[] = {
        {3.0f, -3.0f, 3.0f + (2.0f * 3.14159265f - 6.0f) / 2.0f},  // across +pi
        {-3.0f, 3.0f, -3.0f - (2.0f * 3.14159265f - 6.0f) / 2.0f}, // across -pi
        {0.0f, -0.1f, -0.05f},
        {0.1f, 6.2f, 0.1f + (6.1f - 2.0f * 3.14159265f) / 2.0f}, // a whole turn less
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        node->eulerAngles = {0.0f, 0.0f, c.from};
        node->runAction(Action::rotateTo({0.0f, 0.0f, c.to}, 1.0, true));
        const double start = now;
        // Starts the action at the current time without letting any pass, so the half way point is
        // exactly 0.5 s later. The clock runs on from one case to the next.
        scene.advance(now);
        runTo(start + 0.5);
        EXPECT_NEAR(node->eulerAngles.z, c.middle, 1e-4f);
        runTo(start + 1.0);
        // The end is the angle as it was asked for. The first case travels up towards 3.283 but
        // must finish at −3, the same direction one turn lower.
        EXPECT_EQ(node->eulerAngles.z, c.to);
    }
}

TEST_F(Clocked, KeyedRunReplacesAndRemoveStopsWhereItIs) {
    int completions = 0;
    node->runAction(Action::scaleTo(2.0f, 1.0), "lift", [&] { ++completions; });
    node->runAction(Action::fadeOpacityTo(0.0f, 1.0), "other");
    scene.advance(0.0);
    runTo(0.5);
    EXPECT_NEAR(node->scale.x, 1.5f, 1e-4f);
    node->runAction(Action::scaleTo(1.0f, 0.5), "lift"); // from 1.5, not from 1
    EXPECT_TRUE(node->hasAction("lift"));
    // Repeats the time already reached so that the new run starts at 0.5. Otherwise it would start
    // at 0.51 and not yet be half way from 1.5 to 1 at 0.75.
    scene.advance(0.5);
    runTo(0.75);
    EXPECT_NEAR(node->scale.x, 1.25f, 1e-4f);
    node->removeAction("other");
    // Taken after the removal, when the fade is only partly done, and compared again at 2.0 s,
    // long after the fade would have ended.
    const float opacity = node->opacity;
    runTo(2.0);
    EXPECT_EQ(node->scale.x, 1.0f);
    EXPECT_EQ(node->opacity, opacity);
    EXPECT_EQ(completions, 0); // the replaced run never completes
    EXPECT_FALSE(node->hasActions());
}

TEST_F(Clocked, CompletionsRunAfterTheFrameInTheOrderTheActionsEnded) {
    std::vector<std::string> order;
    auto other = Node::make("other");
    scene.rootNode->addChild(other);
    node->runAction(Action::scaleTo(2.0f, 0.3), {}, [&] {
        EXPECT_EQ(node->scale.x, 2.0f); // final values are in place
        order.push_back("a");
        // Chaining from a completion is safe: the new action starts next frame.
        node->runAction(Action::scaleTo(3.0f, 0.1), {}, [&] { order.push_back("chained"); });
    });
    other->runAction(Action::wait(0.1), {}, [&] { order.push_back("b"); });
    node->runAction(Action::wait(0.3), {}, [&] { order.push_back("c"); });
    scene.advance(0.0);
    runTo(0.2);
    EXPECT_EQ(order, (std::vector<std::string>{"b"}));
    // Both remaining actions of `node` end in this frame, and their completions follow the order
    // in which they were run.
    runTo(0.3);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
    runTo(0.5);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "chained"}));
    EXPECT_EQ(node->scale.x, 3.0f);
}

TEST_F(Clocked, RemoveFromParentTakesTheNodeOutAndEndsAnimating) {
    bool done = false;
    // The fixture holds its own reference to the node, so it can still be asked for its parent
    // after leaving the scene. The completion has to run even though the node is no longer in the
    // tree.
    node->runAction(Action::sequence({Action::wait(0.5), Action::removeFromParent()}), {},
                    [&] { done = true; });
    EXPECT_TRUE(scene.isAnimating()); // waiting for its first frame counts
    scene.advance(0.0);
    runTo(0.49);
    EXPECT_EQ(node->parent(), scene.rootNode.get());
    runTo(0.5);
    EXPECT_EQ(node->parent(), nullptr);
    EXPECT_TRUE(done);
    EXPECT_FALSE(scene.isAnimating());
}

TEST_F(Clocked, ClockNeverRunsBackwards) {
    node->runAction(Action::scaleTo(2.0f, 1.0));
    scene.advance(10.0);
    scene.advance(10.5);
    scene.advance(0.0); // a new time base: no time passes
    EXPECT_NEAR(node->scale.x, 1.5f, 1e-4f);
    // Time counts from the new base of 0, so this adds 0.25 s to the 0.5 s already played: three
    // quarters of the way from 1 to 2.
    scene.advance(0.25);
    EXPECT_NEAR(node->scale.x, 1.75f, 1e-4f);
}
