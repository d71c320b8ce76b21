#include "desktop/Spring.hpp"

#include <QPointF>
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

namespace nodlet {

double Spring::value(double t) const {
    if (t <= 0) return 0;
    const double w0 = 2 * std::numbers::pi / std::max(response, 1e-6);
    const double z = std::clamp(damping, 1e-6, 1.0);
    if (z >= 1.0) return 1 - (1 + w0 * t) * std::exp(-w0 * t);
    const double wd = w0 * std::sqrt(1 - z * z);
    return 1 - std::exp(-z * w0 * t) * (std::cos(wd * t) + z * w0 / wd * std::sin(wd * t));
}

double Spring::settlingTime() const {
    // Walk back from a generous bound to the last moment the curve is outside the 0.1 % band.
    const double step = response / 200;
    const double limit = response * 20;
    double last = 0;
    for (double t = 0; t <= limit; t += step)
        if (std::abs(1 - value(t)) > 0.001) last = t;
    return last + step;
}

namespace {

// QEasingCurve takes its custom curves as plain function pointers, so each spring in use gets a slot
// of its own: a function that reads its spring from the table. Main thread only, like the animations.
constexpr int slotCount = 32;
struct SpringSlot {
    Spring spring;
    double total = 1;
    bool used = false;
};
std::array<SpringSlot, slotCount> springSlots;

template <int I> qreal slotCurve(qreal progress) {
    const SpringSlot& s = springSlots[I];
    return progress >= 1 ? 1.0 : s.spring.value(progress * s.total);
}

template <int... I>
constexpr std::array<QEasingCurve::EasingFunction, sizeof...(I)>
slotFunctions(std::integer_sequence<int, I...>) {
    return {&slotCurve<I>...};
}
constexpr auto slotFunction = slotFunctions(std::make_integer_sequence<int, slotCount>{});

} // namespace

QEasingCurve Spring::easingCurve() const {
    // WORKAROUND: Qt 6.4 QEasingCurve: a BezierSpline sampled from a spring gives wrong values (0, or
    // a stuck value) over its last, nearly flat segments, so the spring itself is the curve.
    for (int i = 0; i < slotCount; ++i) {
        SpringSlot& s = springSlots[std::size_t(i)];
        if (!s.used) {
            s = {*this, settlingTime(), true};
        } else if (s.spring.response != response || s.spring.damping != damping) {
            continue;
        }
        QEasingCurve curve;
        curve.setCustomType(slotFunction[std::size_t(i)]);
        return curve;
    }
    // More distinct springs than slots: an ease-out of the same length is the nearest plain curve.
    return QEasingCurve(QEasingCurve::OutCubic);
}

namespace Easing {
QEasingCurve easeOut() {
    return cubic(0, 0, 0.58, 1);
}
QEasingCurve easeIn() {
    return cubic(0.42, 0, 1, 1);
}
QEasingCurve cubic(double x1, double y1, double x2, double y2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}
} // namespace Easing

} // namespace nodlet
