#pragma once
// Our OpenGL 3.3 core renderer (through libepoxy). One Renderer belongs to one GL context: every call
// needs that context current on the calling thread, except where a comment says otherwise. It keeps
// the context's programs (compiled once, cached by lighting model, features and shader-modifier text)
// and the uploads of geometries, textures and lighting environments, which it keys by the data they
// come from, so geometries that share sources (a glow proxy and its mesh) share buffers. Several
// windows share one Renderer by making one context current on each window's surface in turn.
//
// Colour conventions: material, light and background colours are sRGB with straight alpha; textures
// are premultiplied sRGB, top row first; lighting is computed in linear space; the output is
// premultiplied sRGB (a transparent background stays transparent).
#include "gfx/Projection.hpp"
#include "gfx/Scene.hpp"
#include "gfx/Technique.hpp"
#include "platform/Error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodlet {

/// No usable GL context, or a GL failure the renderer cannot work around.
class GraphicsError : public Error {
  public:
    using Error::Error;
};

/// Called by the renderer's owner once per frame before drawing, with the frame's time in seconds.
class SceneRendererDelegate {
  public:
    virtual ~SceneRendererDelegate() = default;
    virtual void updateAtTime(double time) = 0;
};

/// RGBA float pixels, premultiplied, top row first (a technique target read back, or preset contents).
struct FloatImage {
    int width = 0;
    int height = 0;
    std::vector<float> rgba; // 4 × width × height
    const float* pixel(int x, int y) const {
        return rgba.data() + (std::size_t(y) * std::size_t(width) + x) * 4;
    }
};

struct RenderStats {
    int drawCalls = 0;
    long trianglesDrawn = 0;
    int buffersUploaded = 0;   // vertex and index buffers sent to the GPU in this frame
    bool sceneReused = false;  // the technique composed over the scene colour of the frame before
    bool shapesReused = false; // the technique's own targets kept what its scene passes drew before
    long regionPixels = 0;     // the pixels a region limited the frame to; 0 for the whole target
};

/// What a frame drawn with a technique may keep of the one before, as its caller knows it: nothing; the
/// drawing of the technique's scene passes into its own targets (the scene's shapes are where they were,
/// only colours changed); or the scene colour as well (the scene looks as it did).
enum class FrameReuse { nothing, shapes, picture };

class Renderer {
  public:
    /// `makeCurrent` makes this renderer's context current (used only by prepareTechnique, which is
    /// called outside a frame). Throws GraphicsError when the current context is not OpenGL 3.3 core or
    /// newer.
    explicit Renderer(std::function<bool()> makeCurrent = {});
    /// Frees the GL objects; the context must be current (or gone with all its objects).
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    /// Draws `scene` seen from `pointOfView`'s camera into the framebuffer bound for drawing when it is
    /// called (size width × height pixels, viewport from 0, 0), clearing it first to the scene's
    /// background. With a technique, runs its passes instead of the plain drawing; a technique that
    /// fails validation or compilation is logged once and the plain drawing is shown. `time` is the
    /// frame time in seconds from a start near zero; the shaders read it as `u_time`.
    /// `sceneSamples` asks for multisampling of the renderer's own scene colour when the technique
    /// reads "COLOR" (so a caller may hand a single-sampled output and skip resolving the full-screen
    /// passes); the output's own sample count is the floor. With `reuse` at FrameReuse::picture, such
    /// a technique's scene passes into "COLOR" are not drawn again when the renderer's scene colour still
    /// holds this scene's drawing by the same technique at this size (nothing else was drawn into it
    /// since): only the other passes run, over the colour of that earlier frame
    /// (lastFrameStats().sceneReused tells). With `reuse` at FrameReuse::shapes or above, when the
    /// technique's own targets still hold its last frame over this scene, its clearing scene passes into
    /// them are left out, and so are its full-screen passes into them that overwrite or clear, read no
    /// target drawn in this frame, and read neither `u_time` nor a scene's technique uniform
    /// (lastFrameStats().shapesReused tells).
    /// Without a technique, `region` (x, y from the bottom left, width, height, pixels) limits the
    /// drawing and its clearing to those pixels: the target's others keep what they hold.
    void render(const Scene& scene, const Node& pointOfView, int width, int height, double time,
                const Technique* technique = nullptr, int sceneSamples = 0,
                FrameReuse reuse = FrameReuse::nothing,
                const std::optional<std::array<int, 4>>& region = std::nullopt);

    /// Averages the samples of `msTexture` (a GL_TEXTURE_2D_MULTISAMPLE colour texture of `samples`
    /// samples) into the bound draw framebuffer, width × height pixels. What glBlitFramebuffer's resolve
    /// does, through a program of ours that the driver's shader cache keeps from one process to the next.
    void resolveMultisample(unsigned msTexture, int samples, int width, int height);

    /// True when a quad pass of the technique reads the scene colour (the scene is then drawn into the
    /// renderer's own colour target and composed into the output).
    static bool readsSceneColor(const Technique& technique);

    /// Compiles every full-screen program of a technique now, so a failure shows before it is
    /// attached. Returns false with the driver's info log in `log`; nothing is cached on failure, so a
    /// later call compiles again. Makes the context current through `makeCurrent` when one was given.
    bool prepareTechnique(const Technique& technique, std::string* log = nullptr);

    /// Contents left in a technique target by the last frame (empty when it has none).
    FloatImage readTarget(const std::string& name) const;
    /// Contents a target starts the next frame with (a pass that writes it overwrites them); for tests
    /// that feed a technique synthetic inputs. Cleared after that frame.
    void presetTarget(const std::string& name, FloatImage contents);

    /// GLSL programs compiled and linked by this renderer so far.
    int programCompileCount() const { return compileCount_; }
    const RenderStats& lastFrameStats() const { return stats_; }

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    int compileCount_ = 0;
    RenderStats stats_;
    friend struct Impl;
};

} // namespace nodlet
