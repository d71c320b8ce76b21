#pragma once
// The animation curves of the desktop: springs given as (response in seconds, damping fraction), in
// closed form so every animation of one kind moves alike, and the cubic timing curves. Both map time to
// progress from 0 to 1 (a spring under critical damping overshoots above 1 on its way).
#include <QEasingCurve>

namespace nodlet {

struct Spring {
    double response = 0.5; ///< seconds: the period of the undamped spring
    double damping = 1.0;  ///< fraction of critical damping, 0 < damping <= 1

    /// Progress at `t` seconds after the start (0 before it).
    double value(double t) const;
    /// Seconds until the progress stays within 0.1 % of the end.
    double settlingTime() const;
    /// The same curve as a Qt easing curve over settlingTime(), for property animations.
    QEasingCurve easingCurve() const;
};

namespace Springs {
inline constexpr Spring caption{0.4, 0.8};
/// A drag hovering over the intake card, the pointer over the create button: a quick, unbouncy grow.
inline constexpr Spring hover{0.25, 1.0};
/// Something the user takes away: a dismissed notice, a removed photo or code, the promo field opening.
inline constexpr Spring removal{0.3, 1.0};
/// Photos landing in the slots from a drop.
inline constexpr Spring drop{0.35, 1.0};
/// The photo slots popping in the first time the card shows.
inline constexpr Spring popIn{0.45, 0.7};
/// A photo slot under a drag: a lively grow with a little bounce.
inline constexpr Spring dropTarget{0.3, 0.6};
} // namespace Springs

namespace Easing {
/// Ease-out over a whole animation, as the caption's hide uses it.
QEasingCurve easeOut();
QEasingCurve easeIn();
/// A cubic Bézier timing curve through (0,0), c1, c2, (1,1); control points may overshoot.
QEasingCurve cubic(double x1, double y1, double x2, double y2);
} // namespace Easing

} // namespace nodlet
