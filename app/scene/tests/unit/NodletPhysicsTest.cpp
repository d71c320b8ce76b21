/*
 * Checks the head simulation through its public calls: poses, impulses, grabs and limits go in,
 * advance turns frame time into fixed steps, and state returns a snapshot to compare. Most
 * behaviour sits in one table of small named checks, where separate instances keep one row's
 * motion out of the next. The remaining tests feed in non-finite numbers and drive one head from
 * two threads. Many comparisons are exact, so a change in the order of the float arithmetic inside
 * a step can fail them even when the motion looks the same.
 */
#include "scene/NodletPhysics.hpp"

#include <cfloat>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace nodlet;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Feeds whole frames until the requested time is covered, as a render loop would. The last frame
// may overshoot, so callers use it for settling and not for exact step counts.
void run(NodletPhysics& p, double seconds, double frame = 1.0 / 60.0) {
    for (double t = 0.0; t < seconds; t += frame)
        p.advance(frame);
}

// Compares bit for bit, so a NaN on either side fails, since NaN equals nothing. The accumulator
// is left out because heads fed differently sized frames may carry different remainders, and
// callers check it themselves. Of the grab target only its presence is compared.
void expectSameMotion(const NodletPhysics::State& a, const NodletPhysics::State& b) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.angle[i], b.angle[i]) << "angle " << i;
        EXPECT_EQ(a.velocity[i], b.velocity[i]) << "velocity " << i;
        EXPECT_EQ(a.restTarget[i], b.restTarget[i]) << "rest target " << i;
    }
    EXPECT_EQ(a.bounce, b.bounce);
    EXPECT_EQ(a.bounceVelocity, b.bounceVelocity);
    EXPECT_EQ(a.grabTarget.has_value(), b.grabTarget.has_value());
}

// Gives all three axes and the bounce a speed, so a step that should not have run, or a reset that
// should not have happened, shows up in the comparison.
void kick(NodletPhysics& p) {
    p.addImpulse({1.2f, 0.4f, 3.0f}, 0.5f);
}

struct Case {
    std::string name;
    std::function<void()> check;
};

} // namespace

