#include "shell/QtDesktopEnvironment.hpp"

#include "desktop/GlobalClickMonitor.hpp"
#include "desktop/ScreenCoordinates.hpp"
#include "desktop/WindowSystem.hpp"
#include "shell/FramePump.hpp"

#include <QTimer>
#include <chrono>
#include <cmath>
#include <thread>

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

class PointerWatch final : public RepeatingTimer {
  public:
    explicit PointerWatch(std::function<void()> moved) {
        monitor_.onMotion = std::move(moved);
        monitor_.start();
    }

  private:
    PointerMotionMonitor monitor_;
};

} // namespace

QtDesktopEnvironment::QtDesktopEnvironment() : pumpWatch_(std::make_unique<QObject>()) {
    // A figure that starts to move under a still pointer may change what the tick decides (a lift due
    // to drop once the intake closes, a fling that ends).
    QObject::connect(&FramePump::shared(), &FramePump::started, pumpWatch_.get(), [this] { ticks().wake(); });
}

QtDesktopEnvironment::~QtDesktopEnvironment() = default;

std::unique_ptr<RepeatingTimer> QtDesktopEnvironment::watchPointer(std::function<void()> moved) {
    if (!PointerMotionMonitor::available()) return nullptr;
    return std::make_unique<PointerWatch>(std::move(moved));
}

bool QtDesktopEnvironment::animating() const {
    return FramePump::shared().isRunning();
}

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

// A thread of its own for each piece of work (a figure's model load), never a slot of a shared pool:
// a load that never ends inside a reader library must not hold up the next figure's load, nor keep a
// pool that the application waits for when it ends.
void QtDesktopEnvironment::runInBackground(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

std::shared_ptr<MainQueue> QtDesktopEnvironment::mainQueue() const {
    return MainQueue::shared();
}

} // namespace nodlet
