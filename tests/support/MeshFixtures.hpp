#pragma once
// Meshes for render, hit-test and benchmark fixtures: the primitives with a material of the test's
// choosing (header only: it needs the gfx layer, which not every test links).
#include "gfx/Node.hpp"
#include "gfx/Primitives.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace nodlet::MeshFixtures {

/// A square of side 2·half in the z = 0 plane facing +z, texture coordinates (0, 0) at the top left.
inline std::shared_ptr<Geometry> square(float half, std::shared_ptr<Material> material) {
    auto g = Primitives::plane(2.0f * half, 2.0f * half);
    if (material) g->materials = {std::move(material)};
    return g;
}

/// A UV sphere around the origin, `segments` around and segments / 2 bands (about segments² triangles).
inline std::shared_ptr<Geometry> sphere(float radius, int segments, std::shared_ptr<Material> material) {
    auto g = Primitives::sphere(radius, segments);
    if (material) g->materials = {std::move(material)};
    return g;
}

/// A box standing on y = 0, `height` tall, centred on x and z, as a model root holding one mesh node.
inline std::shared_ptr<Node> box(float width, float height, float depth) {
    const float x = width / 2, z = depth / 2;
    const std::vector<float> p = {-x, 0, -z, x, 0, -z, x, height, -z, -x, height, -z,
                                  -x, 0, z,  x, 0, z,  x, height, z,  -x, height, z};
    const std::vector<std::uint32_t> i = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                          3, 6, 2, 3, 7, 6, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
    auto g = std::make_shared<Geometry>();
    g->sources.push_back(GeometrySource::floats(Semantic::vertex, p, 3));
    g->elements.push_back(GeometryElement::triangles(i));
    g->materials.push_back(std::make_shared<Material>());
    auto root = Node::make();
    auto mesh = Node::make();
    mesh->geometry = g;
    root->addChild(mesh);
    return root;
}

} // namespace nodlet::MeshFixtures
