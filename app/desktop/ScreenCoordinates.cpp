/*
 * Flips y about the primary screen's bottom edge, which is read afresh for each conversion, so a
 * changed screen layout counts from the next call. screens() builds its list through the same
 * conversions, and screenAt() searches that list.
 */
#include "desktop/ScreenCoordinates.hpp"

#include <QGuiApplication>
#include <QScreen>

namespace nodlet::ScreenCoordinates {

namespace {
const ScreenInfo virtualScreen{{0, 0, 1440, 900}, {0, 0, 1440, 900}};

QScreen* primary() {
    if (!qGuiApp) return nullptr;
    return QGuiApplication::primaryScreen();
}
} // namespace

double primaryBottom() {
    QScreen* screen = primary();
    if (!screen) return virtualScreen.frame.height;
    const QRect g = screen->geometry();
    return double(g.y()) + double(g.height());
}

ScreenPoint fromQt(QPointF p) {
    return {p.x(), primaryBottom() - p.y()};
}

QPointF toQt(ScreenPoint p) {
    return {p.x, primaryBottom() - p.y};
}

// The result starts at the bottom edge: with the primary bottom at 1080, y 100 and height 50 give
// 1080 - 150 = 930.
ScreenRect fromQt(const QRectF& r) {
    return {r.x(), primaryBottom() - (r.y() + r.height()), r.width(), r.height()};
}

QRectF toQtF(const ScreenRect& r) {
    return {r.x, primaryBottom() - r.maxY(), r.width, r.height};
}

// Position and size round separately: x 10.4 and width 20.4 end at 30, though 30.8 alone would
// round to 31.
QRect toQt(const ScreenRect& r) {
    const QRectF f = toQtF(r);
    return {int(std::lround(f.x())), int(std::lround(f.y())), int(std::lround(f.width())),
            int(std::lround(f.height()))};
}

std::vector<ScreenInfo> screens() {
    std::vector<ScreenInfo> result;
    if (!qGuiApp) return {virtualScreen};
    QScreen* first = QGuiApplication::primaryScreen();
    auto add = [&](QScreen* s) {
        if (!s || s->geometry().isEmpty()) return;
        result.push_back({fromQt(QRectF(s->geometry())), fromQt(QRectF(s->availableGeometry()))});
    };
    add(first);
    for (QScreen* s : QGuiApplication::screens())
        if (s != first) add(s);
    // Keeps the list from being empty, which front() in screenAt() relies on.
    if (result.empty()) result.push_back(virtualScreen);
    return result;
}

ScreenInfo screenAt(ScreenPoint p) {
    const std::vector<ScreenInfo> all = screens();
    for (const ScreenInfo& s : all)
        if (s.frame.contains(p)) return s;
    return all.front();
}

} // namespace nodlet::ScreenCoordinates
