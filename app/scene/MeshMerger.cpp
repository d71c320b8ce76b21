/*
 * Flattens a node tree into one triangle geometry expressed in the root's space. The merge walks
 * the hierarchy and hands each node to a collector, which decodes its vertex data to floats,
 * transforms it, and appends it to shared growing lists. Indices of every supported primitive kind
 * are turned into plain triangles and shifted by the number of vertices gathered before that node.
 * Vertex order is preserved throughout, so the returned position list and the geometry's sources
 * share the same indices.
 */
#include "scene/MeshMerger.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>
#include <limits>

namespace nodlet::MeshMerger {

namespace {

// The merged geometry counts vertices in 32-bit indices and its sources count vectors in an int, so the
// smaller of the two bounds the merged vertex count.
constexpr std::uint64_t maxMergedVertices = std::uint64_t(std::numeric_limits<int>::max());

// Widens a 16-bit half float: 1 sign bit, 5 exponent bits, 10 mantissa bits. Normal values regain
// their implicit leading bit and are scaled by 2^(exponent - 25), so 0x3C00 (exponent 15, mantissa
// 0) gives 1024 * 2^-10 = 1.
float halfToFloat(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    float magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(float(mantissa), -24); // zero or subnormal, exact
    } else if (exponent == 31) {
        magnitude =
            mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else {
        magnitude = std::ldexp(float(mantissa | 0x400), exponent - 25);
    }
    return (h & 0x8000) ? -magnitude : magnitude;
}

// Copies through memcpy because strides and offsets may leave p unaligned for T. The caller must
// have checked that sizeof(T) bytes are available.
template <typename T> T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One component of `width` bytes; false for a kind the decoding table does not list.
bool decodeComponent(const std::uint8_t* p, int width, bool isFloat, float& out) {
    if (isFloat) {
        switch (width) {
        case 2:
            out = halfToFloat(load<std::uint16_t>(p));
            return true;
        case 4:
            out = load<float>(p);
            return true;
        case 8:
            out = float(load<double>(p));
            return true;
        default:
            return false;
        }
    }
    // One- and two-byte integers are normalised to 0..1, so a byte of 255 becomes 1.0, while
    // four-byte integers keep their numeric value.
    switch (width) {
    case 1:
        out = float(*p) / 255.0f;
        return true;
    case 2:
        out = float(load<std::uint16_t>(p)) / 65535.0f;
        return true;
    case 4:
        out = float(load<std::uint32_t>(p));
        return true;
    default:
        return false;
    }
}

// Does no bounds check: i must lie below the number of whole indices in data. Any width other than
// 1 or 2 is read as four bytes, so triangleIndices rejects the other widths before calling this.
inline std::uint32_t indexAt(const Bytes& data, std::size_t i, int width) {
    const std::uint8_t* p = data.data() + i * std::size_t(width);
    switch (width) {
    case 1:
        return *p;
    case 2:
        return load<std::uint16_t>(p);
    default:
        return load<std::uint32_t>(p);
    }
}

// Column-vector products written out, in glm's own summation order ((c0 + c1) + (c2 + c3)), so that
// the compiler inlines them in the per-vertex loops.
inline glm::vec3 transformPoint(const glm::mat4& m, float x, float y, float z) {
    glm::vec3 out;
    for (int r = 0; r < 3; ++r)
        out[r] = (m[0][r] * x + m[1][r] * y) + (m[2][r] * z + m[3][r]);
    return out;
}

// Takes only the 3x3 part, since a direction must not pick up the translation that transformPoint
// adds.
inline glm::vec3 transformVector(const glm::mat3& m, float x, float y, float z) {
    glm::vec3 out;
    for (int r = 0; r < 3; ++r)
        out[r] = (m[0][r] * x + m[1][r] * y) + m[2][r] * z;
    return out;
}

bool finite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Accumulates the merged buffers. After each append, positions and normals hold three floats per
// vertex, texcoords two, and colors four once hasColor is set. Entries of elements and materials
// correspond one to one. Once overflow is set, further nodes are ignored and merge discards
// everything.
struct Collector {
    std::vector<float> positions, normals, texcoords, colors;
    bool hasColor = false;
    std::vector<GeometryElement> elements;
    std::vector<std::shared_ptr<Material>> materials;
    bool overflow = false;

