// Construction, model loading, the intake and the view's host requests. The window behaviour (tick,
// lift, look, drag, fling, size, position) is in NodletControllerWindow.cpp.
#include "shell/NodletController.hpp"

#include "platform/Log.hpp"
#include "scene/RigBuilder.hpp"
#include "shell/Billing.hpp"
#include "shell/GenerationRun.hpp"
#include "state/NodletStore.hpp"
#include "state/Prefs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <execinfo.h>
#include <limits>
#include <random>

namespace nodlet {

namespace {

// The first frames of the calling thread's stack, one a line, for the intake's debugging log.
std::string callStack(int frames) {
    // One slot more than asked for, since frame 0 is dropped below: 14 frames need 15 addresses.
    std::vector<void*> addresses(std::size_t(frames) + 1);
    const int count = backtrace(addresses.data(), int(addresses.size()));
    char** symbols = backtrace_symbols(addresses.data(), count);
    std::string text;
    // backtrace_symbols() returns null when it can't allocate; the log then has an empty stack.
    if (!symbols) return text;
    // Frame 0 is this function; the log shows its callers.
    for (int i = 1; i < count && i <= frames; ++i) {
        if (!text.empty()) text += '\n';
        text += symbols[i];
    }
    // The array and its strings are one allocated block, so the single free releases them all, and
    // the strings must not be freed one by one.
    std::free(symbols);
    return text;
}

// Stored records come from hand edits and damaged files as well: a window is built with the figure's
// own size limits, as resizing gives them (a window 100,000 points high took the X server's image calls
// down), and a place or a turn no desktop could hold counts as unset.
constexpr double farthestPlace = 1e6; // points; far beyond any arrangement of screens
constexpr double largestTurn = 1e6;   // radians; beyond it a float has no useful fraction of a turn

void placeable(NodletRecord& record) {
    record.height = std::isfinite(record.height)
                        ? std::clamp(record.height, NodletController::minHeight, NodletController::maxHeight)
                        : NodletRecord{}.height;
    const auto absurd = [](const std::optional<double>& v) {
        return v && !(std::isfinite(*v) && std::fabs(*v) <= farthestPlace);
    };
    if (absurd(record.x) || absurd(record.y)) {
        record.x.reset();
        record.y.reset();
    }
    if (!(std::isfinite(record.yaw) && std::fabs(record.yaw) <= largestTurn)) record.yaw = 0;
}

} // namespace

// What a generation run needs of its figure, answered by the controller.
class NodletController::RunFigure final : public RunHost {
  public:
    // A plain reference is enough: the controller owns this object, so it can't outlive the
    // figure.
    explicit RunFigure(NodletController& figure) : figure_(figure) {}

    FigurePhase phase() const override {
        switch (figure_.phase_) {
        case Phase::blank:
            return FigurePhase::blank;
        case Phase::personal:
            return FigurePhase::personal;
        case Phase::generating:
            return FigurePhase::generating;
        }
        return FigurePhase::blank;
    }
    void setPhase(FigurePhase phase) override {
        switch (phase) {
        case FigurePhase::blank:
            figure_.phase_ = Phase::blank;
            break;
        case FigurePhase::personal:
            figure_.phase_ = Phase::personal;
            break;
        case FigurePhase::generating:
            figure_.phase_ = Phase::generating;
            break;
        }
    }
    void setLastError(std::optional<std::string> description) override {
        figure_.lastError_ = std::move(description);
    }
    NodletRecord& record() override { return figure_.record_; }
    bool ephemeral() const override { return figure_.ephemeral; }
    bool closed() const override { return figure_.closed_; }
    IntakeModel& intake() override { return figure_.intake_->model(); }
    void openIntake() override { figure_.openIntakeUnasked(); }
    void closeIntake() override { figure_.closeIntake(); }
    void showCaption(const std::string& text, bool shimmer, std::optional<double> seconds) override {
        figure_.caption_->show(QString::fromStdString(text), shimmer, seconds);
    }
    NodletStage& stage() override { return *figure_.stage_; }
    void excitedWobble() override { figure_.view_->excitedWobble(); }
    void shake() override { figure_.view_->shake(); }
    void keepDrawing() override { figure_.view_->ensurePlaying(); }
    void loadRevealing(const std::string& path, std::function<void(std::exception_ptr)> completion) override {
        figure_.load(path, true, std::move(completion));
    }
    void needsKey() override {
        if (auto ask = figure_.onNeedsKey) ask();
    }

