#pragma once
// A multipass post-process kept as plain data: named colour targets and an ordered list of passes that
// either draw (part of) the scene or run a full-screen GLSL 330 fragment shader over target inputs. The
// renderer executes it; tests read and change it like any other struct.
//
// Reserved target names: "COLOR" is the view's colour (the scene drawing, and what the view shows in
// the end); "DEPTH" its depth. A pass that writes "COLOR" after an earlier pass read it writes the view
// "in place": the renderer keeps the scene drawing in a texture of its own and composes into the view.
//
// Full-screen fragment shaders are whole GLSL 330 fragment shaders. The renderer's vertex stage gives
// them `in vec2 uv;` (0..1, origin at the bottom left of the output, OpenGL's convention; use
// 1 − uv.y for a top-down coordinate) and they write `out vec4 fragColor;` (premultiplied). Each input
// is a `uniform sampler2D` named as in the pass's inputs, sampled linearly with clamp-to-border and a
// zero border (reads outside give (0, 0, 0, 0)); `textureSize` gives its size. Float uniforms of the pass
// are set by name, and `uniform float u_time;` (seconds of the frame) when the shader declares it.
// "COLOR" as an input holds the sRGB-encoded premultiplied scene colour, named targets hold what their
// passes wrote (scene passes write linear premultiplied colour into them).
#include "gfx/Material.hpp"
#include "platform/Error.hpp"

#include <cstdint>
#include <glm/vec4.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nodlet {

/// A technique whose passes name targets that do not exist or whose shaders do not compile.
class TechniqueError : public Error {
  public:
    using Error::Error;
};

struct TechniqueTarget {
    std::string name;
    /// Size relative to the view; each side is floor(view side × scale), at least 1 pixel.
    float scaleFactor = 1.0f;
    // Every target is RGBA16F; no other format is needed yet.
};

enum class PassDraw { scene, quad };

struct TechniquePass {
    std::string name;
    PassDraw draw = PassDraw::quad;

    // Scene passes: a node is drawn when its category meets `includeCategoryMask` and misses
    // `excludeCategoryMask` (the scene's technique-only categories play no part here).
    std::uint32_t includeCategoryMask = 0xFFFFFFFFu;
    std::uint32_t excludeCategoryMask = 0;

    /// Clear the output first; the colour is premultiplied. A scene pass into "COLOR" clears to the
    /// scene's background instead when that is not transparent.
    bool clear = false;
    glm::vec4 clearColor{0.0f, 0.0f, 0.0f, 0.0f};

    /// Quad passes: sampler name in the shader → target name ("COLOR" or a named target).
    std::map<std::string, std::string> inputs;
    /// Target written: "COLOR" or a named target.
    std::string output = "COLOR";
    /// Quad passes: the whole fragment shader (see above).
    std::string fragmentSource;
    std::map<std::string, float> uniforms;
    /// How a quad pass meets what its output already holds; none overwrites it.
    std::optional<BlendMode> blend;

    /// A full-screen pass reading `inputs` (sampler → target) and writing `output`.
    static TechniquePass quad(std::string name, std::map<std::string, std::string> inputs, std::string output,
                              std::string fragmentSource) {
        TechniquePass p;
        p.name = std::move(name);
        p.draw = PassDraw::quad;
        p.inputs = std::move(inputs);
        p.output = std::move(output);
        p.fragmentSource = std::move(fragmentSource);
        return p;
    }
};

struct Technique {
    std::vector<TechniqueTarget> targets;
    /// Run in this order.
    std::vector<TechniquePass> passes;

    const TechniqueTarget* target(const std::string& name) const;
    const TechniquePass* pass(const std::string& name) const;
    TechniquePass* pass(const std::string& name);
    /// Throws TechniqueError naming the first pass that reads or writes a target that is neither
    /// declared nor "COLOR", reads "DEPTH", or is a quad pass without a fragment shader.
    void validate() const;
};

/// Whatever shows a scene and can carry a technique: a figure's view, the offscreen renderer.
class TechniqueHost {
  public:
    virtual ~TechniqueHost() = default;
    virtual std::shared_ptr<const Technique> technique() const = 0;
    /// Null detaches; the next frame draws without it.
    virtual void setTechnique(std::shared_ptr<const Technique> technique) = 0;
};

} // namespace nodlet
