#pragma once
// The figure's view: its pointer handling and render-on-demand state, free of any toolkit so that it is
// tested without a display. The Qt window that shows the figure (DesktopPanel) feeds it its events,
// converted to points with y up from the view's bottom left, and draws the stage while it plays.
// Everything about windows, records and generation goes to the owner through NodletViewHost.
#include "desktop/ScreenGeometry.hpp"
#include "scene/NodletStage.hpp"
#include "shell/MenuSpec.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace nodlet {

/// The owner of a view (the figure controller). Called on the main thread, never with a lock held.
class NodletViewHost {
  public:
    virtual ~NodletViewHost() = default;
    virtual void beginWindowDrag() = 0;
    /// The pointer's whole offset since the press, in screen points (y up).
    virtual void dragWindow(ScreenVector offset) = 0;
    virtual void endWindowDrag(bool moved) = 0;
    /// Image files dropped on the view, in drop order.
    virtual void openIntake(const std::vector<std::string>& prefill) = 0;
    virtual MenuSpec contextMenu() = 0;
    /// Sets the window height to the current height times the factor (the host clamps it).
    virtual void resize(double factor) = 0;
    /// The model yaw (radians) at the end of a spin.
    virtual void didSpin(float yaw) = 0;
    virtual void tapped() = 0;
    /// The glow the figure's state calls for when a drag of files leaves it or drops on it: 0.35 with
    /// the intake open, 1.0 during a generation run, else 0.
    virtual float restingGlow() const = 0;
};

/// One pointer event in the view: `local` in view points (origin bottom left, y up), `screen` the
/// global pointer position in screen points (y up).
struct ViewPointerEvent {
    ScreenPoint local;
    ScreenPoint screen;
    int clickCount = 1; ///< 1 for a single press, 2 for the second press of a double click, 3, …
    bool spinModifier = false; ///< Shift (or Alt) held
};

class NodletView {
  public:
    enum class Part { head, body };

    /// `seed` feeds the view's random kicks (bonk yaw, wobble and hop signs); tests pass a fixed one.
    explicit NodletView(std::shared_ptr<NodletStage> stage, std::uint32_t seed = std::random_device{}());
    NodletView(const NodletView&) = delete;
    NodletView& operator=(const NodletView&) = delete;

    const std::shared_ptr<NodletStage>& stage() const { return stage_; }
    void setHost(std::weak_ptr<NodletViewHost> host) { host_ = std::move(host); }

    /// The view's size in points (the window's logical size); hit tests and bonks project with it.
    void setSize(double width, double height);
    double width() const { return width_; }
    double height() const { return height_; }

    /// Which part of the figure lies under a point in view coordinates; none over transparent parts.
    /// Tested on the unbent mesh: a bent head answers where it stands at rest.
    std::optional<Part> part(ScreenPoint local) const;
    bool isInteracting() const { return isInteracting_; }

    void excitedWobble();
    void shake();
    void hop();

    /// Render on demand: the view draws frames only while it plays. Every change of head or glow sets
    /// it playing; the stage's settled report stops it unless a press is in progress.
    bool isPlaying() const { return playing_; }
    void setPlaying(bool playing);
    void ensurePlaying() { setPlaying(true); }
    /// Told every change of the playing state (the window enrols in the frame pump).
    std::function<void(bool playing)> onPlayingChanged;

    // Left-button events only.
    void mouseDown(const ViewPointerEvent& event);
    void mouseDragged(const ViewPointerEvent& event);
    void mouseUp(const ViewPointerEvent& event);
    /// The menu to pop up for a right press; none when the host is gone.
    std::optional<MenuSpec> rightMouseDown();
    /// `delta` is the vertical scroll: pixels when `precise` (touchpads), else wheel notches.
    void scrollWheel(double delta, bool precise);
    void magnify(double magnification);
    /// File paths being dragged over the view; true when the drag is accepted (some are images).
    bool draggingEntered(const std::vector<std::string>& paths);
    void draggingExited();
    /// True when image files were dropped and handed to the host.
    bool performDrop(const std::vector<std::string>& paths);

  private:
    /// A kick that depends on where the head was clicked (view points, y up).
    void bonk(ScreenPoint at);

    // Implementation state: the press, its start points, whether it moved, the random generator.
    std::shared_ptr<NodletStage> stage_;
    std::weak_ptr<NodletViewHost> host_;
    double width_ = 0;
    double height_ = 0;
    bool playing_ = false;
    bool isInteracting_ = false;
    struct Press;
    std::shared_ptr<Press> press_;
    std::mt19937 random_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace nodlet
