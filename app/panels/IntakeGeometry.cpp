/*
 * Computes the frames the intake panel takes beside its figure and decides which mouse events
 * close it. headPoint anchors both growStart and shrinkEnd, place gives the resting frame, and
 * interpolate mixes two frames. Only OutsideClicks has state: it answers false until start is
 * called, and judges a left click on release by the press it remembered.
 */
#include "panels/IntakeGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace nodlet::IntakeGeometry {

ScreenPoint headPoint(const ScreenRect& figure) {
    return {figure.midX(), figure.minY() + 0.72 * figure.height};
}

ScreenRect place(const ScreenRect& figure, double width, double height,
                 const std::vector<ScreenInfo>& screens) {
    ScreenRect visible{0, 0, 1440, 900};
    if (!screens.empty()) {
        visible = screens.front().visibleFrame;
        for (const ScreenInfo& s : screens)
            if (s.frame.intersects(figure)) {
                visible = s.visibleFrame;
                break;
            }
    }
    double x = figure.minX() - width + overlap;
    // A 300-wide panel beside a figure spanning 100 to 300 would start at 100 - 300 + 30 = -170;
    // with the visible frame starting at 0 it goes to 300 - 30 = 270 instead.
    if (visible.minX() > x) x = figure.maxX() - overlap;
    const double centred = figure.midY() - height / 2 + 0.12 * figure.height;
    // The upper limit is applied last: a 1000-point panel in a frame from 0 to 900 gets y = -100,
    // so its bottom is cut off.
    const double y = std::min(visible.maxY() - height, std::max(visible.minY(), centred));
    return {x, y, width, height};
}

ScreenRect growStart(const ScreenRect& figure, double width, double height) {
    const ScreenPoint p = headPoint(figure);
    return {p.x - 0.15 * width, p.y - 0.15 * height, 0.3 * width, 0.3 * height};
}

ScreenRect shrinkEnd(const ScreenRect& figure) {
    const ScreenPoint p = headPoint(figure);
    return {p.x - dismissSide / 2, p.y - dismissSide / 2, dismissSide, dismissSide};
}

// Only the size is held at 0: from 400 to 40 at p = 1.2 the width would be 400 - 432 = -32.
ScreenRect interpolate(const ScreenRect& from, const ScreenRect& to, double p) {
    auto mix = [p](double a, double b) { return a + (b - a) * p; };
    return {mix(from.x, to.x), mix(from.y, to.y), std::max(0.0, mix(from.width, to.width)),
            std::max(0.0, mix(from.height, to.height))};
}

void OutsideClicks::start() {
    watching_ = true;
    pressAt_.reset();
}

void OutsideClicks::stop() {
    watching_ = false;
}

bool OutsideClicks::press(Button button, ScreenPoint at, const ScreenRect& panel) {
    if (!watching_) return false;
    switch (button) {
    case Button::left:
        pressAt_ = at;
        return false;
    case Button::right:
        return !panel.contains(at);
    case Button::other:
        return false;
    }
    return false;
}

bool OutsideClicks::release(Button button, ScreenPoint at, const ScreenRect& panel,
                            const std::function<bool(ScreenPoint)>& ignore) {
    if (!watching_ || button != Button::left) return false;
    const std::optional<ScreenPoint> pressed = pressAt_;
    // Forgotten before the tests, so one press serves one release at most.
    pressAt_.reset();
    if (!pressed) return false;
    const double moved = std::hypot(at.x - pressed->x, at.y - pressed->y);
    // A move of 3 across and 4 up is exactly 5 and closes nothing. `ignore` may be empty and is
    // asked last, only about clicks that would otherwise close the panel.
    return moved < 5 && !panel.contains(at) && !(ignore && ignore(at));
}

} // namespace nodlet::IntakeGeometry
