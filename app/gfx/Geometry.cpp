/*
 * Packs vertex and index arrays into shared byte buffers, reads them back, and works out a mesh's
 * bounding box from several component formats. The factories write tightly packed 32-bit layouts
 * that the matching readers accept, and those readers return an empty vector for layouts they do
 * not handle. Buffers are held through shared pointers to const bytes, so copied sources, elements
 * and sibling geometries refer to the same memory.
 */
#include "gfx/Geometry.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace nodlet {

GeometrySource GeometrySource::floats(Semantic semantic, const std::vector<float>& values, int components) {
    GeometrySource s;
    s.semantic = semantic;
    s.componentsPerVector = components;
    s.bytesPerComponent = 4;
    s.floatComponents = true;
    s.dataOffset = 0;
    s.dataStride = components * 4;
    // Whole vectors are counted, so 7 values with 3 components give 2 vectors while the buffer
    // keeps all 28 bytes. Zero components give a count of 0 instead of a division by zero.
    s.vectorCount = components > 0 ? int(values.size() / std::size_t(components)) : 0;
    auto bytes = std::make_shared<Bytes>(values.size() * sizeof(float));
    if (!values.empty()) std::memcpy(bytes->data(), values.data(), bytes->size());
    s.data = std::move(bytes);
    return s;
}

std::vector<float> GeometrySource::packedFloats() const {
    if (!data || !floatComponents || bytesPerComponent != 4 || dataOffset != 0 ||
        dataStride != componentsPerVector * 4)
        return {};
    const std::size_t n = std::size_t(vectorCount) * std::size_t(componentsPerVector);
    // The declared count is checked against the buffer before copying; bytes beyond the last
    // declared vector are ignored.
    if (n * 4 > data->size()) return {};
    std::vector<float> out(n);
    std::memcpy(out.data(), data->data(), n * 4);
    return out;
}

GeometryElement GeometryElement::triangles(const std::vector<std::uint32_t>& indices) {
    GeometryElement e;
    e.primitiveType = PrimitiveType::triangles;
    e.primitiveCount = int(indices.size() / 3);
    e.bytesPerIndex = 4;
    auto bytes = std::make_shared<Bytes>(indices.size() * 4);
    if (!indices.empty()) std::memcpy(bytes->data(), indices.data(), bytes->size());
    e.data = std::move(bytes);
    return e;
}

std::vector<std::uint32_t> GeometryElement::indices32() const {
    if (!data || bytesPerIndex != 4) return {};
    // The length comes from the buffer alone: primitiveCount and primitiveRange do not shorten the
    // result.
    std::vector<std::uint32_t> out(data->size() / 4);
    if (!out.empty()) std::memcpy(out.data(), data->data(), out.size() * 4);
    return out;
}

const GeometrySource* Geometry::source(Semantic semantic) const {
    for (const auto& s : sources)
        if (s.semantic == semantic) return &s;
    return nullptr;
}

namespace {

// A component as the scene framework would report it in a bounding box: floats by value, integers
// unscaled.
bool componentValue(const GeometrySource& s, std::size_t at, float& out) {
    const int b = s.bytesPerComponent;
    // A component running past the buffer's end is refused and out stays unset, so the caller must
    // test the result first.
    if (!s.data || at + std::size_t(b) > s.data->size()) return false;
    const std::uint8_t* p = s.data->data() + at;
    if (s.floatComponents) {
        if (b == 4) {
            std::memcpy(&out, p, 4);
        } else if (b == 8) {
            double d;
            std::memcpy(&d, p, 8);
            out = float(d);
        } else if (b == 2) {
            std::uint16_t h;
            std::memcpy(&h, p, 2);
            // Half floats have 5 exponent and 10 fraction bits. For 0x3E00, e is 15 and m is 512,
            // so (512 + 1024) · 2^-10 gives 1.5; exponent 0 has no implied leading bit.
            const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
            float v = e == 0    ? std::ldexp(float(m), -24)
                      : e == 31 ? (m ? std::numeric_limits<float>::quiet_NaN()
                                     : std::numeric_limits<float>::infinity())
                                : std::ldexp(float(m | 0x400), e - 25);
            out = (h & 0x8000) ? -v : v;
        } else {
            return false;
        }
    } else {
        if (b == 1)
            out = float(*p);
        else if (b == 2) {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            out = float(v);
        } else if (b == 4) {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            out = float(v);
        } else
            return false;
    }
    return true;
}

} // namespace

std::pair<glm::vec3, glm::vec3> Geometry::boundingBox() const {
    if (statedBoundingBox) return *statedBoundingBox;
    const GeometrySource* s = source(Semantic::vertex);
    if (!s || s->vectorCount <= 0) return {glm::vec3(0.0f), glm::vec3(0.0f)};
    // Inverted limits let the first value seen on an axis set both ends.
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    bool any = false;
    const int k = std::min(3, s->componentsPerVector);
    const bool plainFloats = s->floatComponents && s->bytesPerComponent == 4 && s->data;
    for (int j = 0; j < s->vectorCount; ++j) {
        // 64-bit arithmetic keeps a large vector index times the stride from overflowing int.
        const std::int64_t start = std::int64_t(j) * s->dataStride + s->dataOffset;
        if (plainFloats && k > 0 && start >= 0 && start + 4 * k <= std::int64_t(s->data->size())) {
            // The common case, 32-bit floats inside the data, without the per-component decoding.
            float v[3];
            std::memcpy(v, s->data->data() + start, std::size_t(k) * 4);
            for (int m = 0; m < k; ++m) {
                if (std::isnan(v[m])) continue;
                lo[m] = std::min(lo[m], v[m]);
                hi[m] = std::max(hi[m], v[m]);
                any = true;
            }
            continue;
        }
        for (int m = 0; m < k; ++m) {
            float v;
            const std::int64_t at = start + std::int64_t(m) * s->bytesPerComponent;
            // The decode must succeed before v is tested for NaN, since v is uninitialised
            // otherwise. Components are taken singly, so a vector cut off by the buffer's end
            // still contributes those that fit.
            if (at < 0 || !componentValue(*s, std::size_t(at), v) || std::isnan(v)) continue;
            lo[m] = std::min(lo[m], v);
            hi[m] = std::max(hi[m], v);
            any = true;
        }
    }
    if (!any) return {glm::vec3(0.0f), glm::vec3(0.0f)};
    // An axis that got no value still has its inverted limits; with two-component positions, z
    // becomes 0 to 0.
    for (int m = 0; m < 3; ++m)
        if (lo[m] > hi[m]) lo[m] = hi[m] = 0.0f;
    return {lo, hi};
}

std::shared_ptr<Geometry> Geometry::sibling() const {
    auto g = std::make_shared<Geometry>();
    g->sources = sources;
    g->elements = elements;
    g->statedBoundingBox = statedBoundingBox;
    g->materials.reserve(materials.size());
    // A null material becomes a default one rather than being dropped, so list positions still
    // match the original's.
    for (const auto& m : materials)
        g->materials.push_back(m ? m->copy() : std::make_shared<Material>());
    return g;
}

} // namespace nodlet