    std::uint64_t vertexCount() const { return positions.size() / 3; }

    void append(Node& node, const Node& root);
};

// Adds one node's vertices and triangles. Each attribute list must grow by exactly v vertices,
// even where the node lacks that attribute, or the attributes of later nodes would no longer line
// up with their positions.
void Collector::append(Node& node, const Node& root) {
    if (overflow || !node.geometry || node.hidden) return;
    const Geometry& geometry = *node.geometry;
    const GeometrySource* vertexSource = geometry.source(Semantic::vertex);
    if (!vertexSource) return;
    const std::vector<float> raw = read(*vertexSource, 3, 0.0f);
    if (raw.size() < 3) return;
    const std::size_t v = raw.size() / 3;
    const std::uint64_t base = vertexCount();
    // Tested before any list grows, so the lists stay consistent. Passing this test also
    // guarantees that the shifted indices below fit in 32 bits.
    if (base + v > maxMergedVertices) {
        overflow = true;
        return;
    }

    const glm::mat4 w = node.transformIn(&root);
    // The fix acts first, in the geometry's own space, and the node's transform then carries the
    // corrected points into the root's space.
    const glm::mat4 m = w * parametricFix(geometry, raw);
    // The inverse transpose keeps normals perpendicular to their surfaces under non-uniform
    // scaling. With a scale of (2, 1, 1), a normal's x is halved rather than doubled, then the
    // vector is renormalised.
    const glm::mat3 n = glm::transpose(glm::inverse(glm::mat3(m)));

    // Written in place into the grown lists: this loop runs once per vertex of every model.
    const std::size_t at = std::size_t(base) * 3;
    positions.resize(at + v * 3);
    bool allFinite = true;
    for (std::size_t k = 0; k < v; ++k) {
        const glm::vec3 p = transformPoint(m, raw[3 * k], raw[3 * k + 1], raw[3 * k + 2]);
        positions[at + 3 * k] = p.x;
        positions[at + 3 * k + 1] = p.y;
        positions[at + 3 * k + 2] = p.z;
        allFinite = allFinite && finite(p);
    }
    // Vertices at infinity (or NaN) are kept in their place, as the vertex order must stay, but no
    // triangle may use them: one such corner would stretch it across the whole view.
    std::vector<bool> usable;
    // Filled only when some position is not finite; the triangle loop checks allFinite first and
    // so never indexes an empty list.
    if (!allFinite) {
        usable.resize(v);
        for (std::size_t k = 0; k < v; ++k)
            usable[k] = std::isfinite(positions[at + 3 * k]) && std::isfinite(positions[at + 3 * k + 1]) &&
                        std::isfinite(positions[at + 3 * k + 2]);
    }

    normals.resize(at + v * 3);
    const GeometrySource* normalSource = geometry.source(Semantic::normal);
    // Normals are used only when there is one per vertex; otherwise each vertex of the node gets
    // straight up (0, 1, 0). The equal count also keeps the in[3 * k + 2] accesses within bounds.
    const bool hasNormals = normalSource && std::size_t(normalSource->vectorCount) == v;
    const std::vector<float> in = hasNormals ? read(*normalSource, 3, 0.0f) : std::vector<float>{};
    for (std::size_t k = 0; k < v; ++k) {
        glm::vec3 t(0.0f, 1.0f, 0.0f);
        if (hasNormals) {
            t = transformVector(n, in[3 * k], in[3 * k + 1], in[3 * k + 2]);
            t = t / std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
            // Every component counts: a transform with infinite entries can leave x finite and y NaN.
            if (!finite(t)) t = glm::vec3(0.0f, 1.0f, 0.0f);
        }
        normals[at + 3 * k] = t.x;
        normals[at + 3 * k + 1] = t.y;
        normals[at + 3 * k + 2] = t.z;
    }

    const GeometrySource* uvSource = geometry.source(Semantic::texcoord);
    if (uvSource && std::size_t(uvSource->vectorCount) == v) {
        const std::vector<float> in = read(*uvSource, 2, 0.0f);
        texcoords.insert(texcoords.end(), in.begin(), in.end());
    } else {
        texcoords.resize(texcoords.size() + v * 2, 0.0f);
    }

    // Colours are kept only once some node has them: the white of the nodes before is filled in then.
    const GeometrySource* colorSource = geometry.source(Semantic::color);
    if (colorSource && std::size_t(colorSource->vectorCount) == v) {
        // Backfills white for the base vertices already merged: with 10 earlier vertices, 40
        // floats of 1.0 precede this node's colours.
        if (!hasColor) colors.assign(std::size_t(base) * 4, 1.0f);
        hasColor = true;
        const std::vector<float> in = read(*colorSource, 4, 1.0f);
        colors.insert(colors.end(), in.begin(), in.end());
    } else if (hasColor) {
        colors.resize(colors.size() + v * 4, 1.0f);
    }

    for (std::size_t i = 0; i < geometry.elements.size(); ++i) {
        const std::vector<std::uint32_t> t = triangleIndices(geometry.elements[i]);
        // A triangle naming a vertex past this node's own would read another node's vertices or run off
        // the end of the merged buffers in the renderer: it is dropped whole.
        std::vector<std::uint32_t> kept;
        kept.reserve(t.size());
        for (std::size_t k = 0; k + 2 < t.size(); k += 3) {
            // Compares against the node's own vertex count, so it must come before base is added
            // and before usable is indexed.
            if (t[k] >= v || t[k + 1] >= v || t[k + 2] >= v) continue;
            if (!allFinite && (!usable[t[k]] || !usable[t[k + 1]] || !usable[t[k + 2]])) continue;
            kept.push_back(std::uint32_t(t[k] + base));
            kept.push_back(std::uint32_t(t[k + 1] + base));
            kept.push_back(std::uint32_t(t[k + 2] + base));
        }
        if (kept.empty()) continue;
        elements.push_back(GeometryElement::triangles(kept));
        std::shared_ptr<Material> material;
        // Materials repeat when there are fewer of them than elements: with two materials,
        // elements 0, 1, 2 take 0, 1, 0. The source element's index i is used, so an element
        // dropped for having no triangles does not shift the materials of those after it.
        if (!geometry.materials.empty()) material = geometry.materials[i % geometry.materials.size()];
        materials.push_back(material ? material : std::make_shared<Material>());
    }
}

} // namespace

// Decodes a source into exactly vectorCount * components floats, whatever the data holds.
// Components that are absent, out of bounds or of an undecodable kind keep the pad value: a
// three-component colour read as four with pad 1 gets alpha 1. Surplus source components are
// ignored. A negative count yields an empty list.
std::vector<float> read(const GeometrySource& source, int components, float pad) {
    const std::int64_t n = std::max(source.vectorCount, 0);
    const std::int64_t c = std::max(components, 0);
    const std::int64_t k = source.componentsPerVector;
    const std::int64_t b = source.bytesPerComponent;
    const std::int64_t size = source.data ? std::int64_t(source.data->size()) : 0;
    const std::uint8_t* data = source.data ? source.data->data() : nullptr;
    // 32-bit floats decode as stored: whole vectors inside the data are copied at once.
    const bool plainFloats = source.floatComponents && b == 4;
    const std::int64_t copied = std::min(c, std::max<std::int64_t>(k, 0));
    std::vector<float> out(std::size_t(n * c), pad);
    float* o = out.data();
    for (std::int64_t j = 0; j < n; ++j, o += c) {
        // Computed in 64 bits so that a large index times the stride does not overflow an int. The
        // result may still be negative or past the end, hence the range checks on both paths.
        const std::int64_t start = j * source.dataStride + source.dataOffset;
        if (plainFloats && start >= 0 && start + copied * 4 <= size) {
            if (copied > 0) std::memcpy(o, data + start, std::size_t(copied) * 4);
            continue;
        }
        // Handles other formats as well as float vectors partly outside the data, checking each
        // component separately so that those inside are still decoded.
        for (std::int64_t m = 0; m < copied && b > 0; ++m) {
            const std::int64_t at = start + m * b;
            float decoded;
            if (at >= 0 && at + b <= size &&
                decodeComponent(data + at, int(b), source.floatComponents, decoded))
                o[m] = decoded;
        }
    }
    return out;
}

// Builds a per-axis scale and offset that maps the range of the raw positions onto the box the
// geometry reports. For raw values 0..1 and a box of -2..2, s is 4 and the offset -2, so 0 maps to
// -2 and 1 to 2. Axes that already agree stay identity.
glm::mat4 parametricFix(const Geometry& geometry, const std::vector<float>& raw) {
    glm::vec3 lo(std::numeric_limits<float>::max());
    glm::vec3 hi(-std::numeric_limits<float>::max());
    for (std::size_t k = 0; k + 2 < raw.size(); k += 3) {
        for (int a = 0; a < 3; ++a) {
            const float x = raw[k + std::size_t(a)];
            // NaN is left out so it cannot disturb the range. If an axis has nothing else, hi
            // stays below lo and the extent test below skips that axis.
            if (std::isnan(x)) continue;
            lo[a] = std::min(lo[a], x);
            hi[a] = std::max(hi[a], x);
        }
    }
    const auto [bmin, bmax] = geometry.boundingBox();

    glm::mat4 fix(1.0f);
    for (int a = 0; a < 3; ++a) {
        const float r = hi[a] - lo[a];
        // Written as a negated comparison so that a NaN extent is skipped too. A flat axis is left
        // alone, which also avoids dividing by a near-zero r.
        if (!(r > 0.000001f)) continue;
        const float e = bmax[a] - bmin[a];
        if (!(e > 0.000001f)) continue;
        const bool scaleDiffers = std::abs(r - e) / e > 0.001f;
        // The tolerance grows with the box but never drops below 0.0001: an extent of 50 allows a
        // shift of 0.005.
        const bool offsetDiffers = std::abs(lo[a] - bmin[a]) > 0.0001f * std::max(e, 1.0f);
        if (!scaleDiffers && !offsetDiffers) continue;
        const float s = e / r;
        fix[a][a] = s;
        fix[3][a] = bmin[a] - s * lo[a];
    }
    return fix;
}

// Expands an element into a flat list of three indices per triangle. Lines, points, missing data
// and unsupported widths give an empty list. Indices are not checked against a vertex count here;
// Collector::append does that.
std::vector<std::uint32_t> triangleIndices(const GeometryElement& element) {
    const int w = element.bytesPerIndex;
    if (w < 1 || !element.data) return {};
    // Widths outside 1, 2 and 4 bytes have no decoding; reading them at all would be a guess.
    if (w != 1 && w != 2 && w != 4) return {};
    const Bytes& data = *element.data;
    // Rounds down, so trailing bytes that do not make up a whole index are ignored.
    const std::size_t count = data.size() / std::size_t(w);

    std::vector<std::uint32_t> out;
    switch (element.primitiveType) {
    case PrimitiveType::triangles: {
        const std::size_t wanted = std::size_t(std::max(element.primitiveCount, 0)) * 3;
        std::size_t begin = 0, end = std::min(count, wanted);
        // The range is counted in triangles: first 2 and length 3 select indices 6 up to 15, if
        // that many exist. A negative first or non-positive length leaves the whole element
        // selected.
        if (element.primitiveRange && element.primitiveRange->first >= 0 &&
            element.primitiveRange->second > 0) {
            // Saturating, so a huge stated range clamps rather than wraps.
            const auto clampTimes3 = [end](std::uint64_t x) {
                return x > end / 3 ? end : std::size_t(x) * 3;
            };
            const std::uint64_t location = std::uint64_t(element.primitiveRange->first);
            const std::uint64_t length = std::uint64_t(element.primitiveRange->second);
            begin = clampTimes3(location);
            end = clampTimes3(location + length);
        }
        end = begin + (end - begin) / 3 * 3; // whole triangles only
        out.resize(end - begin);
        if (w == 4) {
            if (end > begin) std::memcpy(out.data(), data.data() + begin * 4, (end - begin) * 4);
        } else {
            for (std::size_t i = begin; i < end; ++i)
                out[i - begin] = indexAt(data, i, w);
        }
        break;
    }
    case PrimitiveType::triangleStrip: {
        if (count < 3) break;
        for (std::size_t i = 0; i + 2 < count; ++i) {
            const std::uint32_t a = indexAt(data, i, w), b = indexAt(data, i + 1, w),
                                c = indexAt(data, i + 2, w);
            // Strips repeat an index to join separate runs, and the resulting zero-area triangles
            // are skipped. The position i still advances, so the parity that decides winding below
            // is unaffected.
            if (a == b || b == c || a == c) continue;
            // Every second strip triangle runs the opposite way round, so its first two corners
            // are swapped to keep all faces on the same side.
            if (i % 2 == 0)
                out.insert(out.end(), {a, b, c});
            else
                out.insert(out.end(), {b, a, c});
        }
        break;
    }
    // The data starts with one corner count per polygon, followed by all corner indices. Each
    // polygon becomes a fan around its first corner: counts 4, 3 then a b c d e f g give abc, acd
    // and efg.
    case PrimitiveType::polygon: {
        const int p = element.primitiveCount;
        if (p <= 0 || std::size_t(p) >= count) break;
        std::size_t cursor = std::size_t(p);
        for (std::size_t polygon = 0; polygon < std::size_t(p); ++polygon) {
            const std::size_t corners = indexAt(data, polygon, w);
            // The cursor is compared with count first, because count - cursor is unsigned and
            // would wrap if an earlier corner count had pushed the cursor past the end.
            if (corners >= 3 && cursor <= count && corners <= count - cursor) {
                const std::uint32_t first = indexAt(data, cursor, w);
                for (std::size_t k = 0; k + 2 < corners; ++k)
                    out.insert(out.end(),
                               {first, indexAt(data, cursor + k + 1, w), indexAt(data, cursor + k + 2, w)});
            }
            // Advances even when the polygon was skipped, so the next one starts at its own
            // corners.
            cursor += corners;
        }
        break;
    }
    case PrimitiveType::line:
    case PrimitiveType::point:
        break;
    }
    return out;
}

// Returns nothing when the vertex limit is exceeded or when no node contributed a triangle.
// Otherwise the result holds the merged geometry and its positions as vectors, including vertices
// that no triangle uses.
std::optional<Result> merge(Node& root) {
    Collector collector;
    root.enumerateHierarchy([&](Node& node) {
        collector.append(node, root);
        return !collector.overflow;
    });
    if (collector.overflow || collector.positions.empty() || collector.elements.empty()) return std::nullopt;

    auto geometry = std::make_shared<Geometry>();
    geometry->sources.push_back(GeometrySource::floats(Semantic::vertex, collector.positions, 3));
    geometry->sources.push_back(GeometrySource::floats(Semantic::normal, collector.normals, 3));
    geometry->sources.push_back(GeometrySource::floats(Semantic::texcoord, collector.texcoords, 2));
    if (collector.hasColor)
        geometry->sources.push_back(GeometrySource::floats(Semantic::color, collector.colors, 4));
    geometry->elements = std::move(collector.elements);
    geometry->materials = std::move(collector.materials);

    Result result;
    result.geometry = std::move(geometry);
    const std::vector<float>& p = collector.positions;
    result.positions.reserve(p.size() / 3);
    for (std::size_t k = 0; k + 2 < p.size(); k += 3)
        result.positions.emplace_back(p[k], p[k + 1], p[k + 2]);
    return result;
}

} // namespace nodlet::MeshMerger
