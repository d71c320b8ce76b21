#pragma once
// The desktop environment of the running application: Qt's screens, the window system's pointer, the
// steady clock, Qt timers on the GUI thread, Qt's thread pool and the process's main queue.
#include "shell/DesktopEnvironment.hpp"

namespace nodlet {

class QtDesktopEnvironment final : public DesktopEnvironment {
  public:
    QtDesktopEnvironment();
    std::vector<ScreenInfo> screens() const override;
    ScreenPoint pointer() const override;
    double now() const override;
    std::unique_ptr<RepeatingTimer> every(double interval, std::function<void()> fire) override;
    void runInBackground(std::function<void()> work) override;
    std::shared_ptr<MainQueue> mainQueue() const override;
};

} // namespace nodlet
