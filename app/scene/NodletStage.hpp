#pragma once
// The 3D scene of one figure and its per-frame update. The stage builds the scene once (a turntable
// carrying a holder for the figure, a camera, three directional lights with a painted studio
// environment, a soft contact shadow), installs a rig on demand, framing the camera and setting the
// head's limits for it, and, as the renderer's delegate, runs every frame: it sways the head while a
// figure is being made, steps the head physics, poses the head, eases the glow, shows or hides the glow
// silhouette and tells the main thread when everything has come to rest.
//
// Threads: install, modelYaw, setGlowTarget, attachGlow, setThinking, onSettled and the glow host and
// device belong to the main thread; updateAtTime runs on the thread that renders (the GUI thread for a
// figure's view, the calling thread for a snapshot). Every effect on the technique host and every
// onSettled call is posted to the main queue, never made from the frame itself. glowTarget, glow and
// thinking are atomics because both sides read them; the physics has its own lock. The rig and the
// built technique are written on the main thread and read by the frame, which is safe because figures
// render on the GUI thread (and a snapshot on its calling thread).
#include "gfx/Node.hpp"
#include "gfx/Renderer.hpp"
#include "gfx/Scene.hpp"
#include "gfx/Technique.hpp"
#include "platform/MainQueue.hpp"
#include "scene/NodletPhysics.hpp"
#include "scene/NodletRig.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <glm/vec2.hpp>
#include <memory>
#include <optional>
#include <vector>

namespace nodlet {

class NodletStage : public SceneRendererDelegate, public std::enable_shared_from_this<NodletStage> {
  public:
    /// Category of every node of an installed rig, and of its glow proxy (drawn only by the edge glow).
    static constexpr std::uint32_t rigCategory = 1;
    static constexpr std::uint32_t glowProxyCategory = 2;
    /// Flat figures (cards, reliefs) keep their model yaw within this, radians (10 degrees).
    static constexpr float flatYawLimit = 0.1745329f;

    /// A stage whose posted work goes to `queue` (the process's main queue by default); work posted after
    /// the queue is gone is dropped.
    static std::shared_ptr<NodletStage> make(std::shared_ptr<MainQueue> queue = MainQueue::shared());
    ~NodletStage() override = default;
    NodletStage(const NodletStage&) = delete;
    NodletStage& operator=(const NodletStage&) = delete;

    const std::shared_ptr<Scene>& scene() const { return scene_; }
    const std::shared_ptr<Node>& cameraNode() const { return cameraNode_; }
    /// The head physics; reach it only through its own operations (each takes its lock).
    NodletPhysics& physics() { return physics_; }
    const NodletPhysics& physics() const { return physics_; }
    const std::shared_ptr<NodletRig>& rig() const { return rig_; }
    const std::shared_ptr<Node>& contactShadow() const { return contactShadow_; }

    /// Puts the rig on the stage (replacing the previous one), sets the head limits and rest pose, sizes
    /// the contact shadow and frames the camera for `aspect` (view width / height; figures use 0.78).
    void install(std::shared_ptr<NodletRig> rig, double aspect);

    /// The turn of the whole model about the vertical axis, radians. Setting wraps into [-pi, pi]
    /// (non-finite becomes 0) and keeps a flat figure within +-flatYawLimit.
    float modelYaw() const;
    void setModelYaw(float yaw);

    /// Glow strength the display eases toward; 0 is off. Setting a positive value different from the old
    /// one posts an attach of the edge glow to the main queue.
    float glowTarget() const { return glowTarget_.load(); }
    void setGlowTarget(float target);
    /// The current, eased glow strength.
    float glow() const { return glow_.load(); }

    /// The view or offscreen renderer that carries the edge-glow technique; held weakly.
    void setGlowHost(std::weak_ptr<TechniqueHost> host) { glowHost_ = std::move(host); }
    /// The renderer the technique is prepared on; held weakly. Without one no technique is built.
    void setGlowDevice(std::weak_ptr<Renderer> device) { glowDevice_ = std::move(device); }
    /// Attaches the edge glow now, on the calling thread: builds it on the glow device the first time
    /// (a failed build is tried again next time) and hands it to the host unless the host already has a
    /// technique. Does nothing without a host.
    void attachGlow();
    /// The built edge-glow technique, null until built (or when it could not be).
    std::shared_ptr<const Technique> glowTechnique() const { return glowTechnique_; }

    /// The head sways while a figure is being made; a thinking stage never reports settled.
    bool thinking() const { return thinking_.load(); }
    void setThinking(bool thinking) { thinking_.store(thinking); }

    /// Called on the main queue when the head and the glow have come to rest. The stage checks
    /// isAtRest() again on the main thread just before it calls, so a glow or sway started after the
    /// frame posted it is not cut short.
    std::function<void()> onSettled;
    /// Head settled, not thinking, glow target 0, glow 0 and nothing animating: nothing left to draw.
    bool isAtRest() const;

