/*
 * Answers the shell's questions about screens, pointer, time and threads by passing them to Qt,
 * the window system and the standard library. It keeps no state of its own: a repeating timer
 * lives in the handle that every() returns and ticks until that handle is dropped.
 */
#include "shell/QtDesktopEnvironment.hpp"

#include "desktop/ScreenCoordinates.hpp"
#include "desktop/WindowSystem.hpp"

#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <cmath>

namespace nodlet {

namespace {

class QtRepeatingTimer final : public RepeatingTimer {
  public:
    QtRepeatingTimer(double interval, std::function<void()> fire) : timer_(new QTimer) {
        timer_->setTimerType(Qt::PreciseTimer);
        // Rounds to whole milliseconds, so 1/60 s becomes 17 ms. The floor of 1 matters because a
        // QTimer with interval 0 fires on every pass of the event loop.
        timer_->setInterval(std::chrono::milliseconds(std::max<long long>(1, std::llround(interval * 1000))));
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fire));
        timer_->start();
    }
    ~QtRepeatingTimer() override {
        // The handle may be dropped from inside the timer's own timeout (a fling ending itself), where
        // deleting the QTimer at once would pull it from under its signal.
        timer_->stop();
        timer_->deleteLater();
    }

  private:
    QTimer* timer_;
};

} // namespace

QtDesktopEnvironment::QtDesktopEnvironment() = default;

std::vector<ScreenInfo> QtDesktopEnvironment::screens() const {
    return ScreenCoordinates::screens();
}

ScreenPoint QtDesktopEnvironment::pointer() const {
    return WindowSystem::shared().pointer();
}

double QtDesktopEnvironment::now() const {
    // Steady seconds from an arbitrary start: only differences between two calls mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<RepeatingTimer> QtDesktopEnvironment::every(double interval, std::function<void()> fire) {
    return std::make_unique<QtRepeatingTimer>(interval, std::move(fire));
}

void QtDesktopEnvironment::runInBackground(std::function<void()> work) {
    QThreadPool::globalInstance()->start(std::move(work));
}

std::shared_ptr<MainQueue> QtDesktopEnvironment::mainQueue() const {
    return MainQueue::shared();
}

} // namespace nodlet
