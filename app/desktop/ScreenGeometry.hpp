#pragma once
// Screen geometry in the figures' own convention: points (Qt's logical pixels), origin at the bottom
// left of the main screen, y up. The figure logic works only in these; Qt's y-down coordinates appear
// only at the boundary (ScreenCoordinates).
#include <cmath>

namespace nodlet {

struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

struct ScreenVector {
    double dx = 0;
    double dy = 0;
    double length() const { return std::hypot(dx, dy); }
    bool operator==(const ScreenVector&) const = default;
};

struct ScreenRect {
    double x = 0; ///< left edge
    double y = 0; ///< bottom edge
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midX() const { return x + width / 2; }
    double minY() const { return y; }
    double maxY() const { return y + height; }
    double midY() const { return y + height / 2; }
    ScreenPoint origin() const { return {x, y}; }

    /// Half-open: the left and bottom edges belong to the rectangle, the right and top edges don't.
    bool contains(ScreenPoint p) const {
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    /// True only for an overlap of positive area: rectangles that merely touch don't intersect.
    bool intersects(const ScreenRect& o) const {
        return width > 0 && height > 0 && o.width > 0 && o.height > 0 && minX() < o.maxX() &&
               o.minX() < maxX() && minY() < o.maxY() && o.minY() < maxY();
    }
    bool operator==(const ScreenRect&) const = default;
};

/// One attached screen: its whole frame, and the part not taken by panels and docks.
struct ScreenInfo {
    ScreenRect frame;
    ScreenRect visibleFrame;
};

} // namespace nodlet
