#pragma once
// The desktop environment of the running application: Qt's screens, the window system's pointer, the
// steady clock, Qt timers on the GUI thread, a thread for each piece of background work and the
// process's main queue; the pointer's motion from the window system's raw events, and the figures'
// frame pump as what animates.
#include "shell/DesktopEnvironment.hpp"

#include <QObject>
#include <memory>

namespace nodlet {

class QtDesktopEnvironment final : public DesktopEnvironment {
  public:
    QtDesktopEnvironment();
    ~QtDesktopEnvironment() override;
    std::vector<ScreenInfo> screens() const override;
    ScreenPoint pointer() const override;
    double now() const override;
    std::unique_ptr<RepeatingTimer> every(double interval, std::function<void()> fire) override;
    /// XInput 2 raw motion on X11; null elsewhere.
    std::unique_ptr<RepeatingTimer> watchPointer(std::function<void()> moved) override;
    /// The figures' frame pump is running.
    bool animating() const override;
    void runInBackground(std::function<void()> work) override;
    std::shared_ptr<MainQueue> mainQueue() const override;

  private:
    std::unique_ptr<QObject> pumpWatch_; ///< the context of the frame pump's connection
};

} // namespace nodlet
