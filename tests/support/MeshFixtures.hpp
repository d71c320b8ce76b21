#pragma once
// Small meshes built in code for render, hit-test and benchmark fixtures (header only: it needs the
// gfx layer, which not every test links).
#include "gfx/Geometry.hpp"

#include <cmath>
#include <memory>

namespace nodlet::MeshFixtures {

/// A square of side 2·half in the z = 0 plane facing +z (counter-clockwise seen from +z), texture
/// coordinates (0, 0) at the top left.
inline std::shared_ptr<Geometry> square(float half, std::shared_ptr<Material> material) {
    auto g = std::make_shared<Geometry>();
    g->sources.push_back(GeometrySource::floats(
        Semantic::vertex, {-half, -half, 0, half, -half, 0, half, half, 0, -half, half, 0}, 3));
    g->sources.push_back(GeometrySource::floats(Semantic::normal, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 3));
    g->sources.push_back(GeometrySource::floats(Semantic::texcoord, {0, 1, 1, 1, 1, 0, 0, 0}, 2));
    g->elements.push_back(GeometryElement::triangles({0, 1, 2, 0, 2, 3}));
    g->materials.push_back(material ? std::move(material) : std::make_shared<Material>());
    return g;
}

/// A UV sphere of `radius` around the origin with 2·rings·segments triangles (minus the pole slivers),
/// outward normals, texture coordinates u around and v down from the north pole.
inline std::shared_ptr<Geometry> sphere(float radius, int rings, int segments,
                                        std::shared_ptr<Material> material) {
    std::vector<float> p, n, t;
    for (int r = 0; r <= rings; ++r) {
        const float v = float(r) / float(rings), theta = v * 3.14159265f;
        for (int s = 0; s <= segments; ++s) {
            const float u = float(s) / float(segments), phi = u * 6.2831853f;
            const float x = std::sin(theta) * std::sin(phi), y = std::cos(theta),
                        z = std::sin(theta) * std::cos(phi);
            p.insert(p.end(), {x * radius, y * radius, z * radius});
            n.insert(n.end(), {x, y, z});
            t.insert(t.end(), {u, v});
        }
    }
    std::vector<std::uint32_t> idx;
    const auto at = [&](int r, int s) { return std::uint32_t(r * (segments + 1) + s); };
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            if (r > 0) idx.insert(idx.end(), {at(r, s), at(r + 1, s), at(r, s + 1)});
            if (r < rings - 1) idx.insert(idx.end(), {at(r, s + 1), at(r + 1, s), at(r + 1, s + 1)});
        }
    auto g = std::make_shared<Geometry>();
    g->sources.push_back(GeometrySource::floats(Semantic::vertex, p, 3));
    g->sources.push_back(GeometrySource::floats(Semantic::normal, n, 3));
    g->sources.push_back(GeometrySource::floats(Semantic::texcoord, t, 2));
    g->elements.push_back(GeometryElement::triangles(idx));
    g->materials.push_back(material ? std::move(material) : std::make_shared<Material>());
    return g;
}

} // namespace nodlet::MeshFixtures
