#pragma once
// What a figure controller needs of the running desktop, behind one interface so that the window
// behaviour runs in virtual time with no display: the screens, the pointer, a monotonic clock, repeating
// timers, a background worker and the main queue. QtDesktopEnvironment is the application's; tests use
// a manual one. All of it is used on the main thread, except runInBackground's work.
#include "desktop/ScreenGeometry.hpp"
#include "platform/MainQueue.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace nodlet {

/// A running repeating timer; destroying the handle stops it (its function is never called after).
class RepeatingTimer {
  public:
    virtual ~RepeatingTimer() = default;
};

class TickDriver;

class DesktopEnvironment {
  public:
    DesktopEnvironment();
    virtual ~DesktopEnvironment();
    DesktopEnvironment(const DesktopEnvironment&) = delete;
    DesktopEnvironment& operator=(const DesktopEnvironment&) = delete;

    /// Every attached screen, the primary first; never empty (without a screen, one virtual 1440 x 900
    /// screen at the origin, so that nothing divides by zero).
    virtual std::vector<ScreenInfo> screens() const = 0;
    /// The pointer on the screen, in points with y up.
    virtual ScreenPoint pointer() const = 0;
    /// Monotonic time in seconds.
    virtual double now() const = 0;
    /// Calls `fire` on the main thread every `interval` seconds until the handle is destroyed.
    virtual std::unique_ptr<RepeatingTimer> every(double interval, std::function<void()> fire) = 0;
    /// Runs `work` on a worker thread; its results go back through mainQueue().
    virtual void runInBackground(std::function<void()> work) = 0;
    virtual std::shared_ptr<MainQueue> mainQueue() const = 0;

    /// The one tick shared by every figure of this environment (made on first use).
    TickDriver& ticks();

    /// The screen whose frame holds the point, else the primary.
    ScreenInfo screenAt(ScreenPoint p) const;
    /// The primary screen.
    ScreenInfo mainScreen() const;

  private:
    std::unique_ptr<TickDriver> ticks_;
};

/// One 1/30 s tick for every figure: the pointer and the clock are read once per round and handed to
/// each subscriber, so ten figures cost one pointer query. The timer runs only while someone listens.
class TickDriver {
  public:
    /// Seconds between rounds.
    static constexpr double interval = 0.03333333333333333;
    /// Called every round with the pointer (points, y up) and the time (seconds).
    using Tick = std::function<void(ScreenPoint pointer, double now)>;

    explicit TickDriver(DesktopEnvironment& environment);
    ~TickDriver();

    /// Adds a subscriber; the handle's destruction removes it. A subscriber removed during a round is
    /// not called in the rest of that round.
    [[nodiscard]] std::unique_ptr<RepeatingTimer> subscribe(Tick tick);
    std::size_t subscribers() const { return ticks_.size(); }
    /// One round now (what the timer calls).
    void round();

  private:
    class Subscription;
    void remove(std::uint64_t id);
    DesktopEnvironment& environment_;
    std::map<std::uint64_t, Tick> ticks_;
    std::uint64_t nextId_ = 0;
    std::unique_ptr<RepeatingTimer> timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace nodlet
