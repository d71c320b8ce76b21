#include "ControllerFixture.hpp"

using namespace nodlet;
using namespace nodlet::test;

namespace {

// Rounds the driver runs over `seconds` of the fake clock.
int roundsOver(FakeDesktop& desktop, const int& rounds, double seconds) {
    const int before = rounds;
    desktop.advance(seconds);
    return rounds - before;
}

} // namespace

// Whether or not the pointer reports its motion, a still pointer with nothing animating slows the rounds
// to a poll, and a pointer seen somewhere new by that poll (one moved through the X test extension,
// which reports nothing) brings the quick rounds back.
TEST(TickDriver, RestsAtASlowPollWhileThePointerIsStillAndQuickensWhenThePollSeesItMove) {
    for (const bool reportsMotion : {false, true}) {
        SCOPED_TRACE(reportsMotion ? "motion reported" : "motion not reported");
        FakeDesktop desktop;
        desktop.reportsMotion = reportsMotion;
        int rounds = 0;
        std::vector<ScreenPoint> seen;
        auto subscription = desktop.ticks().subscribe([&](ScreenPoint p, double) {
            ++rounds;
            seen.push_back(p);
        });

        EXPECT_GE(roundsOver(desktop, rounds, 0.9), 25) << "quick rounds after the start";
        desktop.advance(0.5);
        EXPECT_TRUE(desktop.ticks().isResting());
        const int reads = desktop.pointerReads;
        const int resting = roundsOver(desktop, rounds, 10.0);
        EXPECT_GE(resting, 45);
        EXPECT_LE(resting, 51);
        EXPECT_LE(desktop.pointerReads - reads, 51);
        EXPECT_EQ(desktop.runningTimers(), 1u);

        // Moved without a report: the next slow round sees it and the rounds are quick again.
        desktop.pointerAt = {300, 200};
        desktop.advance(TickDriver::restInterval + 1e-6);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().x, 300);
        EXPECT_FALSE(desktop.ticks().isResting());
        EXPECT_GE(roundsOver(desktop, rounds, 0.5), 14);
        EXPECT_EQ(desktop.runningTimers(), 1u);
    }
}

TEST(TickDriver, AReportedMotionOrAWakeQuickensAtOnceAndAnimationKeepsTheRoundsQuick) {
    FakeDesktop desktop;
    desktop.reportsMotion = true;
    int rounds = 0;
    auto subscription = desktop.ticks().subscribe([&](ScreenPoint, double) { ++rounds; });
    desktop.advance(2.0);
    ASSERT_TRUE(desktop.ticks().isResting());

    desktop.movePointer({20, 10});
    EXPECT_FALSE(desktop.ticks().isResting());
    EXPECT_GE(roundsOver(desktop, rounds, 0.5), 14);

    desktop.animatingNow = true;
    desktop.advance(3.0);
    EXPECT_FALSE(desktop.ticks().isResting());
    desktop.animatingNow = false;
    desktop.advance(1.5);
    EXPECT_TRUE(desktop.ticks().isResting());

    // A figure that starts to move wakes them.
    desktop.ticks().wake();
    EXPECT_FALSE(desktop.ticks().isResting());
    EXPECT_EQ(desktop.runningTimers(), 1u);

    subscription.reset();
    EXPECT_FALSE(desktop.ticks().isRunning()) << "nobody listens";
    EXPECT_EQ(desktop.runningTimers(), 0u);
}
