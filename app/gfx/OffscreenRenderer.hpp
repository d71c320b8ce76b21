#pragma once
// Headless rendering into an image: EGL on Mesa (the surfaceless platform, else the device platform),
// an OpenGL 3.3 core context with no window and no display, a multisampled framebuffer resolved and
// read back. Every offscreen renderer of the process shares one context and one Renderer, so programs
// compile once per process; snapshots from several threads take turns.
#include "gfx/Renderer.hpp"
#include "gfx/Scene.hpp"
#include "gfx/Technique.hpp"
#include "platform/Image.hpp"

#include <memory>
#include <mutex>

namespace nodlet {

class OffscreenRenderer : public TechniqueHost {
  public:
    /// Throws GraphicsError ("No OpenGL context could be made: …") when EGL gives no GL 3.3 context.
    OffscreenRenderer();
    ~OffscreenRenderer() override;

    std::shared_ptr<Scene> scene;
    std::shared_ptr<Node> pointOfView;
    /// Asked to update before every snapshot; held weakly.
    std::weak_ptr<SceneRendererDelegate> delegate;

    /// Calls the delegate with `time`, draws the scene at width × height pixels with `samples`-fold
    /// multisampling (1 or 4; more is clamped to what the driver offers), resolves and reads it back:
    /// premultiplied sRGB, top row first. Throws GraphicsError when there is no scene or point of view,
    /// the size is not 1…16384, or the framebuffer cannot be made.
    Image snapshot(double time, int width, int height, int samples = 4);
    /// Runs the delegate's update for a frame that is not drawn: for callers that keep only the last of
    /// several frames (nothing of a drawing carries over to the next frame; the delegate's state does).
    void update(double time);

    std::shared_ptr<const Technique> technique() const override;
    void setTechnique(std::shared_ptr<const Technique> technique) override;

    /// The process's shared renderer (the "device" techniques are prepared on), with its context made
    /// current on the calling thread. Throws GraphicsError like the constructor.
    static std::shared_ptr<Renderer> sharedRenderer();
    /// True when a context can be made here (probes once per process).
    static bool available();

  private:
    std::shared_ptr<const Technique> technique_;
    mutable std::mutex techniqueMutex_;
    struct Framebuffer;
    std::unique_ptr<Framebuffer> framebuffer_;
};

} // namespace nodlet
