#pragma once
// The five-colour palette of the turning gradient borders (a shimmering caption, the create button, a
// photo slot while a drop hovers). The fifth repeats the first so that a conical gradient closes
// without a seam.
#include <QColor>
#include <QConicalGradient>
#include <QPointF>
#include <array>

namespace nodlet::Iridescence {

inline const std::array<QColor, 5>& colors() {
    static const std::array<QColor, 5> palette{
        QColor::fromRgbF(1.0f, 0.36f, 0.62f), QColor::fromRgbF(1.0f, 0.62f, 0.25f),
        QColor::fromRgbF(0.58f, 0.36f, 1.0f), QColor::fromRgbF(0.3f, 0.62f, 1.0f),
        QColor::fromRgbF(1.0f, 0.36f, 0.62f)};
    return palette;
}

/// A conical gradient over the palette about `centre` whose start turns clockwise on screen by
/// `startDegrees` (Qt's conical gradients run counter-clockwise, so the stops are laid in reverse).
inline QConicalGradient gradient(QPointF centre, double startDegrees) {
    QConicalGradient g(centre, -startDegrees);
    const auto& c = colors();
    for (std::size_t i = 0; i < c.size(); ++i)
        g.setColorAt(1.0 - double(i) / double(c.size() - 1), c[i]);
    return g;
}

/// The angle of a border that turns 120° a second in step with the wall clock (seconds since
/// 1 January 2001, 00:00 UTC), so every border on screen turns together.
double wallClockAngle(double degreesPerSecond = 120.0);

} // namespace nodlet::Iridescence
