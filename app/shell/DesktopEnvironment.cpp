#include "shell/DesktopEnvironment.hpp"

#include <algorithm>

namespace nodlet {

DesktopEnvironment::DesktopEnvironment() = default;
DesktopEnvironment::~DesktopEnvironment() = default;

TickDriver& DesktopEnvironment::ticks() {
    if (!ticks_) ticks_ = std::make_unique<TickDriver>(*this);
    return *ticks_;
}

std::unique_ptr<RepeatingTimer> DesktopEnvironment::watchPointer(std::function<void()>) {
    return nullptr;
}

ScreenInfo DesktopEnvironment::mainScreen() const {
    const std::vector<ScreenInfo> all = screens();
    if (all.empty()) return ScreenInfo{{0, 0, 1440, 900}, {0, 0, 1440, 900}};
    return all.front();
}

ScreenInfo DesktopEnvironment::screenAt(ScreenPoint p) const {
    const std::vector<ScreenInfo> all = screens();
    for (const ScreenInfo& screen : all) {
        if (screen.frame.contains(p)) return screen;
    }
    return mainScreen();
}

ScreenInfo DesktopEnvironment::screenOf(const ScreenRect& frame) const {
    const std::vector<ScreenInfo> all = screens();
    if (all.empty()) return mainScreen();
    ScreenInfo best = all.front();
    double bestArea = 0;
    for (const ScreenInfo& s : all) {
        const double w = std::min(frame.maxX(), s.frame.maxX()) - std::max(frame.minX(), s.frame.minX());
        const double h = std::min(frame.maxY(), s.frame.maxY()) - std::max(frame.minY(), s.frame.minY());
        if (w > 0 && h > 0 && w * h > bestArea) {
            bestArea = w * h;
            best = s;
        }
    }
    return best;
}

class TickDriver::Subscription final : public RepeatingTimer {
  public:
    Subscription(TickDriver& driver, std::uint64_t id) : driver_(driver), id_(id), alive_(driver.alive_) {}
    ~Subscription() override {
        if (!alive_.expired()) driver_.remove(id_);
    }

  private:
    TickDriver& driver_;
    std::uint64_t id_;
    std::weak_ptr<bool> alive_;
};

TickDriver::TickDriver(DesktopEnvironment& environment) : environment_(environment) {}

TickDriver::~TickDriver() {
    motion_.reset();
    timer_.reset();
}

std::unique_ptr<RepeatingTimer> TickDriver::subscribe(Tick tick) {
    const std::uint64_t id = nextId_++;
    ticks_.emplace(id, std::move(tick));
    if (!motionAsked_) {
        // A pointer that reports its motion brings the quick rounds back at once.
        motionAsked_ = true;
        std::weak_ptr<bool> alive = alive_;
        motion_ = environment_.watchPointer([this, alive] {
            if (!alive.expired()) wake();
        });
    }
    wake();
    return std::make_unique<Subscription>(*this, id);
}

void TickDriver::startTimer(bool resting) {
    resting_ = resting;
    std::weak_ptr<bool> alive = alive_;
    timer_ = environment_.every(resting ? restInterval : interval, [this, alive] {
        if (!alive.expired()) round();
    });
}

void TickDriver::wake() {
    if (ticks_.empty()) return;
    lastWake_ = environment_.now();
    if (!timer_ || resting_) startTimer(false);
}

void TickDriver::remove(std::uint64_t id) {
    ticks_.erase(id);
    // Nothing listens: no timer wakes the process while no figure is on screen.
    if (ticks_.empty()) timer_.reset();
}

void TickDriver::round() {
    if (ticks_.empty()) return;
    const ScreenPoint pointer = environment_.pointer();
    const double now = environment_.now();
    // A pointer seen somewhere new counts as a motion, whether or not it reported one.
    const bool moved = !lastPointer_ || lastPointer_->x != pointer.x || lastPointer_->y != pointer.y;
    lastPointer_ = pointer;
    if (moved || environment_.animating()) lastWake_ = now;
    // A subscriber may unsubscribe itself or another during its tick (a figure closing), so walk by id
    // and look each one up afresh; subscribers added meanwhile wait for the next round.
    const std::uint64_t end = nextId_;
    for (auto it = ticks_.begin(); it != ticks_.end() && it->first < end;) {
        const std::uint64_t id = it->first;
        Tick tick = it->second;
        tick(pointer, now);
        it = ticks_.upper_bound(id);
    }
    if (ticks_.empty() || !timer_) return;
    // The timer's handle lets its timer go safely from inside its own call.
    const bool rest = now - lastWake_ > idleAfter;
    if (rest != resting_) startTimer(rest);
}

} // namespace nodlet
