#pragma once
// A scene-graph node: a local transform, optional content (geometry, camera, light) and ordered
// children. Matrices act on column vectors; angles are radians.
#include "gfx/Action.hpp"
#include "gfx/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodlet {

struct Camera {
    float fieldOfView = 60.0f; // vertical, degrees
    float zNear = 0.01f;
    float zFar = 100.0f;
};

enum class LightType { directional, ambient, omni };

struct Light {
    LightType type = LightType::directional;
    glm::vec3 color{1.0f, 1.0f, 1.0f};
    /// Lumens as the scene framework counts them: 1000 is a factor of 1.
    float intensity = 1000.0f;
    std::uint32_t categoryBitMask = 0xFFFFFFFFu;
};

class ParticleSystem;

class Node : public std::enable_shared_from_this<Node> {
  public:
    static std::shared_ptr<Node> make(std::string name = {});

    std::string name;
    glm::vec3 position{0.0f};
    /// Pitch (x), yaw (y), roll (z): roll is applied first, then yaw, then pitch, R = Rx * Ry * Rz.
    glm::vec3 eulerAngles{0.0f};
    glm::vec3 scale{1.0f};
    /// When set, the whole local transform (a model file's matrix); position, angles and scale are ignored.
    std::optional<glm::mat4> matrix;

    bool hidden = false;
    float opacity = 1.0f;
    std::uint32_t categoryBitMask = 1;
    int renderingOrder = 0;

    std::shared_ptr<Geometry> geometry;
    std::shared_ptr<Camera> camera;
    std::shared_ptr<Light> light;
    /// Particle systems emitting from this node (gfx/ParticleSystem.hpp), simulated by Scene::advance
    /// and drawn by the renderer while the node is in the scene.
    std::vector<std::shared_ptr<ParticleSystem>> particleSystems;

    /// Runs `action` on this node, starting with the scene's next frame (Scene::advance). A non-empty
    /// key first removes the action running under the same key. `completion` is called after the
    /// frame in which the action ends, never for an action that was removed or replaced.
    void runAction(Action action, std::string key = {}, std::function<void()> completion = {});
    /// Stops the action running under `key` where it is (no completion).
    void removeAction(const std::string& key);
    void removeAllActions();
    bool hasActions() const { return !actionRuns_.empty(); }
    bool hasAction(const std::string& key) const;

    /// Local transform T * R * S (or `matrix`).
    glm::mat4 transform() const;
    /// Sets position, eulerAngles and scale from a rotation quaternion.
    void setOrientation(const glm::quat& q);
    glm::quat orientation() const;

    const std::vector<std::shared_ptr<Node>>& children() const { return children_; }
    Node* parent() const { return parent_; }
    /// Appends child, detaching it from any former parent first.
    void addChild(const std::shared_ptr<Node>& child);
    void insertChild(const std::shared_ptr<Node>& child, std::size_t index);
    void removeFromParent();
    void removeAllChildren();

    /// Product of the local transforms from the top of the tree down to this node, this one included.
    glm::mat4 worldTransform() const;
    /// This node's transform expressed in `ancestor`'s space (ancestor's own transform excluded); null
    /// ancestor means the top of the tree; the ancestor itself gets the identity.
    glm::mat4 transformIn(const Node* ancestor) const;
    /// Hidden by its own flag or any ancestor's.
    bool isHiddenInTree() const;
    /// Opacity multiplied down the tree.
    float presentationOpacity() const;

    /// Pre-order walk of this node and its descendants; return false from fn to skip a node's children.
    void enumerateHierarchy(const std::function<bool(Node&)>& fn);
    /// First node in pre-order whose name matches, or null.
    std::shared_ptr<Node> childNamed(const std::string& name, bool recursively = true);

  private:
    Node() = default;
    friend class Scene; // evaluates the runs every frame
    std::vector<std::shared_ptr<ActionRun>> actionRuns_;
    std::vector<std::shared_ptr<Node>> children_;
    Node* parent_ = nullptr;
};

} // namespace nodlet
