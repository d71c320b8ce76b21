/*
 * Calls a paint function once per pixel, row by row from the top, and wraps the packed bytes as an
 * image or a PNG.
 */
#include "support/PixelFixtures.hpp"

#include "platform/ImageCodec.hpp"

namespace nodlet::test {

std::vector<std::uint8_t> paintBytes(int width, int height, const std::function<Rgba(int x, int y)>& paint) {
    std::vector<std::uint8_t> out(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Rgba c = paint(x, y);
            std::copy(c.begin(), c.end(),
                      out.begin() + std::ptrdiff_t((std::size_t(y) * std::size_t(width) + x) * 4));
        }
    return out;
}

Image paintImage(int width, int height, const std::function<Rgba(int x, int y)>& paint) {
    return Image(width, height, paintBytes(width, height, paint));
}

std::vector<std::uint8_t> paintPng(int width, int height, const std::function<Rgba(int x, int y)>& paint) {
    return ImageCodec::encodePng(paintImage(width, height, paint));
}

Rgba ellipse(int width, int height, int x, int y, Rgba c) {
    // Pixel centres are mapped to -1..1, which keeps the shape symmetric. In a 4 x 4 image the
    // centres lie at ±0.25 and ±0.75: the corner gives 1.125 and stays transparent, its neighbour
    // 0.625 and is filled.
    const double dx = (x + 0.5) / width * 2.0 - 1.0;
    const double dy = (y + 0.5) / height * 2.0 - 1.0;
    return dx * dx + dy * dy <= 1.0 ? c : Rgba{0, 0, 0, 0};
}

} // namespace nodlet::test
