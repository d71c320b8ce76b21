/*
 * Builds spheres, capsules, cylinders and planes as indexed triangle meshes centred on the origin.
 * The round shapes are described as a list of rings from top to bottom, which lathe() joins into a
 * surface around the y axis; the cylinder adds a disc at each end. A mesh gathers the vertices and
 * indices, then packs them into a geometry with one material. Triangles wind counter-clockwise
 * seen from the side their normals point to.
 */
#include "gfx/Primitives.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace nodlet::Primitives {

namespace {

constexpr float twoPi = 6.28318530718f;

struct Mesh {
    std::vector<float> positions, normals, uvs;
    std::vector<std::uint32_t> indices;

    // Appends to the three arrays together, so that one index addresses the same vertex in each,
    // and returns that index.
    std::uint32_t add(float x, float y, float z, float nx, float ny, float nz, float u, float v) {
        const auto index = std::uint32_t(positions.size() / 3);
        positions.insert(positions.end(), {x, y, z});
        normals.insert(normals.end(), {nx, ny, nz});
        uvs.insert(uvs.end(), {u, v});
        return index;
    }

    std::shared_ptr<Geometry> geometry() const {
        auto g = std::make_shared<Geometry>();
        g->sources.push_back(GeometrySource::floats(Semantic::vertex, positions, 3));
        g->sources.push_back(GeometrySource::floats(Semantic::normal, normals, 3));
        g->sources.push_back(GeometrySource::floats(Semantic::texcoord, uvs, 2));
        g->elements.push_back(GeometryElement::triangles(indices));
        g->materials.push_back(std::make_shared<Material>());
        return g;
    }
};

/// sin(pi) in floats is not quite 0; the poles must be exact rings of radius 0.
float poleSafe(float s) {
    return std::fabs(s) < 1e-6f ? 0.0f : s;
}

/// One ring of a surface of revolution: its radius and height and the profile normal (radial, y).
struct Ring {
    // The normal is stored apart from the radius because the two differ: a cylinder wall has
    // normal (1, 0) at any radius.
    float radius, y, normalRadial, normalY;
};

/// Rings from the top down become a closed band of quads, `radial` segments around (with a seam column
/// so that u runs 0 to 1).
void lathe(Mesh& mesh, const std::vector<Ring>& rings, int radial) {
    // Indices are offset by the vertices already present, so a band can be added to a mesh that is
    // not empty.
    const auto first = std::uint32_t(mesh.positions.size() / 3);
    // Eight segments need nine columns: the last repeats the positions of the first but carries u
    // = 1 instead of 0, so the texture does not run backwards across the seam.
    const auto columns = std::uint32_t(radial + 1);
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const Ring& r = rings[i];
        // v follows the ring's number and not its height, so unevenly spaced rings stretch the
        // texture.
        const float v = rings.size() > 1 ? float(i) / float(rings.size() - 1) : 0.0f;
        for (int j = 0; j <= radial; ++j) {
            const float u = float(j) / float(radial);
            const float s = std::sin(u * twoPi), c = std::cos(u * twoPi);
            mesh.add(r.radius * s, r.y, r.radius * c, r.normalRadial * s, r.normalY, r.normalRadial * c, u,
                     v);
        }
    }
    for (std::uint32_t i = 0; i + 1 < rings.size(); ++i) {
        for (std::uint32_t j = 0; j < std::uint32_t(radial); ++j) {
            // Corners run a (upper), b (below a), c (below d), d (upper, next column). With 8
            // segments, first = 0, i = 1 and j = 2 they are 11, 20, 21 and 12.
            const std::uint32_t a = first + i * columns + j, b = a + columns, c = b + 1, d = a + 1;
            // A ring of radius 0 is a pole: one of the quad's triangles would have no area.
            if (rings[i + 1].radius != 0.0f) mesh.indices.insert(mesh.indices.end(), {a, b, c});
            // This triangle has its edge a–d on the upper ring and the other has b–c on the lower
            // one, so each collapses at a different pole and is left out there.
            if (rings[i].radius != 0.0f) mesh.indices.insert(mesh.indices.end(), {a, c, d});
        }
    }
}

/// Hemisphere rings from the pole to the equator (top) or from the equator to the pole (bottom),
/// centred at height `centreY`.
void hemisphere(std::vector<Ring>& rings, float radius, float centreY, int bands, bool top,
                bool skipEquator) {
    // Both ends are included, giving bands + 1 rings, or one fewer when the equator is skipped.
    for (int k = 0; k <= bands; ++k) {
        if (skipEquator && ((top && k == bands) || (!top && k == 0))) continue;
        // Polar angle from +y: 0 at the top pole, pi/2 at the equator, pi at the bottom pole.
        const float t = top ? float(k) / float(bands) * 0.5f : 0.5f + float(k) / float(bands) * 0.5f;
        const float phi = t * (twoPi * 0.5f);
        const float nr = poleSafe(std::sin(phi)), ny = std::cos(phi);
        rings.push_back({radius * nr, centreY + radius * ny, nr, ny});
    }
}

