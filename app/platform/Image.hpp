#pragma once
// An immutable bitmap shared by value: 8-bit sRGB, four bytes a pixel in the order R, G, B, A, colour
// premultiplied by alpha, rows of exactly 4 x width bytes from the top row down. Copies share the pixels.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nodlet {

class Image {
public:
    Image() = default;
    /// Takes premultiplied RGBA bytes; throws std::invalid_argument when the size is not 4 x width x height.
    Image(int width, int height, std::vector<std::uint8_t> rgba);

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return width_ == 0 || height_ == 0; }
    const std::uint8_t* data() const { return pixels_ ? pixels_->data() : nullptr; }
    std::size_t byteCount() const { return pixels_ ? pixels_->size() : 0; }
    const std::vector<std::uint8_t>& bytes() const;
    /// Pointer to the four bytes of pixel (x, y); no bounds check.
    const std::uint8_t* pixel(int x, int y) const { return data() + (std::size_t(y) * width_ + x) * 4; }

    /// Premultiplies straight-alpha RGBA in place with p = (c * a + 127) / 255.
    static void premultiply(std::vector<std::uint8_t>& rgba);
    /// Undoes premultiplication with c = min(255, (p * 255 + a / 2) / a); alpha 0 gives 0.
    static std::vector<std::uint8_t> unpremultiplied(const Image& image);

private:
    int width_ = 0;
    int height_ = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels_;
};

} // namespace nodlet
