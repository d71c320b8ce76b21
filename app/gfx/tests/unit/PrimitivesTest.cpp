/*
 * Checks the generated shapes by reading their packed vertex data back into plain arrays. One test
 * walks every triangle to see that it has an area and faces the way its normals point; the other
 * measures overall sizes and the rings along a cylinder.
 */
#include "gfx/Primitives.hpp"

#include <cmath>
#include <glm/geometric.hpp>
#include <gtest/gtest.h>
#include <set>

using namespace nodlet;

namespace {

struct Mesh {
    std::vector<glm::vec3> p, n;
    std::vector<std::uint32_t> i;
};

// Takes one normal per position and the indices of the first element only. A missing source or
// element fails here, before a test looks at the mesh.
Mesh read(const Geometry& g) {
    Mesh m;
    const auto p = g.source(Semantic::vertex)->packedFloats();
    const auto n = g.source(Semantic::normal)->packedFloats();
    for (std::size_t k = 0; k + 2 < p.size(); k += 3) {
        m.p.push_back({p[k], p[k + 1], p[k + 2]});
        m.n.push_back({n[k], n[k + 1], n[k + 2]});
    }
    m.i = g.elements.at(0).indices32();
    return m;
}

} // namespace

TEST(Primitives, FacesPointOutwardAndNormalsAreUnit) {
    const std::pair<const char*, std::shared_ptr<Geometry>> cases[] = {
        {"sphere", Primitives::sphere(0.5f, 64)},
        {"capsule", Primitives::capsule(0.1f, 0.5f, 36, 8)},
        {"cylinder", Primitives::cylinder(0.3f, 0.2f, 48, 8)},
        {"plane", Primitives::plane(1.0f, 1.0f)},
    };
    for (const auto& [name, geometry] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(geometry->materials.size(), 1u);
        const Mesh m = read(*geometry);
        ASSERT_FALSE(m.i.empty());
        for (const auto& n : m.n)
            ASSERT_NEAR(glm::length(n), 1.0f, 1e-5f);
        for (std::size_t k = 0; k + 2 < m.i.size(); k += 3) {
            const glm::vec3 a = m.p[m.i[k]], b = m.p[m.i[k + 1]], c = m.p[m.i[k + 2]];
            // The cross product's length is twice the triangle's area, so zero means collapsed
            // corners, as a careless sphere would have at its poles. Its direction follows the
            // winding.
            const glm::vec3 face = glm::cross(b - a, c - a);
            ASSERT_GT(glm::length(face), 0.0f) << "degenerate triangle " << k / 3;
            // Counter-clockwise seen from the side the vertex normals point to.
            ASSERT_GT(glm::dot(face, m.n[m.i[k]] + m.n[m.i[k + 1]] + m.n[m.i[k + 2]]), 0.0f) << k / 3;
        }
    }
}

TEST(Primitives, SizesAndRings) {
    auto extent = [](const Mesh& m) {
        // The box starts inside out, so the first vertex sets both corners.
        glm::vec3 lo(1e9f), hi(-1e9f);
        for (const auto& p : m.p)
            lo = glm::min(lo, p), hi = glm::max(hi, p);
        return std::pair{lo, hi};
    };
    // The height includes both round caps: 0.13 leaves 0.05 of straight wall between two caps of
    // radius 0.04.
    const auto [clo, chi] = extent(read(*Primitives::capsule(0.04f, 0.13f, 36, 8)));
    EXPECT_NEAR(chi.y - clo.y, 0.13f, 1e-6f); // tip to tip
    EXPECT_NEAR(chi.x, 0.04f, 1e-6f);

    // A cylinder's height segments put a ring of vertices at every band edge (the rig's neck search
    // relies on them in the sample figure's neck).
    const Mesh cyl = read(*Primitives::cylinder(0.038f, 0.08f, 48, 8));
    std::set<int> heights;
    // Rounding to whole thousandths lets the set merge vertices of one ring despite float error. A
    // height of 0.08 in 8 bands puts the rings 10 thousandths apart, centred on 0, which makes
    // nine.
    for (const auto& p : cyl.p)
        heights.insert(int(std::lround(p.y * 1000.0f)));
    EXPECT_EQ(heights, (std::set<int>{-40, -30, -20, -10, 0, 10, 20, 30, 40}));
    const auto [ylo, yhi] = extent(cyl);
    EXPECT_NEAR(yhi.y - ylo.y, 0.08f, 1e-6f);
}
