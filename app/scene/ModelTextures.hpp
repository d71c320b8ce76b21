#pragma once
// Texture images of imported models: decoded with the program's own codecs (never the readers'), and
// the colour factors a model file multiplies into a texture baked into the pixels, because a material
// slot in this scene model shows either its colour or its texture.
#include "gfx/Material.hpp"

#include <cstdint>
#include <glm/vec4.hpp>
#include <memory>
#include <string>
#include <vector>

namespace nodlet::ModelTextures {

/// The pixels all textures of one model may hold together, decoded ones and multiplied copies alike:
/// 32 megapixels (eight maps of 2048 x 2048, two of 4096 x 4096), some 128 MB, which the renderer holds
/// again with its mipmaps. Each image is held to the codec's budget on its own; without this, a model
/// of many small files that each decode to the most the codec keeps would take gigabytes.
class Budget {
  public:
    static constexpr std::uint64_t modelPixels = std::uint64_t(1) << 25;
    explicit Budget(std::uint64_t pixels = modelPixels) : remaining_(pixels) {}
    /// Takes the image's pixels from what remains; false (and logged with `what`) when they don't fit,
    /// and from then on for every image.
    bool take(const Image& image, const std::string& what);
    bool take(std::uint64_t pixels, const std::string& what);
    bool closed() const { return closed_; }

  private:
    std::uint64_t remaining_;
    bool closed_ = false;
};

/// The decoded texture, or null (logged with `what`, e.g. "texture 2 of /path/model.glb") when the bytes
/// are no image we can open or the model's textures already hold the budget: a model with a broken
/// texture still loads, drawn with the slot's colour.
std::shared_ptr<Texture> decode(const std::vector<std::uint8_t>& bytes, const std::string& what, Budget& budget);

/// The texture with every channel multiplied by `factor` (straight, 0..1; colour channels of the
/// premultiplied pixels scale by factor.rgb × factor.a). The texture itself when factor is (1, 1, 1, 1),
/// and (logged) when the copy would not fit the budget.
std::shared_ptr<Texture> multiplied(const std::shared_ptr<Texture>& texture, glm::vec4 factor, Budget& budget);

} // namespace nodlet::ModelTextures
