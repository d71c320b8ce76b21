#pragma once
// Meshes for render, hit-test and benchmark fixtures: the primitives with a material of the test's
// choosing (header only: it needs the gfx layer, which not every test links).
#include "gfx/Primitives.hpp"

#include <memory>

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

} // namespace nodlet::MeshFixtures
