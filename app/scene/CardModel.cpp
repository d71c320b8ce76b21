/*
 * Builds a flat grid of vertices and packs its positions, normals, texture coordinates, triangle
 * indices and one material into a geometry. The failure half turns a failure kind into the message
 * its exception carries.
 */
#include "scene/CardModel.hpp"

namespace nodlet::CardModel {

namespace {
// The unreadable case breaks out to the final return, so a value outside the enumeration also gets
// a message.
const char* failureText(Failure::Kind kind) {
    switch (kind) {
    case Failure::Kind::unreadable:
        break;
    case Failure::Kind::empty:
        return "The image is fully transparent.";
    }
    return "Couldn't read that image.";
}

// 13 columns make 12 cells and 121 rows make 120, so the divisors in grid must stay one below
// these counts for u and v to end at exactly 1.
constexpr int columns = 13, rows = 121;
} // namespace

Failure::Failure(Kind kind) : Error(failureText(kind)), kind_(kind) {}

std::shared_ptr<Geometry> grid(float aspect, const Image& image) {
    std::vector<float> positions, normals, uvs;
    positions.reserve(columns * rows * 3);
    normals.reserve(columns * rows * 3);
    uvs.reserve(columns * rows * 2);
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i) {
            const float u = float(i) / 12.0f;
            const float v = float(j) / 120.0f;
            positions.insert(positions.end(), {(u - 0.5f) * aspect, v, 0.0f});
            normals.insert(normals.end(), {0.0f, 0.0f, 1.0f});
            // Rows are built from the bottom up while texture row 0 is the top, hence the flip: j
            // = 0 samples at 1, j = 120 at 0.
            uvs.insert(uvs.end(), {u, 1.0f - v});
        }
    }
    std::vector<std::uint32_t> indices;
    indices.reserve((rows - 1) * (columns - 1) * 6);
    for (int j = 0; j + 1 < rows; ++j) {
        for (int i = 0; i + 1 < columns; ++i) {
            const std::uint32_t a = std::uint32_t(columns * j + i);
            // For a = 0 this gives 0, 1, 14 and 0, 14, 13: two triangles sharing the diagonal,
            // both counter-clockwise seen from +z.
            indices.insert(indices.end(), {a, a + 1, a + columns + 1, a, a + columns + 1, a + columns});
        }
    }

    auto material = std::make_shared<Material>();
    material->lightingModel = LightingModel::constant;
    material->diffuse.texture = std::make_shared<Texture>(image);
    material->diffuse.mip = FilterMode::linear;
    // The image ends at the sheet's edges: sampling there must not wrap round to the far side.
    material->diffuse.wrapS = material->diffuse.wrapT = WrapMode::clamp;
    material->doubleSided = true;
    material->blendMode = BlendMode::alpha;
    material->alphaMode = AlphaMode::blend;

    auto geometry = std::make_shared<Geometry>();
    geometry->sources = {GeometrySource::floats(Semantic::vertex, positions, 3),
                         GeometrySource::floats(Semantic::normal, normals, 3),
                         GeometrySource::floats(Semantic::texcoord, uvs, 2)};
    geometry->elements = {GeometryElement::triangles(indices)};
    geometry->materials = {material};
    return geometry;
}

} // namespace nodlet::CardModel
