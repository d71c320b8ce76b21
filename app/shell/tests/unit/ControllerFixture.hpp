#pragma once
// A figure controller with no display: a desktop whose clock, timers and pointer the test moves, a
// window and an intake panel that record what the controller asks of them, and a private store.
#include "platform/Defaults.hpp"
#include "shell/NodletController.hpp"
#include "state/NodletStore.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace nodlet::test {

/// Screens, pointer and clock as the test sets them; timers fire in virtual time through advance().
class FakeDesktop final : public DesktopEnvironment {
  public:
    /// One 1440 x 900 screen whose visible frame leaves 25 points at the bottom.
    std::vector<ScreenInfo> screenList{{{0, 0, 1440, 900}, {0, 25, 1440, 875}}};
    ScreenPoint pointerAt{-10000, -10000};
    mutable int pointerReads = 0;
    double clock = 100;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();

    std::vector<ScreenInfo> screens() const override { return screenList; }
    ScreenPoint pointer() const override {
        ++pointerReads;
        return pointerAt;
    }
    double now() const override { return clock; }
    std::unique_ptr<RepeatingTimer> every(double interval, std::function<void()> fire) override {
        auto timer = std::make_shared<Timer>(Timer{interval, clock + interval, std::move(fire), true});
        timers_.push_back(timer);
        return std::make_unique<Handle>(timer);
    }
    void runInBackground(std::function<void()> work) override { work_.push_back(std::move(work)); }
    std::shared_ptr<MainQueue> mainQueue() const override { return queue; }
    /// With reportsMotion, the pointer's motion is reported through movePointer() (as raw motion
    /// events do); without, the environment cannot tell and the pointer is polled.
    bool reportsMotion = false;
    bool animatingNow = false;
    std::unique_ptr<RepeatingTimer> watchPointer(std::function<void()> moved) override {
        if (!reportsMotion) return nullptr;
        *moved_ = std::move(moved);
        return std::make_unique<Watch>(moved_);
    }
    bool animating() const override { return animatingNow; }
    void movePointer(ScreenPoint p) {
        pointerAt = p;
        if (*moved_) (*moved_)();
    }

    /// Moves the clock, firing every timer that comes due in order, and runs the main queue's work.
    void advance(double seconds) {
        const double end = clock + seconds;
        for (;;) {
            std::shared_ptr<Timer> next;
            for (const auto& t : timers_) {
                if (t->alive && t->due <= end + 1e-12 && (!next || t->due < next->due)) next = t;
            }
            if (!next) break;
            queue->advance(next->due - clock);
            clock = next->due;
            next->due += next->interval;
            std::function<void()> fire = next->fire; // the timer may be dropped while it fires
            fire();
            queue->drain();
        }
        std::erase_if(timers_, [](const auto& t) { return !t->alive; });
        queue->advance(end - clock);
        clock = end;
        queue->drain();
    }
    /// Runs the queued background work, each on a thread of its own, then the main queue.
    void finishWork() {
        while (!work_.empty()) {
            std::vector<std::function<void()>> work;
            work.swap(work_);
            for (auto& w : work)
                std::thread(std::move(w)).join();
            queue->drain();
        }
        queue->drain();
    }
    std::size_t runningTimers() const {
        return std::size_t(
            std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return t->alive; }));
    }

  private:
    struct Timer {
        double interval;
        double due;
        std::function<void()> fire;
        bool alive;
    };
    struct Handle final : RepeatingTimer {
        explicit Handle(std::shared_ptr<Timer> t) : timer(std::move(t)) {}
        ~Handle() override { timer->alive = false; }
        std::shared_ptr<Timer> timer;
    };
    struct Watch final : RepeatingTimer {
        explicit Watch(std::weak_ptr<std::function<void()>> m) : moved(std::move(m)) {}
        ~Watch() override {
            if (auto m = moved.lock()) *m = nullptr;
        }
        std::weak_ptr<std::function<void()>> moved;
    };
    std::vector<std::shared_ptr<Timer>> timers_;
    std::vector<std::function<void()>> work_;
    // The environment's tick driver (and its watch) outlives the members of this class.
    std::shared_ptr<std::function<void()>> moved_ = std::make_shared<std::function<void()>>();
};

