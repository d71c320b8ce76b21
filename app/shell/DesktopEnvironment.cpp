#include "shell/DesktopEnvironment.hpp"

namespace nodlet {

DesktopEnvironment::DesktopEnvironment() = default;
DesktopEnvironment::~DesktopEnvironment() = default;

TickDriver& DesktopEnvironment::ticks() {
    if (!ticks_) ticks_ = std::make_unique<TickDriver>(*this);
    return *ticks_;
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
    timer_.reset();
}

std::unique_ptr<RepeatingTimer> TickDriver::subscribe(Tick tick) {
    const std::uint64_t id = nextId_++;
    ticks_.emplace(id, std::move(tick));
    if (!timer_) {
        std::weak_ptr<bool> alive = alive_;
        timer_ = environment_.every(interval, [this, alive] {
            if (!alive.expired()) round();
        });
    }
    return std::make_unique<Subscription>(*this, id);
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
    // A subscriber may unsubscribe itself or another during its tick (a figure closing), so walk by id
    // and look each one up afresh; subscribers added meanwhile wait for the next round.
    const std::uint64_t end = nextId_;
    for (auto it = ticks_.begin(); it != ticks_.end() && it->first < end;) {
        const std::uint64_t id = it->first;
        Tick tick = it->second;
        tick(pointer, now);
        it = ticks_.upper_bound(id);
    }
}

} // namespace nodlet
