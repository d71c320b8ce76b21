/*
 * Finds the nearest triangle a ray hits in a node tree. The public calls turn a view point into a
 * world ray and start a depth-first walk that carries the accumulated transform and the best hit
 * so far. At a node with geometry, the ray is moved into the node's own space and tested against a
 * cached bounding-volume hierarchy, which is built on first use from the raw source and index
 * bytes. The cache is shared by all callers behind a mutex and is keyed by buffer addresses, with
 * weak pointers telling whether those buffers still exist.
 */
#include "gfx/HitTest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <limits>
#include <map>
#include <mutex>

namespace nodlet {

namespace {

/// Reads float vectors of a source whatever its stride; empty when it is not 32-bit float data.
std::vector<float> readFloats(const GeometrySource* s, int components) {
    if (!s || !s->data || !s->floatComponents || s->bytesPerComponent != 4 || s->vectorCount <= 0) return {};
    // A stride of 0 is taken to mean tightly packed vectors.
    const int stride = s->dataStride > 0 ? s->dataStride : s->componentsPerVector * 4;
    // Components the source lacks keep the 0 the output was filled with, so two-component
    // positions read as three get z = 0.
    const int take = std::min(components, s->componentsPerVector);
    std::vector<float> out(std::size_t(s->vectorCount) * std::size_t(components), 0.0f);
    for (int i = 0; i < s->vectorCount; ++i) {
        const std::size_t at = std::size_t(s->dataOffset) + std::size_t(i) * std::size_t(stride);
        // Reading stops at the first vector that would overrun the buffer, and the result is cut
        // to the whole vectors before it. Callers therefore take the vertex count from the
        // result's size, not from vectorCount.
        if (at + std::size_t(take) * 4 > s->data->size()) {
            out.resize(std::size_t(i) * std::size_t(components));
            break;
        }
        std::memcpy(out.data() + std::size_t(i) * std::size_t(components), s->data->data() + at,
                    std::size_t(take) * 4);
    }
    return out;
}

// The element and face numbers are those of the source geometry. They travel with the triangle
// when build() reorders the array, so a hit can still be reported in the mesh's own numbering.
struct Triangle {
    std::array<std::uint32_t, 3> index;
    int element;
    int face;
};

// Nodes are stored parent first, then the whole left subtree, then the right one, which is why
// only the right child needs an index. A count of 0 can mark an inner node because leaves are
// never empty: makeBvh() builds nothing without triangles, and only ranges of more than 4 are
// split.
struct BvhNode {
    glm::vec3 lo, hi;
    int first; // leaf: first triangle; inner: right child (left child is the next node)
    int count; // leaf: triangle count; inner: 0
};

/// Triangles of one geometry in a bounding-volume hierarchy, in the geometry's own space.
struct Bvh {
    std::vector<glm::vec3> positions;
    std::vector<glm::vec2> texcoords;
    std::vector<Triangle> triangles;
    std::vector<BvhNode> nodes;
    std::vector<std::weak_ptr<const Bytes>> sources; // for the cache's expiry

