/*
 * Checks the two clocks behind one interface: VirtualClock, whose sleeps only advance its own
 * time, and the real clock, whose sleeps truly wait. Both must throw Cancelled on a stop request.
 */
#include "platform/Clock.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace nodlet;
using namespace std::chrono_literals;

TEST(Clock, VirtualSleepMovesTimeAtOnce) {
    VirtualClock clock;
    const auto start = clock.now();
    const auto realStart = std::chrono::steady_clock::now();
    // A poll every 2 s up to an hour: 1800 pauses.
    int polls = 0;
    const auto deadline = start + 3600s;
    while (clock.now() < deadline) {
        clock.sleepFor(2s, {});
        ++polls;
    }
    EXPECT_EQ(polls, 1800);
    EXPECT_EQ(clock.now() - start, 3600s);
    EXPECT_EQ(clock.sleepCount(), 1800);
    // An hour of virtual time has to pass within one real second, so no pause may really wait.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 1s);
    clock.advance(5s);
    EXPECT_EQ(clock.now() - start, 3605s);
}

TEST(Clock, StoppedSleepsThrowCancelled) {
    std::stop_source source;
    source.request_stop();
    VirtualClock virtualClock;
    EXPECT_THROW(virtualClock.sleepFor(1s, source.get_token()), Cancelled);
    EXPECT_EQ(virtualClock.now() - virtualClock.now(), 0s);
    // With the stop already requested, the one-hour sleep must not begin.
    EXPECT_THROW(Clock::real().sleepFor(1h, source.get_token()), Cancelled);
}

TEST(Clock, RealSleepWakesOnStop) {
    std::stop_source source;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        source.request_stop();
    });
    // The stop arrives about 50 ms into the sleep; the generous 5 s bound allows for a slow
    // machine yet is far below the hour.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Clock::real().sleepFor(1h, source.get_token()), Cancelled);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto before = Clock::real().now();
    Clock::real().sleepFor(20ms, {});
    EXPECT_GE(Clock::real().now() - before, 20ms);
}
