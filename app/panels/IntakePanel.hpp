#pragma once
// A figure's photo intake panel, as the figure controller uses it: its model, the rectangle whose clicks
// the outside-click rule leaves alone, and showing it beside the figure or taking it away. IntakeWindow
// is the real one; the controller's tests use a recording one.
#include "desktop/ScreenGeometry.hpp"
#include "panels/IntakeModel.hpp"

#include <functional>
#include <memory>

namespace nodlet {

class IntakePanel {
  public:
    virtual ~IntakePanel() = default;
    /// The panel's model, made with the panel and constant for its life.
    virtual IntakeModel& model() = 0;
    /// Clicks for which this answers true are not outside clicks (the figure's own window).
    std::function<bool(ScreenPoint)> ignoreClicks = [](ScreenPoint) { return false; };
    /// Shows the panel next to `figure` (screen points, y up) with its grow-in and calls the model's
    /// onCancel on a click outside it that ignoreClicks does not claim. It takes the keyboard when
    /// `activate` (the user asked for it); otherwise it shows without taking it from whatever the user is
    /// typing in, and takes it once clicked.
    virtual void present(const ScreenRect& figure, bool activate) = 0;
    /// Stops watching clicks, shrinks and fades toward `figure`, then hides.
    virtual void dismiss(const ScreenRect& figure) = 0;
};

using IntakePanelFactory = std::function<std::unique_ptr<IntakePanel>()>;

} // namespace nodlet
