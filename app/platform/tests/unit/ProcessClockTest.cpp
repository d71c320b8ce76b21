#include "platform/ProcessClock.hpp"

#include <gtest/gtest.h>

using namespace nodlet;

TEST(ProcessClock, StartsNearZeroAndNeverGoesBack) {
    const double first = ProcessClock::seconds();
    EXPECT_LT(first, 60.0); // seconds of this process, not of the machine's uptime
    double last = first;
    for (int i = 0; i < 1000; ++i) {
        const double now = ProcessClock::seconds();
        ASSERT_GE(now, last);
        last = now;
    }
    // Narrowed to float a frame time this small still resolves well below a millisecond.
    EXPECT_LT(double(float(last + 1e-4) - float(last)), 2e-4);
}
