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
#include <optional>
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
    /// Calls `moved` on the main thread whenever the pointer moves, until the handle is destroyed; null
    /// when the session cannot tell (the shared tick then polls the pointer every round).
    virtual std::unique_ptr<RepeatingTimer> watchPointer(std::function<void()> moved);
    /// Something on screen is animating (a figure draws frames), so a figure's state may change under a
    /// still pointer.
    virtual bool animating() const { return false; }
    /// Runs `work` on a worker thread; its results go back through mainQueue().
    virtual void runInBackground(std::function<void()> work) = 0;
    virtual std::shared_ptr<MainQueue> mainQueue() const = 0;

    /// The one tick shared by every figure of this environment (made on first use).
    TickDriver& ticks();

    /// The screen whose frame holds the point, else the primary.
    ScreenInfo screenAt(ScreenPoint p) const;
    /// The screen a window with this frame is on: the one whose frame it overlaps most, else the primary.
    /// A window whose centre lies outside every screen (below a shorter monitor beside a taller one) is
    /// still on the screen it overlaps.
    ScreenInfo screenOf(const ScreenRect& frame) const;
    /// The primary screen.
    ScreenInfo mainScreen() const;

  private:
    std::unique_ptr<TickDriver> ticks_;
};

/// One 1/30 s tick for every figure: the pointer and the clock are read once per round and handed to
/// each subscriber, so ten figures cost one pointer query. The timer runs only while someone listens, and
/// slowly while the pointer is still and nothing animates.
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
    /// Seconds between rounds at rest: when the pointer has been still for `idleAfter` seconds and nothing
    /// animates. Rounds slow down instead of stopping because some pointers (absolute ones driven
    /// through the X test extension, as remote desktops and test tools do) move without raw motion
    /// events: the slow round still sees where they went, so click-through and hover stay true, and
    /// a new position brings the quick rounds back.
    static constexpr double restInterval = 0.2;
    /// Long enough for a hover lift (0.22 s) or a drop (0.6 s) to come due at the quick rate.
    static constexpr double idleAfter = 1.0;
    /// The pointer moved or something started to animate: quick rounds (again) while anyone listens.
    void wake();
    bool isRunning() const { return timer_ != nullptr; }
    /// Rounds run at `restInterval`.
    bool isResting() const { return timer_ != nullptr && resting_; }

  private:
    class Subscription;
    void remove(std::uint64_t id);
    DesktopEnvironment& environment_;
    std::map<std::uint64_t, Tick> ticks_;
    std::uint64_t nextId_ = 0;
    std::unique_ptr<RepeatingTimer> timer_;
    std::unique_ptr<RepeatingTimer> motion_;
    bool motionAsked_ = false;
    bool resting_ = false;
    double lastWake_ = 0.0;
    std::optional<ScreenPoint> lastPointer_;
    void startTimer(bool resting);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace nodlet
