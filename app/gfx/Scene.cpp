#include "gfx/Scene.hpp"

namespace nodlet {

Scene::Scene() : rootNode(Node::make()) {}

} // namespace nodlet
