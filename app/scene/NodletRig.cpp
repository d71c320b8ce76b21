#include "scene/NodletRig.hpp"

#include "scene/MeshMerger.hpp"
#include "scene/NodletRigShaders.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <limits>
#include <meshoptimizer.h>
#include <string>
#include <unordered_map>

namespace nodlet {

namespace {

std::size_t triangleCount(const std::vector<GeometryElement>& elements) {
    std::size_t n = 0;
    for (const auto& e : elements)
        n += std::size_t(std::max(e.primitiveCount, 0));
    return n;
}

const char* rigErrorText(RigError::Kind kind) {
    switch (kind) {
    case RigError::Kind::noGeometry:
        return "The model doesn't contain any mesh geometry.";
    case RigError::Kind::point:
        return "All of the model's vertices lie in one point, so there is no figure to show.";
    case RigError::Kind::flat:
        return "The model lies flat: it is far wider than it is tall, so it can't stand as a figure.";
    case RigError::Kind::vast:
        return "The model's vertices lie too far apart to measure: some vertex position is damaged.";
    case RigError::Kind::unreadableVertices:
        break;
    }
    return "Couldn't read the model's vertex positions.";
}

// Comparisons written so that a NaN component leaves the bound as it was.
void widen(float v, float& lo, float& hi) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
}

glm::quat turn(glm::vec3 axis, float angle) {
    const float s = std::sin(angle / 2.0f);
    return glm::quat(std::cos(angle / 2.0f), axis.x * s, axis.y * s, axis.z * s);
}

constexpr int sliceCount = 72;

// Beyond this width (or depth) to height, the stage's camera, which frames the whole width, would stand
// so far off that the figure falls past its far plane: an empty picture.
constexpr float maxSpreadToHeight = 10.0f;

bool finite(const glm::vec3& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// The glow proxy only feeds a silhouette that is blurred over some 38 pixels, yet every one of its
// triangles costs as much to rasterise as the figure's own (software GL shades tiny triangles block by
// block). Large meshes get a simplified proxy: vertices merged on a grid of 1.5 % of the mesh's
// size, down to a tenth of the triangles at most. The grid simplifier is ten times as fast as the one
// that keeps the topology (a few milliseconds for the sample figure, which every snapshot builds); the
// holes it may leave inside the silhouette draw nothing, as the outline is only drawn where the figure
// itself does not cover the view.
constexpr std::size_t simplifyAboveTriangles = 20000;
constexpr float proxyTriangleShare = 0.1f;
constexpr float proxyMaxError = 0.015f; // of the mesh's extent

// Element by element, so that each keeps its material (an alpha-masked part still cuts its outline).
// Nothing when the mesh is small. Only vertices that triangles use reach the simplifier, and the merge
// has left no triangle with a corner that is not finite.
std::optional<std::vector<GeometryElement>> simplifiedElements(const Geometry& geometry,
                                                               const std::vector<glm::vec3>& positions) {
    if (triangleCount(geometry.elements) <= simplifyAboveTriangles) return std::nullopt;
    static_assert(sizeof(glm::vec3) == 12);
    std::vector<GeometryElement> out;
    out.reserve(geometry.elements.size());
    std::vector<std::uint32_t> local(positions.size(), ~0u);
    for (const auto& e : geometry.elements) {
        const std::vector<std::uint32_t> indices = e.indices32();
        if (indices.size() < 3 * 1000) {
            out.push_back(e); // small parts: nothing to gain
            continue;
        }
        // The simplifier walks every vertex it is given: each element gets only its own, so that a
        // model of many parts costs no more than one of a single part.
        std::vector<glm::vec3> own;
        std::vector<std::uint32_t> global, remapped(indices.size());
        for (std::size_t i = 0; i < indices.size(); ++i) {
            std::uint32_t& slot = local[indices[i]];
            if (slot == ~0u) {
                slot = std::uint32_t(own.size());
                own.push_back(positions[indices[i]]);
                global.push_back(indices[i]);
            }
            remapped[i] = slot;
        }
        for (std::uint32_t g : global)
            local[g] = ~0u;
        const std::size_t target = std::size_t(float(indices.size()) * proxyTriangleShare) / 3 * 3;
        std::vector<std::uint32_t> simplified(indices.size());
        const std::size_t kept =
            meshopt_simplifySloppy(simplified.data(), remapped.data(), remapped.size(), &own[0].x, own.size(),
                                   sizeof(glm::vec3), target, proxyMaxError, nullptr);
        if (kept == 0 || kept >= indices.size()) {
            out.push_back(e);
            continue;
        }
        simplified.resize(kept);
        for (std::uint32_t& i : simplified)
            i = global[i];
        out.push_back(GeometryElement::triangles(simplified));
    }
    return out;
}

// Detail levels leave elements of fewer triangles as they are.
constexpr std::size_t simplifyElementAbove = 64;

bool usesTexcoords(const Geometry& geometry, std::size_t element) {
    if (geometry.materials.empty()) return false;
    const auto& m = geometry.materials[element % geometry.materials.size()];
    if (!m) return false;
    for (const MaterialProperty* p : {&m->diffuse, &m->metalness, &m->roughness, &m->specular, &m->normal,
                                      &m->emission, &m->ambientOcclusion})
        if (p->texture) return true;
    return false;
}

// Primitives and exported meshes repeat a vertex along seams and at poles (same place, same normal,
// different texture coordinate), which the simplifier takes for open borders and keeps: a sphere stops
// at hundreds of triangles however small it is drawn. Vertices that agree in everything an element's
// drawing reads are given one index, so the simplifier sees the closed surface; texture coordinates
// count only where a texture reads them.
class Welding {
  public:
    Welding(const Geometry& geometry, const std::vector<float>& positions, std::size_t vertices, float scale)
        : positions_(positions), vertices_(vertices), positionStep_(std::max(scale, 1e-30f) / 1048576.0f) {
        if (const GeometrySource* n = geometry.source(Semantic::normal); n && n->componentsPerVector == 3)
            normals_ = n->packedFloats();
        if (const GeometrySource* t = geometry.source(Semantic::texcoord); t && t->componentsPerVector == 2)
            texcoords_ = t->packedFloats();
        if (const GeometrySource* c = geometry.source(Semantic::color); c && c->componentsPerVector >= 3) {
            colors_ = c->packedFloats();
            colorComponents_ = std::size_t(c->componentsPerVector);
        }
    }

    std::vector<std::uint32_t> weld(std::vector<std::uint32_t> indices, bool texcoords) const {
        std::unordered_map<Key, std::uint32_t, KeyHash> first;
        for (std::uint32_t& i : indices) {
            if (i >= vertices_) continue;
            auto [it, added] = first.emplace(key(i, texcoords), i);
            i = it->second;
        }
        return indices;
    }

  private:
    using Key = std::array<std::int64_t, 12>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::size_t h = 1469598103934665603ull;
            for (std::int64_t v : k)
                h = (h ^ std::size_t(v)) * 1099511628211ull;
            return h;
        }
    };
    static std::int64_t step(float v, float size) {
        const double q = std::round(double(v) / double(size));
        // Not finite, or beyond any real coordinate: kept apart by its bits.
        if (!(std::fabs(q) < 9e15)) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            return std::numeric_limits<std::int64_t>::min() + bits;
        }
        return std::int64_t(q);
    }
    Key key(std::uint32_t i, bool texcoords) const {
        Key k{};
        for (std::size_t c = 0; c < 3; ++c)
            k[c] = step(positions_[std::size_t(i) * 3 + c], positionStep_);
        if (std::size_t(i) * 3 + 2 < normals_.size())
            for (std::size_t c = 0; c < 3; ++c)
                k[3 + c] = step(normals_[std::size_t(i) * 3 + c], 1.0f / 4096.0f);
        if (texcoords && std::size_t(i) * 2 + 1 < texcoords_.size())
            for (std::size_t c = 0; c < 2; ++c)
                k[6 + c] = step(texcoords_[std::size_t(i) * 2 + c], 1.0f / 65536.0f);
        if ((std::size_t(i) + 1) * colorComponents_ <= colors_.size() && colorComponents_ > 0)
            for (std::size_t c = 0; c < std::min<std::size_t>(colorComponents_, 4); ++c)
                k[8 + c] = step(colors_[std::size_t(i) * colorComponents_ + c], 1.0f / 4096.0f);
        return k;
    }

    const std::vector<float>& positions_;
    std::size_t vertices_;
    float positionStep_;
    std::vector<float> normals_, texcoords_, colors_;
    std::size_t colorComponents_ = 0;
};

} // namespace

