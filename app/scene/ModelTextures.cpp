/*
 * Decodes image bytes into textures and makes colour-multiplied copies, charging both to a Budget
 * that the caller passes in. The calls for one model must share that Budget for its limit to cover
 * them together. A refusal is logged, not thrown: decoding then gives null, multiplying the
 * unchanged texture.
 */
#include "scene/ModelTextures.hpp"

#include "platform/ImageCodec.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cmath>

namespace nodlet::ModelTextures {

bool Budget::take(const Image& image, const std::string& what) {
    return take(std::uint64_t(image.width()) * std::uint64_t(image.height()), what);
}

bool Budget::take(std::uint64_t pixels, const std::string& what) {
    // An exact fit passes. With 10 pixels left, a request for 12 closes the budget, and a later
    // one for 5 is refused too.
    if (closed_ || pixels > remaining_) {
        closed_ = true;
        Log::error("model " + what + ": the model's textures already hold all the pixels they may (" +
                   std::to_string(modelPixels / 1000000) + " megapixels together), drawn without it");
        return false;
    }
    remaining_ -= pixels;
    return true;
}

std::shared_ptr<Texture> decode(const std::vector<std::uint8_t>& bytes, const std::string& what, Budget& budget) {
    if (bytes.empty()) {
        Log::error("model " + what + ": no image data, drawn without it");
        return nullptr;
    }
    // Once one texture did not fit, nothing more is decoded: a model of many would take as long.
    if (budget.closed()) {
        Log::error("model " + what + ": the model's textures already hold all the pixels they may, drawn "
                   "without it");
        return nullptr;
    }
    try {
        Image image = ImageCodec::decodeTexture(bytes);
        // The size is known only after decoding, so an image that doesn't fit is dropped here.
        if (!budget.take(image, what)) return nullptr;
        return std::make_shared<Texture>(std::move(image));
    } catch (const ImageCodec::DecodeError& e) {
        Log::error("model " + what + ": " + e.what() + " Drawn without it.");
        return nullptr;
    }
}

std::shared_ptr<Texture> multiplied(const std::shared_ptr<Texture>& texture, glm::vec4 factor, Budget& budget) {
    if (!texture || factor == glm::vec4(1.0f)) return texture;
    if (!budget.take(texture->image, "texture colour factor")) return texture;
    // Factors end up within 0..1, so no scaled byte can exceed 255.
    for (int c = 0; c < 4; ++c)
        factor[c] = std::isfinite(factor[c]) ? std::clamp(factor[c], 0.0f, 1.0f) : 1.0f;
    // Premultiplied colour c·a becomes (c·f)·(a·fa): the colour bytes scale by f·fa, alpha by fa.
    const float scale[4] = {factor.r * factor.a, factor.g * factor.a, factor.b * factor.a, factor.a};
    const Image& in = texture->image;
    // With red and alpha factors of 0.5, red scales by 0.25 and alpha by 0.5: 200 becomes 50, and
    // 255 becomes 128.
    std::vector<std::uint8_t> out(in.byteCount());
    const std::uint8_t* p = in.data();
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::uint8_t(std::lround(float(p[i]) * scale[i % 4]));
    return std::make_shared<Texture>(Image(in.width(), in.height(), std::move(out)));
}

} // namespace nodlet::ModelTextures
