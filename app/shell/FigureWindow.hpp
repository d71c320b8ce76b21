#pragma once
// A figure's window as the controller drives it. The controller keeps the frame itself, as doubles in
// screen points with y up, and pushes every change here; the window reports its geometry back only
// where it differs from every place it was asked for (a slow fling would otherwise stall on rounding).
// DesktopPanel is the real one; tests record calls.
#include "desktop/ScreenGeometry.hpp"
#include "desktop/WindowSystem.hpp"

#include <functional>
#include <memory>

namespace nodlet {

class CaptionModel;
class NodletView;

class FigureWindow {
  public:
    virtual ~FigureWindow() = default;
    virtual void setFrame(const ScreenRect& frame) = 0;
    virtual void setLevel(WindowLevel level) = 0;
    virtual void setClickThrough(bool clickThrough) = 0;
    virtual bool clickThrough() const = 0;
    /// Shows the window (the first time) and raises it within its level, never activating it.
    virtual void orderFront() = 0;
    /// Hides the window; orderFront shows it again.
    virtual void orderOut() = 0;

    /// Told when the window stands somewhere it was never asked to go (the window manager held it at a
    /// screen edge, moved it itself, or pushed it back onto a smaller screen): its top left corner, in
    /// screen points with y up. Set by the owner; the window never moves itself back.
    std::function<void(ScreenPoint topLeft)> onMovedElsewhere;
};

/// Makes the window that shows `view` with `caption` over it, at `frame`, not yet shown. Both outlive
/// the window (the controller owns all three and destroys the window first).
using FigureWindowFactory = std::function<std::unique_ptr<FigureWindow>(
    const ScreenRect& frame, NodletView& view, CaptionModel& caption)>;

} // namespace nodlet
