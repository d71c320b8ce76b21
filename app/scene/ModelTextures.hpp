#pragma once
// Texture images of imported models: decoded with the program's own codecs (never the readers'), and
// the colour factors a model file multiplies into a texture baked into the pixels, because a material
// slot in this scene model shows either its colour or its texture.
#include "gfx/Material.hpp"

#include <glm/vec4.hpp>
#include <memory>
#include <string>
#include <vector>

namespace nodlet::ModelTextures {

/// The decoded texture, or null (logged with `what`, e.g. "texture 2 of /path/model.glb") when the bytes
/// are no image we can open: a model with a broken texture still loads, drawn with the slot's colour.
std::shared_ptr<Texture> decode(const std::vector<std::uint8_t>& bytes, const std::string& what);

/// The texture with every channel multiplied by `factor` (straight, 0..1; colour channels of the
/// premultiplied pixels scale by factor.rgb × factor.a). The texture itself when factor is (1, 1, 1, 1).
std::shared_ptr<Texture> multiplied(const std::shared_ptr<Texture>& texture, glm::vec4 factor);

} // namespace nodlet::ModelTextures
