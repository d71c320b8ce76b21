// The closed-form springs and the timing curves the desktop's animations share.
#include "desktop/Spring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace nodlet {
namespace {

// Samples 1000 points per response time up to the settling time; a result above 1 is the
// overshoot.
double peak(const Spring& s) {
    double top = 0;
    for (double t = 0; t < s.settlingTime(); t += s.response / 1000)
        top = std::max(top, s.value(t));
    return top;
}

TEST(Spring, criticallyDampedRisesMonotonicallyToOne) {
    for (const Spring& s : {Springs::hover, Springs::removal, Springs::drop}) {
        double previous = 0;
        // Goes on to three settling times, so a dip or an overshoot after the spring has settled
        // is caught too.
        for (double t = 0; t < 3 * s.settlingTime(); t += s.response / 500) {
            const double v = s.value(t);
            ASSERT_GE(v, previous) << "response " << s.response << " at " << t;
            ASSERT_LE(v, 1.0);
            previous = v;
        }
        EXPECT_NEAR(s.value(s.settlingTime()), 1.0, 0.001);
    }
}

TEST(Spring, underdampedOvershootsByTheDampingsAmount) {
    // exp(-πζ/√(1-ζ²)): about 4.6 % for ζ = 0.7 and 9.5 % for ζ = 0.6, whatever the response.
    EXPECT_NEAR(peak(Springs::popIn), 1.046, 0.001);
    // For ζ = 0.6 the exponent is -π · 0.6 / 0.8, about -2.356; its exponential is 0.095, which
    // puts the peak at 1.095.
    EXPECT_NEAR(peak(Springs::dropTarget), 1.095, 0.001);
    EXPECT_NEAR(Springs::popIn.value(Springs::popIn.settlingTime() * 2), 1.0, 0.001);
}

TEST(Spring, easingCurveFollowsTheSpringOverItsSettlingTime) {
    for (const Spring& s : {Springs::popIn, Springs::hover, Springs::dropTarget}) {
        const QEasingCurve curve = s.easingCurve();
        // The fine step also probes between the curve's own support points, if it has them; the
        // 0.02 tolerance leaves room for an approximation.
        for (double x = 0; x <= 1.0; x += 0.0007)
            ASSERT_NEAR(curve.valueForProgress(x), s.value(x * s.settlingTime()), 0.02) << x;
        // The curve must already be near 1 just before the end, or the exact 1.0 required there
        // would show as a jump.
        EXPECT_NEAR(curve.valueForProgress(0.9999), 1.0, 0.002);
        EXPECT_DOUBLE_EQ(curve.valueForProgress(1.0), 1.0);
    }
}

TEST(Easing, growInCurveOvershootsThenSettles) {
    const QEasingCurve curve = Easing::cubic(0.2, 1.25, 0.35, 1.0);
    double top = 0;
    for (double x = 0; x <= 1.0; x += 0.01)
        top = std::max(top, curve.valueForProgress(x));
    // The control value 1.25 lies above the end value, which is what lifts the curve past 1 before
    // it returns.
    EXPECT_GT(top, 1.0);
    EXPECT_GT(curve.valueForProgress(0.5), 1.0);
    EXPECT_DOUBLE_EQ(curve.valueForProgress(1.0), 1.0);
    // Ease-in starts slowly.
    EXPECT_LT(Easing::easeIn().valueForProgress(0.25), 0.25);
}

} // namespace
} // namespace nodlet
