/*
 * Holds a bitmap as two sides plus a shared constant buffer, and converts colour bytes between
 * straight and premultiplied alpha.
 */
#include "platform/Image.hpp"

#include <algorithm>
#include <stdexcept>

namespace nodlet {

Image::Image(int width, int height, std::vector<std::uint8_t> rgba) {
    // The sides are widened to size_t first, so the product is not formed in int.
    if (width < 0 || height < 0 || rgba.size() != std::size_t(width) * std::size_t(height) * 4)
        throw std::invalid_argument("Image: pixel buffer does not match its size");
    width_ = width;
    height_ = height;
    pixels_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
}

const std::vector<std::uint8_t>& Image::bytes() const {
    // A default-constructed image has no buffer; callers then get this static empty vector, never
    // a dangling reference.
    static const std::vector<std::uint8_t> none;
    return pixels_ ? *pixels_ : none;
}

void Image::premultiply(std::vector<std::uint8_t>& rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        if (a == 255) continue;
        // With c 200 and a 128: (25600 + 127) / 255 = 100.
        for (int c = 0; c < 3; ++c) rgba[i + c] = std::uint8_t((rgba[i + c] * a + 127) / 255);
    }
}

std::vector<std::uint8_t> Image::unpremultiplied(const Image& image) {
    std::vector<std::uint8_t> out(image.bytes());
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
        const unsigned a = out[i + 3];
        if (a == 255) continue;
        // Premultiplied 100 at alpha 128 returns as (25500 + 64) / 128 = 199.
        for (int c = 0; c < 3; ++c)
            out[i + c] = a == 0 ? 0 : std::uint8_t(std::min(255u, (out[i + c] * 255u + a / 2) / a));
    }
    return out;
}

} // namespace nodlet
