#include "ControllerFixture.hpp"

using namespace nodlet;
using namespace nodlet::test;

TEST(TickDriver, PollsUntilThePointerReportsItsMotionThenRestsWhileItIsStill) {
    FakeDesktop desktop;
    desktop.reportsMotion = true;
    int rounds = 0;
    auto subscription = desktop.ticks().subscribe([&](ScreenPoint, double) { ++rounds; });

    // No motion reported yet: the pointer may be one that sends none, so it is polled.
    desktop.advance(3.0);
    EXPECT_GE(rounds, 80);
    EXPECT_TRUE(desktop.ticks().isRunning());

    // Once a motion was reported, a pointer still for a second stops the rounds and nothing runs.
    desktop.movePointer({10, 10});
    desktop.advance(2.0);
    EXPECT_FALSE(desktop.ticks().isRunning());
    EXPECT_EQ(desktop.runningTimers(), 0u);
    const int resting = rounds;
    const int reads = desktop.pointerReads;
    desktop.advance(10.0);
    EXPECT_EQ(rounds, resting);
    EXPECT_EQ(desktop.pointerReads, reads);

    // The next motion starts them again at once; while something animates they go on.
    desktop.movePointer({20, 10});
    desktop.advance(0.5);
    EXPECT_GT(rounds, resting);
    desktop.animatingNow = true;
    desktop.advance(3.0);
    EXPECT_TRUE(desktop.ticks().isRunning());
    desktop.animatingNow = false;
    desktop.advance(2.0);
    EXPECT_FALSE(desktop.ticks().isRunning());
    // A wake (a figure that starts to move) runs them for a while too.
    desktop.ticks().wake();
    EXPECT_TRUE(desktop.ticks().isRunning());
}

TEST(TickDriver, WithoutMotionReportsThePointerIsPolledEveryRound) {
    FakeDesktop desktop;
    int rounds = 0;
    auto subscription = desktop.ticks().subscribe([&](ScreenPoint, double) { ++rounds; });
    desktop.advance(10.0);
    EXPECT_GE(rounds, 290);
    EXPECT_TRUE(desktop.ticks().isRunning());
    subscription.reset();
    EXPECT_FALSE(desktop.ticks().isRunning()) << "nobody listens";
}