RigError::RigError(Kind kind) : Error(rigErrorText(kind)), kind_(kind) {}

NodletRig::NodletRig(Node& modelRoot, std::optional<float> neckOverride, std::optional<AlphaMask> alphaMask,
                     std::optional<float> photoNeckFraction)
    : root_(Node::make()), alphaMask_(std::move(alphaMask)) {
    auto merged = MeshMerger::merge(modelRoot);
    if (!merged || !merged->geometry) throw RigError(RigError::Kind::noGeometry);
    meshNode_ = Node::make();
    meshNode_->geometry = merged->geometry;
    const std::vector<glm::vec3>& positions = merged->positions;
    if (positions.size() <= 3) throw RigError(RigError::Kind::unreadableVertices);

    // A vertex with an infinite coordinate draws no triangle (the merge drops those) and must not
    // stretch the bounds to infinity, which would leave the framing nothing finite to work with.
    glm::vec3 lo(FLT_MAX), hi(-FLT_MAX);
    bool anyFinite = false;
    for (const glm::vec3& p : positions) {
        if (!finite(p)) continue;
        anyFinite = true;
        for (int m = 0; m < 3; ++m)
            widen(p[m], lo[m], hi[m]);
    }
    if (!anyFinite) throw RigError(RigError::Kind::unreadableVertices);
    // Far beyond any unit of length a model is written in; beyond it the extent and the scale that
    // normalises it lose every digit (or overflow), and the figure shrinks to nothing on the stage.
    constexpr float maxExtent = 1e30f;
    for (int m = 0; m < 3; ++m)
        if (!(hi[m] - lo[m] <= maxExtent)) throw RigError(RigError::Kind::vast);
    const float spread = std::max(hi.x - lo.x, hi.z - lo.z);
    if (!(hi.y - lo.y > 0.0f) && !(spread > 0.0f)) throw RigError(RigError::Kind::point);
    if (!(hi.y - lo.y > 0.0f) || !(spread <= maxSpreadToHeight * (hi.y - lo.y)))
        throw RigError(RigError::Kind::flat);
    minBounds_ = lo;
    maxBounds_ = hi;
    geometry_ = merged->geometry;

    const float h = std::max(0.00001f, hi.y - lo.y);
    normalizedHalfWidth_ = 0.5f * (hi.x - lo.x) / h;
    normalizedHalfDepth_ = 0.5f * (hi.z - lo.z) / h;

    // Detected even when the photo or the user gives the fraction: it also finds the neck's centre.
    const Neck neck = detectNeck(positions, lo, hi);
    neckCenterXZ_ = neck.centerXZ;
    autoNeckFraction_ =
        photoNeckFraction && !std::isnan(*photoNeckFraction) ? *photoNeckFraction : neck.fraction;
    neckFraction_ = neckOverride ? *neckOverride : autoNeckFraction_;

    root_->name = "nodlet";
    root_->scale = glm::vec3(1.0f / h);
    meshNode_->position = {-(lo.x + hi.x) / 2.0f, -lo.y, -(lo.z + hi.z) / 2.0f};
    root_->addChild(meshNode_);

    geometry_->shaderModifiers.geometry = std::string(NodletRigShaders::headModifier());
    geometry_->shaderModifiers.fragment = std::string(NodletRigShaders::rimModifier());

    proxyGeometry_ = geometry_->sibling();
    // The same vertex sources (one buffer for both on the GPU), fewer triangles.
    if (auto elements = simplifiedElements(*geometry_, positions))
        proxyGeometry_->elements = std::move(*elements);
    for (auto& material : proxyGeometry_->materials) {
        material->lightingModel = LightingModel::constant;
        material->blendMode = BlendMode::replace;
    }
    proxyGeometry_->shaderModifiers.geometry = std::string(NodletRigShaders::headModifier());
    proxyGeometry_->shaderModifiers.fragment = std::string(NodletRigShaders::proxyModifier());

    glowProxy_ = Node::make();
    glowProxy_->geometry = proxyGeometry_;
    glowProxy_->position = meshNode_->position;
    glowProxy_->hidden = true;
    root_->addChild(glowProxy_);

    setGlow(0.0f, 0.0f);
    setNeck(neckFraction_);
    apply(NodletPhysics::Pose{});
}