  private:
    NodletController& figure_;
};

// Members are initialised in their declaration order: environment_ is copied out of parts first,
// the stage and caption then take its queue, and only afterwards is parts moved into parts_.
NodletController::NodletController(NodletRecord record, Parts parts)
    : environment_(parts.environment), stage_(NodletStage::make(environment_->mainQueue())),
      caption_(std::make_unique<CaptionModel>(environment_->mainQueue())), parts_(std::move(parts)),
      record_(std::move(record)) {}

// Defined here because the unique_ptr members need the complete types of RunFigure, GenerationRun
// and Billing, which the header only declares.
NodletController::~NodletController() = default;

// Creation takes two steps because init() calls shared_from_this(), which works only once a
// shared_ptr owns the object. The constructor is private, so make_shared can't be used.
std::shared_ptr<NodletController> NodletController::make(NodletRecord record, Parts parts) {
    std::shared_ptr<NodletController> controller(new NodletController(std::move(record), std::move(parts)));
    controller->init();
    return controller;
}

ScreenRect NodletController::initialFrame(NodletRecord& record, const DesktopEnvironment& environment) {
    placeable(record);
    const double height = record.height;
    const double width = aspect * height;
    const ScreenInfo main = environment.mainScreen();
    ScreenPoint origin =
        record.x && record.y ? ScreenPoint{*record.x, *record.y} : defaultOrigin(width, height, main);
    // A window that overlaps no screen (a monitor unplugged since) could never be reached again.
    const ScreenRect wanted{origin.x, origin.y, width, height};
    bool onScreen = false;
    for (const ScreenInfo& screen : environment.screens())
        onScreen = onScreen || screen.frame.intersects(wanted);
    if (!onScreen) origin = defaultOrigin(width, height, main);
    return {origin.x, origin.y, width, height};
}

void NodletController::init() {
    // The first tick must see a movement, whatever the pointer's position.
    lastMouse_ = {std::numeric_limits<double>::lowest(), 0};
    intake_ = parts_.makeIntake();
    billing_ = std::make_unique<Billing>(
        intake_->model(), [this] { return record_.pendingOrder; }, environment_->mainQueue());

    frame_ = initialFrame(record_, *environment_);
    const double width = frame_.width, height = frame_.height;

    view_ = std::make_shared<NodletView>(stage_, parts_.viewSeed ? *parts_.viewSeed : std::random_device{}());
    view_->setSize(width, height);
    window_ = parts_.makeWindow(frame_, *view_, *caption_);
    runFigure_ = std::make_unique<RunFigure>(*this);
    runs_ = std::make_unique<GenerationRun>(*runFigure_, environment_->mainQueue());

    layer_ = Prefs::layer();
    lookAtCursor_ = Prefs::lookAtCursor();

    view_->setHost(std::weak_ptr<NodletViewHost>(shared_from_this()));
    stage_->setModelYaw(record_.yaw);

    std::weak_ptr<NodletController> weak = weak_from_this();
    window_->onMovedElsewhere = [weak](ScreenPoint topLeft) {
        if (auto self = weak.lock()) self->movedElsewhere(topLeft);
    };
    intake_->model().onCancel = [weak] {
        if (auto self = weak.lock()) self->closeIntake();
    };
    intake_->ignoreClicks = [weak](ScreenPoint p) {
        auto self = weak.lock();
        return self && self->frame_.contains(p);
    };
    intake_->model().onCreate = [weak](const std::vector<std::string>& photos) {
        if (auto self = weak.lock()) self->startGeneration(photos);
    };

    applyLayer();
}

std::shared_ptr<NodletRig> NodletController::makeRig(const std::optional<std::string>& source,
                                                     std::optional<float> neckOverride) {
    return RigBuilder::makeRig(source, neckOverride);
}

void NodletController::load(const std::optional<std::string>& source, bool reveal, Completion completion) {
    if (closed_) return;
    // The blank figure goes by the key "blank". The key and its neck preference are looked up
    // here, before the hand-over, so the worker reads no controller state.
    const std::string key = source ? *source : "blank";
    const std::optional<float> neck = Prefs::neckOverride(key);
    std::shared_ptr<MainQueue> queue = environment_->mainQueue();
    // The worker holds the controller until its result is back on the main thread; the last hold is
    // always dropped there, never on the worker.
    environment_->runInBackground([self = shared_from_this(), source, key, neck, reveal,
                                   completion = std::move(completion), queue]() mutable {
        std::shared_ptr<NodletRig> rig;
        std::exception_ptr error;
        try {
            rig = makeRig(source, neck);
        } catch (...) {
            // An exception can't leave the worker by itself, so it is kept and handed to the
            // completion on the main thread.
            error = std::current_exception();
        }
        // These moves depend on the enclosing lambda being mutable; in a const one they would
        // silently copy and leave the worker with a hold of its own.
        queue->post([self = std::move(self), rig = std::move(rig), error, source, key, reveal,
                     completion = std::move(completion)] {
            if (self->closed_) return;
            if (error) {
                if (completion) completion(error);
                return;
            }
            self->install(rig, source, key, reveal, completion);
        });
    });
}

void NodletController::install(std::shared_ptr<NodletRig> rig, const std::optional<std::string>& source,
                               const std::string& key, bool reveal, const Completion& completion) {
    // The window draws every triangle of the mesh each frame: coarser copies for where they are far
    // below a pixel are made on a worker from the mesh's immutable data alone (it holds neither the
    // rig nor this controller, so that pending work dropped at exit lets go of nothing of the GUI's).
    if (rig) {
        auto data = std::make_shared<Geometry>();
        data->sources = rig->geometry()->sources;
        data->elements = rig->geometry()->elements;
        // Copies: the worker reads which textures they have while the GUI may change the rig's own.
        for (const auto& material : rig->geometry()->materials)
            data->materials.push_back(material ? material->copy() : nullptr);
        std::weak_ptr<NodletRig> weakRig = rig;
        environment_->runInBackground([data, weakRig, queue = environment_->mainQueue()] {
            auto levels = NodletRig::detailLevels(*data);
            if (levels.empty()) return;
            queue->post([weakRig, levels = std::move(levels)]() mutable {
                if (auto target = weakRig.lock()) target->setDetailLevels(std::move(levels));
            });
        });
    }
    modelKey_ = key;
    phase_ = source ? Phase::personal : Phase::blank;
    record_.modelPath = source;
    saveRecord();
    view_->ensurePlaying();
    if (reveal) {
        std::weak_ptr<NodletController> weak = weak_from_this();
        stage_->reveal(std::move(rig), aspect, [weak, completion] {
            auto self = weak.lock();
            if (self && !self->closed_ && completion) completion(nullptr);
        });
        return;
    }
    stage_->install(std::move(rig), aspect);
    // The figure lands: a nod and a little bounce.
    stage_->physics().addImpulse({1.2f, 0.0f, 3.0f}, 0.5f);
    if (completion) completion(nullptr);
}

void NodletController::saveRecord() {
    // close() deletes the stored record, and a later save would bring it back.
    if (ephemeral || closed_) return;
    NodletStore::save(record_);
}

void NodletController::openIntake(const std::vector<std::string>& prefill) {
    showIntake(prefill, true);
}

void NodletController::openIntakeUnasked() {
    showIntake({}, false);
}

void NodletController::showIntake(const std::vector<std::string>& prefill, bool activate) {
    if (closed_ || phase_ == Phase::generating) return;
    if (!prefill.empty()) intake_->model().add(prefill);
    if (intakeOpen_) return;
    std::weak_ptr<NodletController> weak = weak_from_this();
    intake_->model().onReloadBilling = [weak] {
        if (auto self = weak.lock()) self->refreshBilling();
    };
    intake_->model().onApplyPromo = [weak](const std::string& code) {
        if (auto self = weak.lock()) self->applyPromo(code);
    };
    refreshBilling();
    intakeOpen_ = true;
    caption_->hide();
    liftIfNeeded(true);
    stage_->setGlowTarget(0.35f);
    view_->ensurePlaying();
    intake_->present(frame_, activate);
}

void NodletController::closeIntake() {
    if (!intakeOpen_) return;
    // Who closes an intake unasked is hard to find otherwise; the stack is data, never the format.
    if (std::getenv("NODLET_DEBUG")) Log::info("closeIntake called from:\n" + callStack(14));
    // Cleared before the dismissal, so a nested call to closeIntake() from there ends at the guard
    // above.
    intakeOpen_ = false;
    intake_->model().setNotice(std::nullopt);
    billing_->cancel();
    intake_->dismiss(frame_);
    // During a run the glow stays at the run's level, as in restingGlow(), where generating
    // outranks an open intake.
    if (phase_ != Phase::generating) {
        stage_->setGlowTarget(0.0f);
        view_->ensurePlaying();
    }
}

void NodletController::startGeneration(const std::vector<std::string>& photos) {
    runs_->startGeneration(photos);
}

void NodletController::refreshBilling() {
    billing_->refresh();
}

void NodletController::applyPromo(const std::string& code) {
    billing_->applyPromo(code);
}

void NodletController::demo(const std::string& model) {
    runs_->demo(model);
}

MenuSpec NodletController::contextMenu() {
    // An empty spec makes MenuPopup::exec() return without showing anything.
    if (closed_ || !menuProvider) return MenuSpec{};
    return menuProvider();
}

void NodletController::didSpin(float yaw) {
    // init() hands this yaw back to the stage, so the figure faces the same way when it is next
    // made from its record.
    record_.yaw = yaw;
    saveRecord();
}

void NodletController::tapped() {
    // A tap opens the intake to make a first figure or to try again after an error; a finished
    // figure without an error ignores it.
    if (phase_ == Phase::blank || (phase_ == Phase::personal && lastError_)) openIntake({});
}

float NodletController::restingGlow() const {
    if (phase_ == Phase::generating) return 1.0f;
    return intakeOpen_ ? 0.35f : 0.0f;
}

void NodletController::close() {
    if (closed_) return;
    pollTimer_.reset();
    flingTimer_.reset();
    closeIntake();
    caption_->hide();
    window_->orderOut();
    if (!ephemeral) NodletStore::remove(record_.id);
    // Set after the record is removed and before the runs stop, so whatever stop() sets off finds
    // the figure closed and can't save the record again. closeIntake() has to come earlier, while
    // the figure still counts as open.
    closed_ = true;
    runs_->stop();
}

} // namespace nodlet
