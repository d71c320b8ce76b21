/*
 * Keeps a scene tree and answers questions that depend on a node's place in it, such as its world
 * transform, visibility and opacity. Parents own their children through shared pointers, while
 * children point back with a plain pointer, so each change to the tree must update both sides. A
 * local transform is either a stored matrix or built from position, Euler angles and scale.
 */
#include "gfx/Node.hpp"

#include <algorithm>
#include <cmath>
#include <glm/gtc/matrix_transform.hpp>

namespace nodlet {

std::shared_ptr<Node> Node::make(std::string name) {
    std::shared_ptr<Node> node(new Node());
    node->name = std::move(name);
    return node;
}

// The product turns a vector about z first, then y, then x. setOrientation() inverts exactly this
// order, so the two must change together.
glm::quat Node::orientation() const {
    const glm::quat qx = glm::angleAxis(eulerAngles.x, glm::vec3(1.0f, 0.0f, 0.0f));
    const glm::quat qy = glm::angleAxis(eulerAngles.y, glm::vec3(0.0f, 1.0f, 0.0f));
    const glm::quat qz = glm::angleAxis(eulerAngles.z, glm::vec3(0.0f, 0.0f, 1.0f));
    return qx * qy * qz;
}

void Node::setOrientation(const glm::quat& q) {
    // Decompose R = Rx(a) * Ry(b) * Rz(c). With m = mat3(R) (column-major, m[col][row]):
    // m[2][0] = sin(b), m[2][1] = -sin(a)cos(b), m[2][2] = cos(a)cos(b),
    // m[1][0] = -cos(b)sin(c), m[0][0] = cos(b)cos(c).
    const glm::mat3 m = glm::mat3_cast(glm::normalize(q));
    // Rounding can push the sine slightly past 1, where asin would return NaN.
    const float sb = std::clamp(m[2][0], -1.0f, 1.0f);
    const float b = std::asin(sb);
    float a, c;
    if (std::abs(sb) < 0.9999999f) {
        a = std::atan2(-m[2][1], m[2][2]);
        c = std::atan2(-m[1][0], m[0][0]);
    } else {
        // Gimbal lock: fold the roll into the pitch.
        a = std::atan2(m[0][1], m[1][1]);
        // At b = 90° only the sum of the two other angles is determined: a = 30° and c = 20° come
        // back as a = 50° and c = 0.
        c = 0.0f;
    }
    eulerAngles = {a, b, c};
    // A stored matrix would take precedence in transform() and hide the new angles.
    matrix.reset();
}

glm::mat4 Node::transform() const {
    if (matrix) return *matrix;
    // Scale acts first and translation last: with scale 2 and position (1, 0, 0), the point (1, 0,
    // 0) lands on (3, 0, 0).
    glm::mat4 t = glm::translate(glm::mat4(1.0f), position);
    t *= glm::mat4_cast(orientation());
    t = glm::scale(t, scale);
    return t;
}

void Node::runAction(Action action, std::string key, std::function<void()> completion) {
    // A key names at most one run, so a new one replaces the old; runs without a key pile up side
    // by side.
    if (!key.empty()) removeAction(key);
    actionRuns_.push_back(
        std::make_shared<ActionRun>(std::move(action), std::move(key), std::move(completion)));
}

void Node::removeAction(const std::string& key) {
    // Keyless runs all share the empty key, so without this test an empty argument would remove
    // every one of them.
    if (key.empty()) return;
    std::erase_if(actionRuns_, [&](const auto& run) { return run->key() == key; });
}

void Node::removeAllActions() {
    actionRuns_.clear();
}

bool Node::hasAction(const std::string& key) const {
    return std::any_of(actionRuns_.begin(), actionRuns_.end(),
                       [&](const auto& run) { return run->key() == key; });
}

void Node::addChild(const std::shared_ptr<Node>& child) {
    insertChild(child, children_.size());
}

void Node::insertChild(const std::shared_ptr<Node>& child, std::size_t index) {
    if (!child || child.get() == this) return;
    std::shared_ptr<Node> keep = child; // removeFromParent may drop the last other owner
    keep->removeFromParent();
    // The index is clamped after the removal, because moving a child within the same parent
    // shortens the list first. Moving A to index 2 in A, B, C gives B, C, A.
    index = std::min(index, children_.size());
    children_.insert(children_.begin() + std::ptrdiff_t(index), keep);
    keep->parent_ = this;
}

void Node::removeFromParent() {
    if (!parent_) return;
    auto& siblings = parent_->children_;
    auto it =
        std::find_if(siblings.begin(), siblings.end(), [this](const auto& n) { return n.get() == this; });
    // The pointer is cleared before the erase, which may release the last owner and destroy this
    // node; no member is touched afterwards.
    parent_ = nullptr;
    if (it != siblings.end()) siblings.erase(it);
}

void Node::removeAllChildren() {
    // Children may outlive this call through other owners, so their back pointers are cleared
    // first.
    for (auto& child : children_)
        child->parent_ = nullptr;
    children_.clear();
}

glm::mat4 Node::worldTransform() const {
    return transformIn(nullptr);
}

glm::mat4 Node::transformIn(const Node* ancestor) const {
    if (this == ancestor) return glm::mat4(1.0f); // a node in its own space
    glm::mat4 m = transform();
    // Each parent multiplies from the left. An ancestor that is not on the chain is never met, and
    // the result is then the world transform.
    for (const Node* p = parent_; p && p != ancestor; p = p->parent_)
        m = p->transform() * m;
    return m;
}

bool Node::isHiddenInTree() const {
    for (const Node* n = this; n; n = n->parent_)
        if (n->hidden) return true;
    return false;
}

float Node::presentationOpacity() const {
    float o = 1.0f;
    for (const Node* n = this; n; n = n->parent_)
        o *= n->opacity;
    return o;
}

void Node::enumerateHierarchy(const std::function<bool(Node&)>& fn) {
    // Returning false skips this node's subtree but not its siblings.
    if (!fn(*this)) return;
    // Copy: the callback may re-parent children.
    const auto kids = children_;
    for (const auto& child : kids)
        child->enumerateHierarchy(fn);
}

std::shared_ptr<Node> Node::childNamed(const std::string& wanted, bool recursively) {
    // The search is depth first, so a match deep under one child wins over a later sibling; the
    // node itself is not tested.
    for (const auto& child : children_) {
        if (child->name == wanted) return child;
        if (recursively)
            if (auto found = child->childNamed(wanted, true)) return found;
    }
    return nullptr;
}

} // namespace nodlet