// The disc has vertices of its own, because its normals point along y; sharing the wall's rim
// would shade the edge as if it were rounded.
void disc(Mesh& mesh, float radius, float y, bool up, int radial) {
    const float ny = up ? 1.0f : -1.0f;
    const std::uint32_t centre = mesh.add(0.0f, y, 0.0f, 0.0f, ny, 0.0f, 0.5f, 0.5f);
    const auto first = std::uint32_t(mesh.positions.size() / 3);
    for (int j = 0; j <= radial; ++j) {
        const float a = float(j) / float(radial) * twoPi;
        const float s = std::sin(a), c = std::cos(a);
        // The texture coordinates put a circle of radius 0.5 around (0.5, 0.5). The factor ny
        // flips v between the faces: the rim point at +z has v = 0 on the upper disc and 1 on the
        // lower.
        mesh.add(radius * s, y, radius * c, 0.0f, ny, 0.0f, 0.5f + 0.5f * s, 0.5f - 0.5f * c * ny);
    }
    for (std::uint32_t j = 0; j < std::uint32_t(radial); ++j) {
        // The rim runs counter-clockwise seen from above, so the lower disc swaps two corners to
        // face down.
        if (up)
            mesh.indices.insert(mesh.indices.end(), {centre, first + j, first + j + 1});
        else
            mesh.indices.insert(mesh.indices.end(), {centre, first + j + 1, first + j});
    }
}

} // namespace

// 24 segments give 24 around and 12 bands from pole to pole; the minimums of 3 and 2 keep the
// shape a closed solid.
std::shared_ptr<Geometry> sphere(float radius, int segments) {
    const int radial = std::max(3, segments);
    const int bands = std::max(2, segments / 2);
    std::vector<Ring> rings;
    for (int k = 0; k <= bands; ++k) {
        const float phi = float(k) / float(bands) * (twoPi * 0.5f);
        const float nr = poleSafe(std::sin(phi)), ny = std::cos(phi);
        rings.push_back({radius * nr, radius * ny, nr, ny});
    }
    Mesh mesh;
    lathe(mesh, rings, radial);
    return mesh.geometry();
}

// `height` includes both caps: height 4 with radius 1 gives a middle from -1 to 1 and poles at 2
// and -2. If the height is less than twice the radius, the middle shrinks to nothing and a sphere
// of capRadius remains, taller than asked.
std::shared_ptr<Geometry> capsule(float capRadius, float height, int radialSegments, int heightSegments,
                                  int capSegments) {
    const int radial = std::max(3, radialSegments);
    const int caps = std::max(1, capSegments);
    const int middleBands = std::max(1, heightSegments);
    const float half = std::max(0.0f, height * 0.5f - capRadius); // half the cylindrical middle
    std::vector<Ring> rings;
    hemisphere(rings, capRadius, half, caps, true, false);
    // The hemispheres supply the rings at both ends of the middle, so only the inner ones are
    // added: none for one band, and y = 1/3 and -1/3 for three bands with half = 1.
    for (int k = 1; k < middleBands; ++k) {
        const float y = half - 2.0f * half * float(k) / float(middleBands);
        rings.push_back({capRadius, y, 1.0f, 0.0f});
    }
    hemisphere(rings, capRadius, -half, caps, false, false);
    Mesh mesh;
    lathe(mesh, rings, radial);
    return mesh.geometry();
}

std::shared_ptr<Geometry> cylinder(float radius, float height, int radialSegments, int heightSegments) {
    const int radial = std::max(3, radialSegments);
    const int bands = std::max(1, heightSegments);
    std::vector<Ring> rings;
    for (int k = 0; k <= bands; ++k) {
        // Rings go from the top down, as lathe() needs for outward-facing triangles: height 2 with
        // two bands gives y = 1, 0 and -1.
        rings.push_back({radius, height * 0.5f - height * float(k) / float(bands), 1.0f, 0.0f});
    }
    Mesh mesh;
    lathe(mesh, rings, radial);
    disc(mesh, radius, height * 0.5f, true, radial);
    disc(mesh, radius, -height * 0.5f, false, radial);
    return mesh.geometry();
}

std::shared_ptr<Geometry> plane(float width, float height) {
    const float x = width * 0.5f, y = height * 0.5f;
    Mesh mesh;
    mesh.add(-x, y, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    mesh.add(-x, -y, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f);
    mesh.add(x, -y, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f);
    mesh.add(x, y, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f);
    // The corners run top left, bottom left, bottom right, top right, and the two triangles share
    // the diagonal from 0 to 2, facing +z.
    mesh.indices = {0, 1, 2, 0, 2, 3};
    return mesh.geometry();
}

} // namespace nodlet::Primitives