    /// Shows a new rig with a show: the old figure shrinks away (0.24 s) while the glow rises to 1.9;
    /// then, on the main queue, the rig is installed, the figure pops back with a wobble, sparkles
    /// burst, the head gets a kick and `completion` is called (once the pop has started); the glow
    /// target goes back to 0 0.7 s after the install. A flat figure comes back facing forward. A stage
    /// that is gone by the end of the shrink installs nothing and never calls the completion. Main
    /// thread.
    void reveal(std::shared_ptr<NodletRig> rig, double aspect, std::function<void()> completion = {});
    /// Grows the figure a little and lightens its contact shadow (or back), replacing a lift animation
    /// still running. Main thread.
    void setLifted(bool lifted);
    /// An action or the sparkles are still running: a view keeps drawing until this is false (the
    /// stage never reports settled meanwhile).
    bool isAnimating() const { return scene_->isAnimating(); }
    /// Key of the lift's actions on the holder and the contact shadow.
    static constexpr const char* liftKey = "lift";
    /// Seconds the sparkle emitter stays in the scene.
    static constexpr double sparkleLifetime = 2.5;

    /// What a drawn picture of the stage shows that changes from frame to frame, for a view of `viewport`
    /// pixels at `time`: points of the head and of the figure projected into the view (pixels), the
    /// glow's strength and the clock its colours turn with. Taken after updateAtTime; the render thread.
    struct Picture {
        std::vector<glm::vec2> points;
        float glow = 0.0f;
        double time = 0.0;
        /// The box (least and most corner, view pixels, y up) that holds everything the head's motion
        /// moves, at this pose and at rest.
        std::array<glm::vec2, 2> head{};
        /// The glow proxy is drawn: the outline's silhouette shows the figure.
        bool outlined = false;
    };
    Picture picture(glm::vec2 viewport, double time) const;
    /// Whether a frame showing `now` would differ visibly from the one that showed `drawn`: a point
    /// moved by more than a quarter of a pixel, or a glow colour changed by a visible step (through its
    /// strength, or through its hue and pulse turning with the clock).
    static bool differsVisibly(const Picture& drawn, const Picture& now);
    /// The same for the figure alone (its colours, with the rim the glow lays on it), leaving out the
    /// outline's colours turning with the clock: where only those differ, a view may compose a new
    /// outline over the figure it drew before.
    static bool figureDiffersVisibly(const Picture& drawn, const Picture& now);
    /// The same for the figure's shape alone: a point moved by more than a quarter of a pixel, or the
    /// outline's silhouette came or went. Where only colours differ, a view may keep the silhouette.
    static bool shapeDiffersVisibly(const Picture& drawn, const Picture& now);
    /// Where a frame showing `now` differs from one that showed `drawn` when only the head moved: the
    /// pixels (x, y from the bottom left, width, height) within both head boxes and a margin; none when
    /// anything else may have changed (the body moved, or a glow is on). The rest of the picture may be
    /// kept from the frame before.
    static std::optional<std::array<int, 4>> headRegion(const Picture& drawn, const Picture& now,
                                                        glm::ivec2 viewport);
    /// A quarter of a pixel.
    static constexpr float visibleMotion = 0.25f;
    /// Three levels of an 8-bit channel.
    static constexpr float visibleColourStep = 3.0f / 255.0f;

    /// The per-frame update; `time` in seconds from a start near zero (the view's or the process's
    /// start, or i/30 for snapshots).
    void updateAtTime(double time) override;

  private:
    explicit NodletStage(std::shared_ptr<MainQueue> queue);
    void frameCamera(double aspect);
    void sparkleBurst();
    bool isFlat() const { return rig_ && rig_->alphaMask().has_value(); }

    /// Weak: the queue holds the stage while work for it is pending, so a strong link would be a cycle.
    std::weak_ptr<MainQueue> queue_;
    void post(std::function<void()> work) const;
    std::shared_ptr<Scene> scene_;
    std::shared_ptr<Node> cameraNode_;
    std::shared_ptr<Node> turntable_;
    std::shared_ptr<Node> holder_;
    NodletPhysics physics_;
    std::shared_ptr<Node> contactShadow_;
    std::shared_ptr<NodletRig> rig_;
    std::optional<double> lastTime_;
    std::atomic<float> glowTarget_{0.0f};
    std::weak_ptr<TechniqueHost> glowHost_;
    std::weak_ptr<Renderer> glowDevice_;
    std::shared_ptr<const Technique> glowTechnique_;
    std::atomic<float> glow_{0.0f};
    std::atomic<bool> thinking_{false};
};

} // namespace nodlet
