#pragma once
// Small premultiplied RGBA images drawn in code for the cut-out, card and relief tests.
#include "platform/Image.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace nodlet::test {

using Rgba = std::array<std::uint8_t, 4>;

/// Raw bytes of a width x height image whose pixel (x, y) is paint(x, y), premultiplied as given.
std::vector<std::uint8_t> paintBytes(int width, int height, const std::function<Rgba(int x, int y)>& paint);
Image paintImage(int width, int height, const std::function<Rgba(int x, int y)>& paint);
/// The same written as PNG (the encoder un-premultiplies; colour 0 or alpha 255 come back exactly).
std::vector<std::uint8_t> paintPng(int width, int height, const std::function<Rgba(int x, int y)>& paint);

/// An opaque filled ellipse inscribed in the image, colour c, transparent outside.
Rgba ellipse(int width, int height, int x, int y, Rgba c);

/// Pixel (x, y) of tightly packed RGBA bytes.
inline Rgba pixelAt(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
    const std::size_t p = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    return {rgba[p], rgba[p + 1], rgba[p + 2], rgba[p + 3]};
}

} // namespace nodlet::test