void NodletRig::buildDetailLevels() {
    if (geometry_->detailLevels.empty()) setDetailLevels(detailLevels(*geometry_));
}

std::vector<DetailLevel> NodletRig::detailLevels(const Geometry& geometry) {
    std::vector<DetailLevel> levels;
    if (triangleCount(geometry.elements) <= 10000) return levels;
    const GeometrySource* source = geometry.source(Semantic::vertex);
    if (!source || source->componentsPerVector != 3) return levels;
    const std::vector<float> positions = source->packedFloats();
    const std::size_t vertices = positions.size() / 3;
    if (vertices == 0) return levels;
    const float scale = meshopt_simplifyScale(positions.data(), vertices, 3 * sizeof(float));
    const Welding welding(geometry, positions, vertices, scale);
    std::vector<std::vector<std::uint32_t>> current;
    const auto simplified = [&](std::size_t element, const std::vector<std::uint32_t>& indices) {
        return indices.size() >= 3 * simplifyElementAbove &&
               geometry.elements[element].primitiveRange == std::nullopt;
    };
    for (std::size_t i = 0; i < geometry.elements.size(); ++i) {
        std::vector<std::uint32_t> indices = geometry.elements[i].indices32();
        current.push_back(simplified(i, indices)
                              ? welding.weld(std::move(indices), usesTexcoords(geometry, i))
                              : std::move(indices));
    }
    // Each level starts from the one before it, so the coarse ones cost little.
    for (const float relative : {0.0005f, 0.001f, 0.002f, 0.004f}) {
        DetailLevel level;
        float worst = 0.0f;
        bool fewer = false;
        for (std::size_t i = 0; i < current.size(); ++i) {
            std::vector<std::uint32_t>& indices = current[i];
            if (simplified(i, indices)) {
                std::vector<std::uint32_t> out(indices.size());
                float error = 0.0f;
                const std::size_t kept =
                    meshopt_simplify(out.data(), indices.data(), indices.size(), positions.data(), vertices,
                                     3 * sizeof(float), 0, relative, 0, &error);
                if (kept > 0 && kept < indices.size()) {
                    out.resize(kept);
                    indices = std::move(out);
                    fewer = true;
                }
                worst = std::max(worst, error);
            }
            level.elements.push_back(GeometryElement::triangles(indices));
        }
        if (!fewer) continue;
        // The errors add up from level to level; the simplifier reports each step's own.
        level.error = (levels.empty() ? 0.0f : levels.back().error) + worst * scale;
        levels.push_back(std::move(level));
    }
    return levels;
}