/// What the controller asked of its window.
struct WindowLog {
    ScreenRect frame;
    std::vector<ScreenRect> frames;
    std::vector<WindowLevel> levels;
    std::vector<bool> clickThroughWrites;
    bool clickThrough = false;
    bool visible = false;
    int fronts = 0;
    int outs = 0;
};

class RecordingWindow final : public FigureWindow {
  public:
    RecordingWindow(std::shared_ptr<WindowLog> log, const ScreenRect& frame) : log_(std::move(log)) {
        log_->frame = frame;
    }
    void setFrame(const ScreenRect& frame) override {
        log_->frame = frame;
        log_->frames.push_back(frame);
    }
    void setLevel(WindowLevel level) override { log_->levels.push_back(level); }
    void setClickThrough(bool clickThrough) override {
        log_->clickThrough = clickThrough;
        log_->clickThroughWrites.push_back(clickThrough);
    }
    bool clickThrough() const override { return log_->clickThrough; }
    void orderFront() override {
        log_->visible = true;
        ++log_->fronts;
    }
    void orderOut() override {
        log_->visible = false;
        ++log_->outs;
    }

  private:
    std::shared_ptr<WindowLog> log_;
};

struct IntakeLog {
    std::vector<ScreenRect> presented;
    std::vector<bool> activated; ///< per presentation, whether it took the keyboard
    std::vector<ScreenRect> dismissed;
    IntakeModel* model = nullptr;
};

class RecordingIntake final : public IntakePanel {
  public:
    explicit RecordingIntake(std::shared_ptr<IntakeLog> log) : log_(std::move(log)) { log_->model = &model_; }
    ~RecordingIntake() override { log_->model = nullptr; }
    IntakeModel& model() override { return model_; }
    void present(const ScreenRect& figure, bool activate) override {
        log_->presented.push_back(figure);
        log_->activated.push_back(activate);
    }
    void dismiss(const ScreenRect& figure) override { log_->dismissed.push_back(figure); }

  private:
    std::shared_ptr<IntakeLog> log_;
    IntakeModel model_;
};

struct ControllerTest : ::testing::Test {
    ScratchHome home;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<WindowLog> window = std::make_shared<WindowLog>();
    std::shared_ptr<IntakeLog> intake = std::make_shared<IntakeLog>();

    NodletController::Parts parts() {
        NodletController::Parts p;
        p.environment = desktop;
        std::shared_ptr<WindowLog> log = window;
        p.makeWindow = [log](const ScreenRect& frame, NodletView&, CaptionModel&) {
            return std::make_unique<RecordingWindow>(log, frame);
        };
        std::shared_ptr<IntakeLog> intakeLog = intake;
        p.makeIntake = [intakeLog] { return std::make_unique<RecordingIntake>(intakeLog); };
        p.viewSeed = 7;
        return p;
    }
    std::shared_ptr<NodletController> make(NodletRecord record = {}) {
        return NodletController::make(std::move(record), parts());
    }
    /// A controller showing the blank (sample) figure, loaded without a show.
    std::shared_ptr<NodletController> loaded(NodletRecord record = {}, bool ephemeral = false) {
        auto c = make(std::move(record));
        c->ephemeral = ephemeral;
        c->load(std::nullopt, false);
        desktop->finishWork();
        return c;
    }
    /// The stored records; none when nothing was ever stored.
    static std::optional<std::vector<NodletRecord>> stored() {
        const auto bytes = Defaults::standard().data("nodlets");
        if (!bytes) return std::nullopt;
        return NodletStore::decode(*bytes);
    }
    static std::optional<NodletRecord> storedRecord(const Uuid& id) {
        for (const NodletRecord& r : stored().value_or(std::vector<NodletRecord>{})) {
            if (r.id == id) return r;
        }
        return std::nullopt;
    }
};

} // namespace nodlet::test
