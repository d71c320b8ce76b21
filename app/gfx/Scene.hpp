#pragma once
// A scene: the node tree the renderer draws, the colour behind it and the light of its surroundings.
#include "gfx/Material.hpp"
#include "gfx/Node.hpp"

#include <cstdint>
#include <glm/vec4.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace nodlet {

class Scene {
  public:
    Scene();

    /// The top of the tree; its own transform applies to everything below.
    std::shared_ptr<Node> rootNode;
    /// The colour behind the scene, sRGB with straight alpha (not premultiplied); (0, 0, 0, 0) leaves the
    /// output transparent.
    glm::vec4 background{0.0f, 0.0f, 0.0f, 0.0f};
    /// An equirectangular image of the surroundings (top row looking straight up, the middle column
    /// looking along −z) that lights physically based materials; null means no image-based light. The
    /// renderer filters it once per texture object, so replace the texture rather than its image.
    std::shared_ptr<Texture> lightingEnvironment;
    /// Gain of the image-based light, 1 = the image's own brightness.
    float lightingEnvironmentIntensity = 1.0f;
    /// Nodes of these categories are left out of the plain (technique-less) drawing; only a technique
    /// pass that includes one of them draws them.
    std::uint32_t techniqueOnlyCategoryMask = 0;
    /// Float uniforms of a technique's full-screen passes drawn over this scene, by name, set after the
    /// passes' own: the values that change from frame to frame (a glow's strength).
    std::map<std::string, float> techniqueUniforms;

    /// Runs the scene's clock to `time` (seconds, the frame time): evaluates the actions of every node
    /// in the tree, in tree order and per node in the order they were run (a later one applies last),
    /// then simulates the particle systems; after that it takes out the nodes that ran a
    /// remove-from-parent and calls the completions of the actions that ended, in that same order.
    /// Whoever drives the frames calls it once per frame before drawing (a figure's stage does, in its
    /// update). The clock only moves forward: a time before the last one counts as no time passing.
    void advance(double time);
    /// An action or particle system in the tree is running or waiting for its first frame.
    bool isAnimating() const;

  private:
    std::optional<double> lastInput_;
    double clock_ = 0.0;
};

} // namespace nodlet
