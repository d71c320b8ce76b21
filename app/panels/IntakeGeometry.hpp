#pragma once
// Where the intake panel stands beside its figure, how it grows out of the figure's head and shrinks
// back, and when a click elsewhere closes it. Pure, in screen points with y up, so it is tested apart
// from any window.
#include "desktop/ScreenGeometry.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace nodlet::IntakeGeometry {

/// How far the panel reaches over the figure's window, in points.
inline constexpr double overlap = 30;
/// The panel's grow-in and shrink (seconds) and the square it shrinks to (points).
inline constexpr double presentSeconds = 0.38;
inline constexpr double dismissSeconds = 0.28;
inline constexpr double dismissSide = 40;

/// The figure's head: centred across it, 72 % of its height up.
ScreenPoint headPoint(const ScreenRect& figure);

/// The panel's frame of `width` x `height` beside `figure`: to its left overlapping by 30 points, or to
/// its right when the left would start outside the visible frame of the first screen the figure
/// touches (else the first screen). Vertically its middle 12 % of the figure's height above the
/// figure's middle, kept within the visible frame (the top edge wins for a panel taller than it).
ScreenRect place(const ScreenRect& figure, double width, double height,
                 const std::vector<ScreenInfo>& screens);

/// The grow-in's first frame: 30 % of the panel's size, centred on the head.
ScreenRect growStart(const ScreenRect& figure, double width, double height);
/// The shrink's last frame: a 40-point square centred on the head.
ScreenRect shrinkEnd(const ScreenRect& figure);

/// The frame between `from` and `to` at eased progress `p` (may leave 0…1 for an overshooting curve).
ScreenRect interpolate(const ScreenRect& from, const ScreenRect& to, double p);

/// Which clicks outside the panel close it: a short left click (press and release less than 5 points
/// apart) outside the panel that `ignore` does not claim, or a right press outside the panel, claimed
/// or not. Positions are where the pointer is when the button changes.
class OutsideClicks {
  public:
    enum class Button { left, right, other };

    /// Starts (or restarts) watching, forgetting any press seen before.
    void start();
    void stop();
    bool watching() const { return watching_; }

    /// True when the event closes the panel.
    bool press(Button button, ScreenPoint at, const ScreenRect& panel);
    bool release(Button button, ScreenPoint at, const ScreenRect& panel,
                 const std::function<bool(ScreenPoint)>& ignore);

  private:
    bool watching_ = false;
    std::optional<ScreenPoint> pressAt_;
};

} // namespace nodlet::IntakeGeometry
