#pragma once
// One figure on the desktop and the hub of everything that belongs to it: its window, its view and
// stage, its caption, its photo intake, its stored record, and its window behaviour (layers, hover lift,
// click-through, look-at-cursor, drag and fling, resizing, position reset, closing).
//
// The controller keeps its window frame itself, as doubles in screen points with y up from the main
// screen's bottom, and pushes every change to its FigureWindow; nothing it computes reads the window's
// geometry back (X rounds to whole pixels, which would stall a slow fling and spoil size comparisons),
// except where the window manager put the window somewhere it was never asked to go: then the real place
// wins.
//
// Ownership: controllers are shared objects made by make(). Every callback stored in a longer-lived
// object (timers, the view's host link, the intake's callbacks, menu actions) holds the controller
// weakly; one-shot work queued for later (a model load) holds it strongly until it has run. After
// close() the controller is inert: it writes nothing to the store, opens no intake, shows no caption,
// and late work (a load finishing, a delayed intake opening) does nothing.
//
// Main thread only, except makeRig.
#include "panels/FigurePlacement.hpp"
#include "panels/IntakePanel.hpp"
#include "scene/NodletRig.hpp"
#include "scene/NodletStage.hpp"
#include "shell/CaptionModel.hpp"
#include "shell/DesktopEnvironment.hpp"
#include "shell/FigureWindow.hpp"
#include "shell/MenuSpec.hpp"
#include "shell/NodletView.hpp"
#include "state/DesktopLayer.hpp"
#include "state/NodletRecord.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodlet {

class Billing;
class GenerationRun;