void NodletRig::setDetailLevels(std::vector<DetailLevel> levels) {
    for (const DetailLevel& level : levels)
        if (level.elements.size() != geometry_->elements.size()) return;
    geometry_->detailLevels = std::move(levels);
    // The proxy draws the same silhouette: it may be as coarse where that cannot be seen, but never
    // finer than its own simplified copy.
    proxyGeometry_->detailLevels.clear();
    const std::size_t proxyTriangles = triangleCount(proxyGeometry_->elements);
    for (const DetailLevel& level : geometry_->detailLevels)
        if (triangleCount(level.elements) < proxyTriangles) proxyGeometry_->detailLevels.push_back(level);
}

void NodletRig::setNeck(float fraction) {
    const float wanted = std::isnan(fraction) ? autoNeckFraction_ : fraction;
    const float f = std::min(std::max(wanted, 0.2f), 0.9f);
    neckFraction_ = f;
    const float height = maxBounds_.y - minBounds_.y;
    band_ = 0.035f * height;
    neckY_ = minBounds_.y + f * height;
    pivot_ = {neckCenterXZ_.x, neckY_ - band_, neckCenterXZ_.y};
    for (Geometry* g : {geometry_.get(), proxyGeometry_.get()}) {
        g->setUniform(NodletRigShaders::neckYUniform, neckY_);
        g->setUniform(NodletRigShaders::neckBandUniform, band_);
    }
}

