#include "desktop/Spring.hpp"

#include <QPointF>
#include <algorithm>
#include <cmath>
#include <numbers>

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

QEasingCurve Spring::easingCurve() const {
    // QEasingCurve's custom function is a plain function pointer, so the spring is sampled into a
    // Bézier spline of short linear segments instead.
    QEasingCurve spline(QEasingCurve::BezierSpline);
    const double total = settlingTime();
    const int segments = 48;
    QPointF previous(0, 0);
    for (int i = 1; i <= segments; ++i) {
        const double x = double(i) / segments;
        const QPointF point(x, i == segments ? 1.0 : value(x * total));
        spline.addCubicBezierSegment(previous + (point - previous) / 3, previous + (point - previous) * 2 / 3, point);
        previous = point;
    }
    return spline;
}

namespace Easing {
QEasingCurve easeOut() { return cubic(0, 0, 0.58, 1); }
QEasingCurve easeIn() { return cubic(0.42, 0, 1, 1); }
QEasingCurve cubic(double x1, double y1, double x2, double y2) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}
} // namespace Easing

} // namespace nodlet