TEST(NodletPhysics, EdgeCases) {
    const std::vector<Case> cases = {
        {"a free head at rest stays exactly still and settled",
         [] {
             NodletPhysics p;
             run(p, 2.0);
             const auto s = p.state();
             // Exact zeros hold because a spring with no displacement and no speed adds nothing,
             // however many steps run.
             EXPECT_EQ(s.angle, glm::vec3(0.0f));
             EXPECT_EQ(s.velocity, glm::vec3(0.0f));
             EXPECT_EQ(s.bounce, 0.0f);
             EXPECT_TRUE(p.isSettled());
         }},
        {"a tipped rest sinks to -2(p^2+r^2)/260 and settles below 0.065",
         [] {
             // The squared tips p^2+r^2 are 0.04, 0.0625 and 0.0648, the last just under 0.065. At
             // 0.065 the sink would be 2 * 0.065 / 260 = 0.0005. Yaw is left out of the sum: the
             // third tip turns by 0.3 and sinks no deeper for it.
             for (glm::vec3 tip : {glm::vec3(0.2f, 0.0f, 0.0f), glm::vec3(0.25f, 0.0f, 0.0f),
                                   glm::vec3(0.18f, 0.3f, 0.18f)}) {
                 NodletPhysics p;
                 p.setPose(tip, 0.0f);
                 run(p, 20.0);
                 const float sq = tip.x * tip.x + tip.z * tip.z;
                 EXPECT_NEAR(p.state().bounce, -2.0f * sq / 260.0f, 1e-6f) << tip.x << " " << tip.z;
                 EXPECT_TRUE(p.isSettled()) << tip.x << " " << tip.z;
             }
         }},
        {"a rest tipped past 0.065 settles about its sunken bounce, not before",
         [] {
             // Here the squares are 0.0676, 0.0676 and 0.25, so the bounce rests at -0.00052 or
             // -0.00192. A settled test that measured from zero would keep such a head awake for
             // good, so it has to measure from the sunken rest.
             for (glm::vec3 tip : {glm::vec3(0.26f, 0.0f, 0.0f), glm::vec3(0.0f, 0.0f, 0.26f),
                                   glm::vec3(-0.4f, 0.5f, 0.3f)}) {
                 NodletPhysics p;
                 p.setPose(tip, 0.0f);
                 EXPECT_FALSE(p.isSettled()) << "still level, above where it will rest";
                 run(p, 30.0);
                 const float sq = tip.x * tip.x + tip.z * tip.z;
                 EXPECT_NEAR(p.state().bounce, -2.0f * sq / 260.0f, 1e-6f);
                 EXPECT_TRUE(p.isSettled()) << tip.x << " " << tip.z;
             }
         }},
        {"a limit rebounds outward motion at 35 % and only stops motion already coming back",
         [] {
             struct Row {
                 float q, w, expectQ, expectW;
             };
             // The first row sits past the limit and moves outward: the angle is cut to 0.55 and
             // the speed becomes 2.0 * -0.35 = -0.7. The second is past the limit but already
             // returning, so its -0.5 is kept. Two rows mirror this on the negative side, and the
             // last, inside the limit, is untouched.
             for (Row r : {Row{0.6f, 2.0f, 0.55f, -0.7f}, Row{0.6f, -0.5f, 0.55f, -0.5f},
                           Row{-0.6f, -2.0f, -0.55f, 0.7f}, Row{-0.6f, 0.5f, -0.55f, 0.5f},
                           Row{0.3f, 2.0f, 0.3f, 2.0f}}) {
                 float q = r.q, w = r.w;
                 NodletPhysics::bounceBack(q, w, 0.55f);
                 EXPECT_FLOAT_EQ(q, r.expectQ) << r.q << " " << r.w;
                 EXPECT_FLOAT_EQ(w, r.expectW) << r.q << " " << r.w;
             }
             // The same rule inside a step: a head at its pitch limit kicked outward comes back.
             NodletPhysics p;
             // The pose also becomes the rest target, so the spring pulls nothing in the step
             // below and damping alone changes the speed before the rebound.
             p.setPose({0.55f, 0.0f, 0.0f}, 0.0f);
             p.addImpulse({2.0f, 0.0f, 0.0f}, 0.0f);
             p.advance(NodletPhysics::fixedStep);
             const auto s = p.state();
             EXPECT_EQ(s.angle.x, 0.55f);
             // Damping takes 1.5 * 2.0 / 240 = 0.0125 off the speed, and the limit turns the
             // remaining 1.9875 into about -0.6956.
             EXPECT_FLOAT_EQ(s.velocity.x, (2.0f - 1.5f * 2.0f * NodletPhysics::stepSeconds) * -0.35f);
         }},
        {"a zero or negative frame runs no step",
         [] {
             for (double dt : {0.0, -1.0}) {
                 NodletPhysics p;
                 // The head must be moving here, or an unwanted step would leave no trace.
                 kick(p);
                 const auto before = p.state();
                 const auto pose = p.advance(dt);
                 expectSameMotion(p.state(), before);
                 EXPECT_EQ(p.state().accumulator, 0.0);
                 EXPECT_EQ(pose.angle, before.angle);
                 EXPECT_EQ(pose.bounce, before.bounce);
             }
         }},
        {"a one-second frame simulates only 12 steps",
         [] {
             NodletPhysics longFrame, steps;
             kick(longFrame);
             kick(steps);
             // Twelve steps of 1/240 s make 0.05 s. The other 0.95 s are dropped and not saved up,
             // so a long stall is not followed by a burst of catching up.
             const auto pose = longFrame.advance(1.0);
             for (int i = 0; i < 12; ++i)
                 steps.advance(NodletPhysics::fixedStep);
             expectSameMotion(longFrame.state(), steps.state());
             EXPECT_EQ(pose.angle, steps.state().angle);
             EXPECT_GE(longFrame.state().accumulator, 0.0);
             // A remainder near zero shows that the excess time was not left for the next call.
             EXPECT_LT(longFrame.state().accumulator, 1e-12);
         }},
        {"a 0.01 s frame runs 2 steps and carries the rest",
         [] {
             NodletPhysics frame, steps;
             kick(frame);
             kick(steps);
             // 0.01 s is 2.4 steps: two run and 0.4 of a step, about 0.0016667 s, stays in the
             // accumulator for a later frame.
             frame.advance(0.01);
             for (int i = 0; i < 2; ++i)
                 steps.advance(NodletPhysics::fixedStep);
             expectSameMotion(frame.state(), steps.state());
             EXPECT_NEAR(frame.state().accumulator, 0.01 - 2.0 / 240.0, 1e-15);
             EXPECT_NEAR(frame.state().accumulator, 0.0016667, 1e-7);
         }},
        {"a grabbed head is never settled, even motionless on its target",
         [] {
             NodletPhysics p;
             p.grab({0.0f, 0.0f, 0.0f});
             run(p, 1.0);
             // The head has no speed and no distance to its target, so the grab alone keeps it
             // unsettled; letting go settles it without another step.
             EXPECT_FALSE(p.isSettled());
             p.release();
             EXPECT_TRUE(p.isSettled());
         }},
        {"new limits clamp yaw and stop the turn but keep the bounce",
         [] {
             NodletPhysics p;
             p.setPose({0.0f, 0.5f, 0.0f}, 0.0f);
             p.addImpulse({0.3f, 1.0f, 0.2f}, 0.4f);
             p.advance(1.0 / 60.0);
             const auto before = p.state();
             // Makes sure the yaw has passed its old rest and is still moving, so that both the
             // clamp and the stop below have something to change.
             ASSERT_GT(before.angle.y, 0.5f);
             p.setLimits(0.3490658f, 0.20943952f);
             const auto s = p.state();
             EXPECT_EQ(s.angle.y, 0.20943952f);
             EXPECT_EQ(s.restTarget.y, 0.20943952f);
             // All three axes stop, although pitch and roll are well inside the new tilt limit.
             EXPECT_EQ(s.velocity, glm::vec3(0.0f));
             EXPECT_EQ(s.bounce, before.bounce);
             EXPECT_EQ(s.bounceVelocity, before.bounceVelocity);
             EXPECT_EQ(s.tuning.maxTilt, 0.3490658f);
             EXPECT_EQ(s.tuning.maxYaw, 0.20943952f);
         }},
        {"a pose past every limit is clamped and at rest",
         [] {
             NodletPhysics p;
             // Speeds are set first so that the zero velocities below prove setPose clears them.
             kick(p);
             p.setPose({1.0f, 1.0f, 1.0f}, 1.0f);
             const auto s = p.state();
             EXPECT_EQ(s.angle, glm::vec3(0.55f, 0.85f, 0.55f));
             EXPECT_EQ(s.restTarget, glm::vec3(0.55f, 0.85f, 0.55f));
             EXPECT_EQ(s.bounce, 0.05f);
             EXPECT_EQ(s.velocity, glm::vec3(0.0f));
             EXPECT_EQ(s.bounceVelocity, 0.0f);
         }},
        {"yaw springs with its own constants while grabbed",
         [] {
             const glm::vec3 target(0.1f, 0.5f, 0.1f);
             NodletPhysics grabbed, free;
             grabbed.grab(target);
             free.setRestTarget(target);
             grabbed.advance(NodletPhysics::fixedStep);
             free.advance(NodletPhysics::fixedStep);
             const float dt = NodletPhysics::stepSeconds;
             const auto g = grabbed.state();
             // The expected values keep their zero terms because the comparison is exact and both
             // sides must round alike. Yaw gains 28 * 0.5 / 240, about 0.0583, held or free. Pitch
             // gains 260 * 0.1 / 240, about 0.1083, when grabbed but only 55 * 0.1 / 240, about
             // 0.0229, when free.
             EXPECT_EQ(g.velocity.y, (-28.0f * (0.0f - 0.5f) - 7.0f * 0.0f) * dt);
             EXPECT_EQ(g.velocity.x, (-260.0f * (0.0f - 0.1f) - 26.0f * 0.0f) * dt);
             EXPECT_EQ(free.state().velocity.y, g.velocity.y);
             EXPECT_EQ(free.state().velocity.x, (-55.0f * (0.0f - 0.1f) - 1.5f * 0.0f) * dt);
         }},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, since the checks share one test.
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(NodletPhysics, NonFiniteInputCannotPoisonTheHead) {
    NodletPhysics p;
    kick(p);
    const auto before = p.state();

    for (double dt : {double(kNaN), double(kInf), -double(kInf)})
        p.advance(dt);
    p.addImpulse({kNaN, 0.0f, 0.0f}, 0.0f);
    p.addImpulse({1.0f, 0.0f, 0.0f}, kInf); // dropped whole, not half taken
    p.setRestTarget({0.0f, kInf, 0.0f});
    p.grab({kNaN, kNaN, kNaN});
    p.setPose({kNaN, 0.0f, 0.0f}, 0.0f);
    // The finite angles must not be taken when the bounce is bad. A half-applied call would zero
    // the kicked speeds, which the comparison below would catch.
    p.setPose({0.0f, 0.0f, 0.0f}, kNaN);
    // Likewise one finite limit does not get through alone: yaw stays 0.85 here, and tilt stays
    // 0.55 on the next line.
    p.setLimits(kNaN, 0.3f);
    p.setLimits(0.3f, kInf);
    expectSameMotion(p.state(), before);
    EXPECT_EQ(p.state().accumulator, 0.0);
    EXPECT_EQ(p.state().tuning.maxTilt, 0.55f);
    EXPECT_EQ(p.state().tuning.maxYaw, 0.85f);

    // Finite impulses whose sum overflows are dropped too.
    p.addImpulse({FLT_MAX, 0.0f, 0.0f}, 0.0f);
    // Beside FLT_MAX the earlier 1.2 is lost to rounding, so the speed is still finite; adding
    // FLT_MAX again would give infinity.
    const float large = p.state().velocity.x;
    p.addImpulse({FLT_MAX, 0.0f, 0.0f}, 0.0f);
    EXPECT_EQ(p.state().velocity.x, large);

    NodletPhysics q;
    kick(q);
    q.addImpulse({kNaN, kNaN, kNaN}, kNaN);
    q.advance(kNaN);
    // A free swing in pitch fades as exp(-0.75 t), so after 15 s about 1.3e-5 of it is left. A NaN
    // that had got in would never fade.
    run(q, 15.0);
    EXPECT_TRUE(q.isSettled());
}

// Neither thread takes a lock, so the class has to guard its own state. The results depend on
// timing, which is why only finiteness and the limits are checked.
TEST(NodletPhysics, RenderThreadAndGuiThreadShareOneHead) {
    NodletPhysics p;
    constexpr int frames = 4000;
    std::thread render([&] {
        for (int i = 0; i < frames; ++i) {
            const auto pose = p.advance(1.0 / 60.0);
            EXPECT_TRUE(std::isfinite(pose.angle.x) && std::isfinite(pose.bounce));
            p.setRestTarget({0.0f, 0.05f * std::sin(float(i) * 0.01f), 0.0f});
            (void)p.isSettled();
        }
    });
    std::thread gui([&] {
        for (int i = 0; i < frames; ++i) {
            p.addImpulse({0.01f, -0.02f, 0.03f}, 0.01f);
            // A grab is held over two passes and released on the third, so steps can meet both
            // sets of spring constants. The last pass, 3999, grabs again, and the head ends held.
            if (i % 3 == 0) p.grab({0.2f, -0.1f, 0.0f});
            if (i % 3 == 2) p.release();
            (void)p.currentRestTarget();
            if (i % 500 == 0) p.setLimits(0.55f, 0.85f);
        }
    });
    // Both threads use p by reference, so they must finish before the final read and before p goes
    // out of scope.
    render.join();
    gui.join();
    const auto s = p.state();
    EXPECT_LE(std::abs(s.angle.x), s.tuning.maxTilt);
    EXPECT_LE(std::abs(s.angle.y), s.tuning.maxYaw);
    EXPECT_LE(std::abs(s.bounce), s.tuning.maxBounce);
}