    // Appends the node for triangles [first, first + count) and, when the range is large enough,
    // splits it at the median and recurses. The centroids are permuted in step with the triangles,
    // so index i means the same triangle in both arrays at every level.
    void build(std::vector<glm::vec3>& centroids, int first, int count) {
        BvhNode node{glm::vec3(std::numeric_limits<float>::max()),
                     glm::vec3(-std::numeric_limits<float>::max()), first, count};
        // Centroid bounds are kept apart from the node's box because the split axis is picked by
        // how far the centroids spread, not by how large the triangles are.
        glm::vec3 clo(std::numeric_limits<float>::max()), chi(-std::numeric_limits<float>::max());
        for (int i = first; i < first + count; ++i) {
            for (auto v : triangles[std::size_t(i)].index) {
                node.lo = glm::min(node.lo, positions[v]);
                node.hi = glm::max(node.hi, positions[v]);
            }
            clo = glm::min(clo, centroids[std::size_t(i)]);
            chi = glm::max(chi, centroids[std::size_t(i)]);
        }
        // The node is remembered by index because the recursive calls grow the vector and may move
        // its storage. It is pushed as a leaf and becomes an inner node only once a split goes
        // ahead.
        const std::size_t at = nodes.size();
        nodes.push_back(node);
        if (count <= 4) return;
        const glm::vec3 extent = chi - clo;
        const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : extent.y >= extent.z ? 1 : 2;
        if (extent[axis] <= 0.0f) return; // all centroids coincide: keep as one leaf
        const int half = count / 2;
        // Sort triangles and their centroids together by the split axis around the median.
        std::vector<int> order(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            order[std::size_t(i)] = first + i;
        // Partitioning is enough here: no centroid in the first half lies beyond one in the
        // second, but neither half is sorted. That costs linear time on average instead of a full
        // sort.
        std::nth_element(order.begin(), order.begin() + half, order.end(), [&](int a, int b) {
            return centroids[std::size_t(a)][axis] < centroids[std::size_t(b)][axis];
        });
        // The permutation goes through temporaries, since writing in place would overwrite entries
        // still to be read.
        std::vector<Triangle> t(static_cast<std::size_t>(count));
        std::vector<glm::vec3> c(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            t[std::size_t(i)] = triangles[std::size_t(order[std::size_t(i)])];
            c[std::size_t(i)] = centroids[std::size_t(order[std::size_t(i)])];
        }
        std::copy(t.begin(), t.end(), triangles.begin() + first);
        std::copy(c.begin(), c.end(), centroids.begin() + first);
        nodes[at].count = 0;
        build(centroids, first, half);
        // Once the left subtree is complete, the next free slot is where the right child will go.
        // With 10 triangles the root is node 0, the left half of 5 becomes node 1 with leaves 2
        // and 3, and so the root's first is 4.
        nodes[at].first = int(nodes.size());
        build(centroids, first + half, count - half);
    }

    // Narrows the ray interval [0, tMax] by the box's extent on each axis and fails once it is
    // empty. Passing the closest hit so far as tMax skips boxes that lie wholly beyond it. With o
    // = 0, inv = 2 and a slab from 2 to 4, the interval becomes 4 to 8.
    static bool slab(const BvhNode& n, glm::vec3 o, glm::vec3 inv, float tMax) {
        float t0 = 0.0f, t1 = tMax;
        for (int a = 0; a < 3; ++a) {
            float tn = (n.lo[a] - o[a]) * inv[a], tf = (n.hi[a] - o[a]) * inv[a];
            // A negative direction component meets the high plane first, so the two are put in
            // order.
            if (tn > tf) std::swap(tn, tf);
            t0 = std::max(t0, tn);
            t1 = std::min(t1, tf);
            if (t0 > t1) return false;
        }
        return true;
    }

    // A triangle of -1 means no hit. The weights u and v belong to the triangle's second and third
    // corners, leaving 1 - u - v for the first.
    struct Hit {
        float t = std::numeric_limits<float>::max();
        int triangle = -1;
        float u = 0.0f, v = 0.0f;
    };

    /// Closest hit with t > 0 along o + t·d; triangles of elements whose `culled` entry is set are hit
    /// only from their front side (counter-clockwise; clockwise when `front` is −1).
    Hit intersect(glm::vec3 o, glm::vec3 d, const std::vector<char>& culled, float front) const {
        Hit best;
        if (nodes.empty()) return best;
        // A zero direction component gives an infinite inverse, so an origin strictly between the
        // two planes leaves that axis unbounded, while one outside both empties the interval.
        const glm::vec3 inv(1.0f / d.x, 1.0f / d.y, 1.0f / d.z);
        int stack[64];
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const BvhNode& n = nodes[std::size_t(stack[--top])];
            if (!slab(n, o, inv, best.t)) continue;
            if (n.count == 0) {
                const int self = int(&n - nodes.data());
                // The walk leaves at most one waiting sibling per level, and halving keeps the
                // levels near log2 of the triangle count: a million triangles need about 18, well
                // within the 64 entries.
                if (top + 2 > 64) continue;
                // The right child goes on first so that the left one is popped next.
                stack[top++] = n.first;
                stack[top++] = self + 1;
                continue;
            }
            for (int i = n.first; i < n.first + n.count; ++i) {
                const Triangle& tri = triangles[std::size_t(i)];
                const glm::vec3 a = positions[tri.index[0]], b = positions[tri.index[1]],
                                c = positions[tri.index[2]];
                const glm::vec3 e1 = b - a, e2 = c - a;
                const glm::vec3 p = glm::cross(d, e2);
                // This is the Möller–Trumbore test. The determinant is positive when the ray meets
                // the counter-clockwise side and near zero when it runs parallel to the triangle
                // or the triangle has no area.
                const float det = glm::dot(e1, p);
                const bool cull =
                    std::size_t(tri.element) < culled.size() && culled[std::size_t(tri.element)];
                if (cull ? det * front <= 1e-12f : std::abs(det) <= 1e-12f) continue;
                const float invDet = 1.0f / det;
                const glm::vec3 s = o - a;
                const float u = glm::dot(s, p) * invDet;
                // A little slack on the barycentric bounds so a ray along a shared edge hits one side.
                constexpr float slack = 1e-5f;
                if (u < -slack || u > 1.0f + slack) continue;
                const glm::vec3 q = glm::cross(s, e1);
                const float v = glm::dot(d, q) * invDet;
                if (v < -slack || u + v > 1.0f + slack) continue;
                const float t = glm::dot(e2, q) * invDet;
                // Hits at or behind the origin are dropped, and of two equal distances the one
                // found first stays.
                if (t <= 0.0f || t >= best.t) continue;
                best = {t, i, u, v};
            }
        }
        return best;
    }
};

std::shared_ptr<const Bvh> makeBvh(const Geometry& g) {
    auto bvh = std::make_shared<Bvh>();
    const GeometrySource* ps = g.source(Semantic::vertex);
    const std::vector<float> p = readFloats(ps, 3);
    const std::size_t vertices = p.size() / 3;
    bvh->positions.resize(vertices);
    for (std::size_t i = 0; i < vertices; ++i)
        bvh->positions[i] = {p[i * 3], p[i * 3 + 1], p[i * 3 + 2]};
    const GeometrySource* ts = g.source(Semantic::texcoord);
    const std::vector<float> t = readFloats(ts, 2);
    // Texture coordinates are kept only when there is one for every vertex; otherwise the array
    // stays empty, which visit() checks before interpolating.
    if (t.size() / 2 >= vertices) {
        bvh->texcoords.resize(vertices);
        for (std::size_t i = 0; i < vertices; ++i)
            bvh->texcoords[i] = {t[i * 2], t[i * 2 + 1]};
    }
    if (ps) bvh->sources.push_back(ps->data);
    if (ts) bvh->sources.push_back(ts->data);
    for (std::size_t e = 0; e < g.elements.size(); ++e) {
        const GeometryElement& el = g.elements[e];
        bvh->sources.push_back(el.data);
        if (el.primitiveType != PrimitiveType::triangles || !el.data) continue;
        const std::size_t width = std::size_t(el.bytesPerIndex);
        if (width != 1 && width != 2 && width != 4) continue;
        std::size_t count = el.data->size() / width / 3;
        // A positive primitiveCount can lower the number of triangles the buffer holds but never
        // raise it.
        if (el.primitiveCount > 0) count = std::min(count, std::size_t(el.primitiveCount));
        std::size_t first = 0;
        if (el.primitiveRange) {
            // The range is clamped to the available triangles: with 10 of them, a range of (8, 5)
            // yields first 8 and count 2.
            first = std::size_t(std::clamp<long>(el.primitiveRange->first, 0, long(count)));
            count = std::size_t(std::clamp<long>(el.primitiveRange->second, 0, long(count - first)));
        }
        const std::uint8_t* data = el.data->data();
        auto index = [&](std::size_t k) -> std::uint32_t {
            std::uint32_t v = 0;
            if (width == 4)
                std::memcpy(&v, data + k * 4, 4);
            else if (width == 2) {
                std::uint16_t s;
                std::memcpy(&s, data + k * 2, 2);
                v = s;
            } else
                v = data[k];
            return v;
        };
        for (std::size_t f = first; f < first + count; ++f) {
            Triangle tri{{index(f * 3), index(f * 3 + 1), index(f * 3 + 2)}, int(e), int(f)};
            // Dropping triangles with out-of-range indices here is what lets build() and
            // intersect() index positions without checks. The face number still counts the dropped
            // ones.
            if (tri.index[0] >= vertices || tri.index[1] >= vertices || tri.index[2] >= vertices) continue;
            bvh->triangles.push_back(tri);
        }
    }
    std::vector<glm::vec3> centroids(bvh->triangles.size());
    for (std::size_t i = 0; i < centroids.size(); ++i) {
        const auto& ix = bvh->triangles[i].index;
        centroids[i] = (bvh->positions[ix[0]] + bvh->positions[ix[1]] + bvh->positions[ix[2]]) / 3.0f;
    }
    if (!bvh->triangles.empty()) bvh->build(centroids, 0, int(bvh->triangles.size()));
    return bvh;
}

/// One hierarchy per set of sources and elements, so a glow proxy and its mesh share theirs.
std::shared_ptr<const Bvh> bvhFor(const Geometry& g) {
    static std::mutex mutex;
    static std::map<std::vector<const void*>, std::shared_ptr<const Bvh>> cache;
    // Addresses alone could match a new buffer allocated where a freed one used to be, so a found
    // entry is used only while all its weak pointers are alive. Being weak, they do not keep mesh
    // data in memory.
    std::vector<const void*> key;
    const GeometrySource* ps = g.source(Semantic::vertex);
    const GeometrySource* ts = g.source(Semantic::texcoord);
    key.push_back(ps ? ps->data.get() : nullptr);
    key.push_back(ts ? ts->data.get() : nullptr);
    for (const auto& e : g.elements)
        key.push_back(e.data.get());
    // The lock is held through the build as well, so threads asking for the same geometry do not
    // build it twice.
    std::lock_guard lock(mutex);
    auto it = cache.find(key);
    if (it != cache.end()) {
        bool alive = true;
        for (const auto& w : it->second->sources)
            alive = alive && !w.expired();
        if (alive) return it->second;
    }
    // Each miss also sweeps out entries whose buffers are gone. A caller still using such a
    // hierarchy is unaffected, as it holds its own shared pointer.
    for (auto c = cache.begin(); c != cache.end();) {
        bool expired = false;
        for (const auto& w : c->second->sources)
            expired = expired || w.expired();
        c = expired ? cache.erase(c) : std::next(c);
    }
    auto bvh = makeBvh(g);
    cache[key] = bvh;
    return bvh;
}

void visit(const std::shared_ptr<Node>& node, const glm::mat4& parent, const Ray& ray,
           std::optional<HitTestResult>& best) {
    if (!node || node->hidden) return;
    const glm::mat4 world = parent * node->transform();
    if (node->geometry && !node->geometry->elements.empty()) {
        const Geometry& g = *node->geometry;
        const auto bvh = bvhFor(g);
        const float det = glm::determinant(glm::mat3(world));
        // A zero determinant has no inverse, so this must be settled before toLocal is computed.
        if (!std::isfinite(det) || det == 0.0f) {
            for (const auto& child : node->children())
                visit(child, world, ray, best);
            return; // a node scaled to nothing cannot be hit
        }
        const glm::mat4 toLocal = glm::inverse(world);
        const glm::vec3 o = glm::vec3(toLocal * glm::vec4(ray.origin, 1.0f));
        // The direction is not normalised after the transform, so t means the same in local and
        // world space. Hits from nodes with different scales can then be compared directly.
        const glm::vec3 d = glm::vec3(toLocal * glm::vec4(ray.direction, 0.0f));
        std::vector<char> culled(g.elements.size(), 1);
        for (std::size_t e = 0; e < culled.size() && !g.materials.empty(); ++e) {
            // Materials repeat when there are fewer than elements: with 2 materials, element 4
            // uses material 0. A missing or null material counts as single-sided.
            const auto& m = g.materials[e % g.materials.size()];
            culled[e] = m && m->doubleSided ? 0 : 1;
        }
        // A mirroring transform turns the drawn front faces into local back faces, as GL's culling sees it.
        const float front = det < 0.0f ? -1.0f : 1.0f;
        const Bvh::Hit hit = bvh->intersect(o, d, culled, front);
        if (hit.triangle >= 0 && (!best || hit.t < best->distance)) {
            const Triangle& tri = bvh->triangles[std::size_t(hit.triangle)];
            HitTestResult r;
            r.node = node;
            r.localCoordinates = o + d * hit.t;
            r.worldCoordinates = glm::vec3(world * glm::vec4(r.localCoordinates, 1.0f));
            const glm::vec3 a = bvh->positions[tri.index[0]], b = bvh->positions[tri.index[1]],
                            c = bvh->positions[tri.index[2]];
            // The normal follows the winding, not the ray, so on a double-sided material it may
            // point away from the viewer.
            r.localNormal = glm::normalize(glm::cross(b - a, c - a));
            if (!bvh->texcoords.empty()) {
                const float w = 1.0f - hit.u - hit.v;
                r.textureCoordinates = bvh->texcoords[tri.index[0]] * w +
                                       bvh->texcoords[tri.index[1]] * hit.u +
                                       bvh->texcoords[tri.index[2]] * hit.v;
            }
            r.geometryIndex = tri.element;
            r.faceIndex = tri.face;
            r.distance = hit.t;
            best = r;
        }
    }
    for (const auto& child : node->children())
        visit(child, world, ray, best);
}

} // namespace

namespace HitTest {

std::optional<HitTestResult> closest(const Ray& ray, const std::shared_ptr<Node>& root) {
    std::optional<HitTestResult> best;
    if (!root) return best;
    // visit() applies the root's own transform, so the walk starts from the parent's world
    // transform. Hidden flags above the root are not looked at.
    const glm::mat4 parent = root->parent() ? root->parent()->worldTransform() : glm::mat4(1.0f);
    visit(root, parent, ray, best);
    return best;
}

std::optional<HitTestResult> closest(const Node& pointOfView, glm::vec2 viewPoint, glm::vec2 viewSize,
                                     const std::shared_ptr<Node>& root) {
    return closest(Projection::of(pointOfView, viewSize).rayThrough(viewPoint), root);
}

} // namespace HitTest

} // namespace nodlet