void NodletRig::setGlow(float rim, float edge) {
    geometry_->setUniform(NodletRigShaders::glowUniform, rim);
    proxyGeometry_->setUniform(NodletRigShaders::glowUniform, edge);
}

void NodletRig::apply(const NodletPhysics::Pose& pose) {
    const glm::quat q = turn({0.0f, 1.0f, 0.0f}, pose.angle.y) * turn({1.0f, 0.0f, 0.0f}, pose.angle.x) *
                        turn({0.0f, 0.0f, 1.0f}, pose.angle.z);
    const glm::mat4 r = glm::mat4_cast(q);
    const float height = maxBounds_.y - minBounds_.y;
    const glm::vec3 lifted = pivot_ + glm::vec3(0.0f, height * pose.bounce, 0.0f);
    const glm::mat4 m =
        glm::translate(glm::mat4(1.0f), lifted) * r * glm::translate(glm::mat4(1.0f), -pivot_);
    headMatrix_ = m;
    geometry_->setUniform(NodletRigShaders::headMatrixUniform, m);
    proxyGeometry_->setUniform(NodletRigShaders::headMatrixUniform, m);
}

NodletRig::Neck NodletRig::detectNeck(const std::vector<glm::vec3>& positions, glm::vec3 lo, glm::vec3 hi) {
    const float height = std::max(0.00001f, hi.y - lo.y);
    std::array<glm::vec2, sliceCount> sliceMin, sliceMax;
    sliceMin.fill(glm::vec2(FLT_MAX));
    sliceMax.fill(glm::vec2(-FLT_MAX));

    for (const glm::vec3& p : positions) {
        if (!finite(p)) continue;
        const float s = (p.y - lo.y) / height * float(sliceCount);
        if (std::isnan(s)) continue; // only when the bounds themselves are not finite
        // Clamped before the conversion: truncating then clamping gives the same slice for every
        // in-range value, and no out-of-range float reaches the integer cast.
        const int i = int(std::min(std::max(s, 0.0f), float(sliceCount - 1)));
        widen(p.x, sliceMin[i].x, sliceMax[i].x);
        widen(p.z, sliceMin[i].y, sliceMax[i].y);
    }

    std::array<std::optional<float>, sliceCount> width, smooth;
    for (int i = 0; i < sliceCount; ++i)
        if (!(sliceMin[i].x > sliceMax[i].x))
            width[i] = (sliceMax[i].x - sliceMin[i].x) + (sliceMax[i].y - sliceMin[i].y);
    for (int i = 0; i < sliceCount; ++i) {
        if (!width[i]) continue;
        float sum = 0.0f;
        int count = 0;
        for (int j = std::max(0, i - 1); j <= std::min(sliceCount - 1, i + 1); ++j) {
            if (!width[j]) continue;
            sum += *width[j];
            ++count;
        }
        smooth[i] = sum / float(count);
    }

    const Neck fallback{0.56f, {(lo.x + hi.x) / 2.0f, (lo.z + hi.z) / 2.0f}};
    int best = -1;
    for (int i = 25; i <= 59; ++i)
        if (smooth[i] && (best < 0 || *smooth[i] < *smooth[best])) best = i;
    if (best < 0) return fallback;
    std::optional<float> widestAbove;
    for (int i = best + 1; i < sliceCount; ++i)
        if (smooth[i] && (!widestAbove || *smooth[i] > *widestAbove)) widestAbove = smooth[i];
    if (!widestAbove || !(*widestAbove > 0.0f) || !(*smooth[best] < 0.8f * *widestAbove)) return fallback;
    return Neck{(float(best) + 0.5f) / float(sliceCount),
                {(sliceMin[best].x + sliceMax[best].x) / 2.0f, (sliceMin[best].y + sliceMax[best].y) / 2.0f}};
}

} // namespace nodlet
