#pragma once
// Surface description of one geometry element, as the scene framework the figure code was designed
// around understands it. Shared by pointer: a merged mesh keeps the very materials of the model it came
// from, while a glow proxy draws with copies.
#include "platform/Image.hpp"

#include <glm/vec4.hpp>
#include <memory>
#include <string>

namespace nodlet {

enum class WrapMode { clamp, repeat, mirror, clampToBorder };
enum class FilterMode { none, nearest, linear };

/// A texture image plus the renderer's upload of it. The image is premultiplied sRGB, top row first,
/// so texture coordinate (0, 0) is the image's top-left corner.
struct Texture {
    Image image;
    /// Owned by the renderer (GPU handles); never touched by scene code.
    mutable std::shared_ptr<void> rendererData;

    explicit Texture(Image img) : image(std::move(img)) {}
};

/// One slot of a material: a constant colour (or number in .r) or a texture, with its sampling.
struct MaterialProperty {
    glm::vec4 color{1.0f, 1.0f, 1.0f, 1.0f};
    std::shared_ptr<Texture> texture;
    /// Scales the slot: the normal map's strength, the occlusion's strength, the emission's gain.
    float intensity = 1.0f;
    /// Which texture-coordinate set the texture reads (only set 0 is merged).
    int uvSet = 0;
    /// Which channel of the texture a one-number slot (metalness, roughness) reads: 0 red … 3 alpha.
    /// glTF's metal-roughness texture keeps roughness in green (1) and metalness in blue (2).
    int channel = 0;
    WrapMode wrapS = WrapMode::repeat;
    WrapMode wrapT = WrapMode::repeat;
    FilterMode minification = FilterMode::linear;
    FilterMode magnification = FilterMode::linear;
    FilterMode mip = FilterMode::linear;

    static MaterialProperty ofColor(glm::vec4 c) {
        MaterialProperty p;
        p.color = c;
        return p;
    }
    static MaterialProperty ofValue(float v) { return ofColor({v, v, v, 1.0f}); }
};

enum class LightingModel { constant, physicallyBased, blinn, phong, lambert };

/// How a fragment's colour meets what lies behind it; colours are premultiplied throughout.
enum class BlendMode { alpha, add, replace, multiply, screen, subtract };

/// Alpha handling of a material (glTF's alphaMode).
enum class AlphaMode { opaque, mask, blend };

struct Material {
    std::string name;
    LightingModel lightingModel = LightingModel::blinn;
    MaterialProperty diffuse;                                     // base colour
    MaterialProperty metalness = MaterialProperty::ofValue(0.0f); // .r, physically based only
    MaterialProperty roughness = MaterialProperty::ofValue(0.5f); // .r, physically based only
    MaterialProperty specular = MaterialProperty::ofColor({1.0f, 1.0f, 1.0f, 1.0f}); // Blinn/Phong
    float shininess = 1.0f; // Blinn/Phong exponent scale (0..1 maps to 1..128)
    MaterialProperty normal = MaterialProperty::ofColor({0.0f, 0.0f, 0.0f, 0.0f}); // texture only
    MaterialProperty emission = MaterialProperty::ofColor({0.0f, 0.0f, 0.0f, 1.0f});
    MaterialProperty ambientOcclusion = MaterialProperty::ofValue(1.0f); // texture .r
    /// Overall opacity multiplier, 0..1.
    float transparency = 1.0f;
    AlphaMode alphaMode = AlphaMode::blend;
    float alphaCutoff = 0.5f; // AlphaMode::mask only
    bool doubleSided = false;
    BlendMode blendMode = BlendMode::alpha;
    bool writesToDepthBuffer = true;
    bool readsFromDepthBuffer = true;

    /// A copy that shares the textures but can be changed on its own.
    std::shared_ptr<Material> copy() const { return std::make_shared<Material>(*this); }
};

} // namespace nodlet