class NodletController : public NodletViewHost,
                         public FigurePlacement,
                         public std::enable_shared_from_this<NodletController> {
  public:
    enum class Phase { blank, personal, generating };

    /// What a controller is made with besides its record.
    struct Parts {
        std::shared_ptr<DesktopEnvironment> environment;
        FigureWindowFactory makeWindow;
        IntakePanelFactory makeIntake;
        /// Seeds the view's random kicks; tests pass a fixed one.
        std::optional<std::uint32_t> viewSeed;
    };

    /// The figure aspect: window width = 0.78 x height.
    static constexpr double aspect = 0.78;
    /// The hint a lifted blank figure shows while the pointer is on it.
    static constexpr const char* hoverCaption = "Click to make it you";
    static constexpr double minHeight = 140;
    static constexpr double maxHeight = 1100;

    /// Builds the figure's window, view, stage, caption and intake for the record; the figure is not on
    /// screen yet (show(), then load()). The window is `record.height` high (clamped to 140…1100, 360 when
    /// not finite) and 0.78 times as wide, at the record's origin when both x and y are set, finite and
    /// within a million points, and the rectangle overlaps some screen's frame, else at the default
    /// origin. A yaw that is not finite or beyond a million radians reads as 0. Layer and look-at-cursor
    /// come from the preferences.
    static std::shared_ptr<NodletController> make(NodletRecord record, Parts parts);
    ~NodletController() override;
    NodletController(const NodletController&) = delete;
    NodletController& operator=(const NodletController&) = delete;

    /// Builds the rig for a model source with no controller state and no display: the blank figure
    /// (blank asset, else the sample figure) for none, a relief for a folder holding "front.png", a card
    /// for png/jpg/jpeg/heic in any letter case, else the model loader. Safe on any thread; throws what
    /// the builders throw (see RigBuilder).
    static std::shared_ptr<NodletRig> makeRig(const std::optional<std::string>& source,
                                              std::optional<float> neckOverride);

    /// Called when a load ends: no error once the rig is installed (after the reveal when asked for),
    /// else the builder's error, with nothing changed.
    using Completion = std::function<void(std::exception_ptr error)>;
    /// Builds the rig for `source` (none: the blank figure) on a worker thread and installs it on the
    /// main thread: model key, phase (blank or personal), the record's model path (stored unless
    /// ephemeral), then a reveal or an install with a landing kick, then the completion. A closed
    /// controller installs nothing and calls no completion.
    void load(const std::optional<std::string>& source, bool reveal, Completion completion = {});

    /// Fronts the window without activating it and joins the shared tick.
    void show();
    /// Takes the figure off the desktop for good: timers stop, the intake closes, the window hides and
    /// the record is removed from the store (unless ephemeral). Afterwards the controller is inert.
    void close();
    bool closed() const { return closed_; }

    // Window behaviour.
    /// Window level and click-through from the layer and the lift, then fronts the window.
    void applyLayer();
    /// Sets the layer and clears the lift; applyLayer() makes it take effect.
    void setLayer(DesktopLayer layer);
    DesktopLayer layer() const { return layer_; }
    bool lifted() const { return lifted_; }
    bool lookAtCursor() const { return lookAtCursor_; }
    /// Stores the preference; turning it off sends the head back to rest.
    void setLookAtCursor(bool on);
    /// FigurePlacement: layer, no lift, applyLayer(), then look-at-cursor.
    void applyPlacement(DesktopLayer layer, bool lookAtCursor) override;
    /// Height clamped to 140…1100 points, width 0.78 of it, keeping the horizontal centre and the bottom
    /// edge; stored.
    void setHeight(double height);
    /// Moves the window to the default place with a hop; stored.
    void resetPosition();
    /// Stops a running fling where it is (nothing stored).
    void stopFling();
    /// The main screen's bottom edge, where screen points start, moved by `dy` points (another monitor
    /// became the main one, or the main one changed its size) while the window stayed where it stands:
    /// the frame follows, so that it still names the window's place, and is stored.
    void screenOriginMoved(double dy);
    /// The window stands elsewhere than asked (the window manager's doing): the frame takes the real
    /// place and is stored; a fling ends there; a drag goes on and stores at its end.
    void movedElsewhere(ScreenPoint topLeft);
    bool isFlinging() const { return flingTimer_ != nullptr; }
    /// The window frame, screen points with y up.
    const ScreenRect& frame() const { return frame_; }
    /// The default origin for a window of this size: bottom right of the main screen's visible frame,
    /// 60 points from the right and 30 above the bottom.
    static ScreenPoint defaultOrigin(double width, double height, const ScreenInfo& mainScreen);
    /// The window frame a figure built from `record` starts with: the record made placeable first (its
    /// height within the figure's limits, a place or turn that can't be meant dropped), then its stored
    /// place, or the default one where it has none or it overlaps no screen.
    static ScreenRect initialFrame(NodletRecord& record, const DesktopEnvironment& environment);

    // Intake.
    /// Opens the intake beside the figure, prefilled with the image files among `prefill`; while it is
    /// open only adds them; ignored while generating or once closed.
    void openIntake(const std::vector<std::string>& prefill) override;
    /// Opens the intake as the program's own doing (a run asking for another photo, the demo): shown
    /// without taking the keyboard from whatever the user is typing in.
    void openIntakeUnasked();
    /// Closes the intake (nothing when closed); the glow stays while a run is in flight.
    void closeIntake();
    bool intakeOpen() const { return intakeOpen_; }
    IntakePanel& intake() { return *intake_; }

    // Generation and billing.
    /// Starts a generation run from the photos: the own-key pipeline or a paid order (GenerationRun).
    void startGeneration(const std::vector<std::string>& photos);
    /// Refreshes price and availability in the intake (Billing).
    void refreshBilling();
    /// Checks a promo code with the order server (Billing).
    void applyPromo(const std::string& code);
    /// The simulated run of the demo figure ending in `model`.
    void demo(const std::string& model);
    /// The figure's runs (tests set what they use of the world there).
    GenerationRun& runs() { return *runs_; }
    /// A generation run is in flight: the figure must not be removed meanwhile.
    bool isRunInFlight() const { return phase_ == Phase::generating; }

    // State.
    Phase phase() const { return phase_; }
    void setPhase(Phase phase) { phase_ = phase; }
    const std::string& modelKey() const { return modelKey_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    void setLastError(std::optional<std::string> error) { lastError_ = std::move(error); }
    const NodletRecord& record() const { return record_; }
    NodletRecord& record() { return record_; }
    /// Writes the record to the store unless the figure is ephemeral or closed.
    void saveRecord();
    /// Never written to the store (the demo figure); set right after construction.
    bool ephemeral = false;

    /// Builds the context menu; set by the application. Without one the menu is empty.
    std::function<MenuSpec()> menuProvider;
    /// Asks for the settings window on its AI tab; set by the application.
    std::function<void()> onNeedsKey;

    const std::shared_ptr<NodletStage>& stage() const { return stage_; }
    NodletView& view() { return *view_; }
    const NodletView& view() const { return *view_; }
    CaptionModel& caption() { return *caption_; }
    FigureWindow& window() { return *window_; }
    DesktopEnvironment& environment() { return *environment_; }

    // NodletViewHost.
    void beginWindowDrag() override;
    void dragWindow(ScreenVector offset) override;
    void endWindowDrag(bool moved) override;
    MenuSpec contextMenu() override;
    void resize(double factor) override;
    void didSpin(float yaw) override;
    void tapped() override;
    float restingGlow() const override;

    /// One tick with the shared round's pointer and time (what the shared tick calls).
    void tick(ScreenPoint pointer, double now);

  private:
    NodletController(NodletRecord record, Parts parts);
    void init();
    void install(std::shared_ptr<NodletRig> rig, const std::optional<std::string>& source,
                 const std::string& key, bool reveal, const Completion& completion);
    void showIntake(const std::vector<std::string>& prefill, bool activate);
    void liftIfNeeded(bool lift);
    void updateLook(ScreenPoint p);
    void feedInertia(ScreenVector dv);
    void startFling();
    void flingStep();
    void setFrame(const ScreenRect& frame);
    void setClickThrough(bool clickThrough);
    void storeOrigin();
    ScreenInfo windowScreen() const;

    std::shared_ptr<DesktopEnvironment> environment_;
    std::shared_ptr<NodletStage> stage_;
    std::unique_ptr<CaptionModel> caption_;
    std::shared_ptr<NodletView> view_;
    std::unique_ptr<IntakePanel> intake_;
    std::unique_ptr<FigureWindow> window_;
    Parts parts_;

    Phase phase_ = Phase::blank;
    NodletRecord record_;
    std::string modelKey_ = "blank";
    std::optional<std::string> lastError_;
    bool intakeOpen_ = false;
    DesktopLayer layer_ = DesktopLayer::behindIcons;
    bool lookAtCursor_ = true;
    bool closed_ = false;
    bool shown_ = false;

    ScreenRect frame_;
    std::unique_ptr<RepeatingTimer> pollTimer_;
    std::unique_ptr<RepeatingTimer> flingTimer_;
    ScreenPoint dragStartOrigin_;
    struct DragSample {
        ScreenPoint origin;
        double time = 0;
    };
    std::optional<DragSample> lastDragSample_;
    ScreenVector windowVelocity_;
    ScreenPoint lastMouse_;
    bool overFigure_ = false;
    std::optional<double> hoverSince_;
    std::optional<double> awaySince_;
    bool lifted_ = false;

    // Last, so that their threads are stopped and joined before any part they write to goes.
    class RunFigure;
    std::unique_ptr<RunFigure> runFigure_;
    std::unique_ptr<GenerationRun> runs_;
    std::unique_ptr<Billing> billing_;
};

} // namespace nodlet
