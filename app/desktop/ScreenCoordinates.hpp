#pragma once
// The boundary between Qt's global coordinates (logical pixels, y down from the virtual desktop's top
// left) and the figures' (points, y up from the bottom of the primary screen).
#include "desktop/ScreenGeometry.hpp"

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <vector>

namespace nodlet::ScreenCoordinates {

/// The y of the primary screen's bottom edge in Qt's coordinates (0 without a screen).
double primaryBottom();

ScreenPoint fromQt(QPointF p);
QPointF toQt(ScreenPoint p);
ScreenRect fromQt(const QRectF& r);
/// The rectangle in Qt's coordinates, rounded to whole logical pixels.
QRect toQt(const ScreenRect& r);
QRectF toQtF(const ScreenRect& r);

/// Every attached screen, the primary first. Without any screen (no display), one virtual 1440 x 900
/// screen at the origin, so that nothing divides by zero.
std::vector<ScreenInfo> screens();
/// The screen whose frame holds the point, else the primary, else the virtual screen.
ScreenInfo screenAt(ScreenPoint p);

} // namespace nodlet::ScreenCoordinates
