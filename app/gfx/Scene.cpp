/*
 * Moves the scene's clock on and walks the node tree depth first, handing each parent's world
 * matrix down to its children. A node's actions are evaluated before its transform is read, so its
 * particle systems and children follow the pose of the same frame. Removals and completions found
 * on the way wait until the walk is over.
 */
#include "gfx/Scene.hpp"

#include "gfx/ParticleSystem.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace nodlet {

Scene::Scene() : rootNode(Node::make()) {}

void Scene::advance(double time) {
    if (!std::isfinite(time)) return;
    // The clock adds up forward steps only: inputs of 100, 100.5, 90 and 91 leave it at 0, 0.5,
    // 0.5 and 1.5.
    if (lastInput_ && time > *lastInput_) clock_ += time - *lastInput_;
    lastInput_ = time;
    const double now = clock_;

    std::vector<std::shared_ptr<Node>> removals;
    std::vector<std::function<void()>> completions;
    const std::function<void(const std::shared_ptr<Node>&, const glm::mat4&)> visit =
        [&](const std::shared_ptr<Node>& node, const glm::mat4& parent) {
            if (!node->actionRuns_.empty()) {
                const auto runs = node->actionRuns_; // the list may not change while it is walked
                bool remove = false;
                for (const auto& run : runs) {
                    if (!run->evaluate(*node, now, remove)) continue;
                    std::erase(node->actionRuns_, run);
                    if (run->completion) completions.push_back(std::move(run->completion));
                }
                if (remove) removals.push_back(node);
            }
            const glm::mat4 world = parent * node->transform();
            for (const auto& system : node->particleSystems)
                if (system) system->advance(now, world);
            for (const auto& child : node->children())
                visit(child, world);
        };
    visit(rootNode, glm::mat4(1.0f));

    // Detaching waits until no loop over children() is running, and completions follow it, so they
    // see the tree without the removed nodes.
    for (const auto& node : removals)
        node->removeFromParent();
    for (auto& completion : completions)
        completion();
}

// Searches depth first and stops at the first busy node.
bool Scene::isAnimating() const {
    const std::function<bool(const Node&)> busy = [&](const Node& node) {
        if (!node.actionRuns_.empty()) return true;
        for (const auto& system : node.particleSystems)
            if (system && system->isActive()) return true;
        return std::any_of(node.children().begin(), node.children().end(),
                           [&](const auto& child) { return busy(*child); });
    };
    return busy(*rootNode);
}

} // namespace nodlet
