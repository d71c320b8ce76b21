#include "desktop/Outline.hpp"

#include <cstddef>

namespace nodlet::Outline {

namespace {
/// Without a compositor a pixel shows its premultiplied colour as it is, darkened by its own
/// transparency: the edge keeps only pixels that are dark by a quarter at most, so no dark rim shows.
constexpr std::uint8_t inside = 192;
} // namespace

std::vector<QRect> fromAlpha(const std::uint8_t* rgba, int width, int height, bool bottomUp) {
    std::vector<QRect> rects;
    if (!rgba || width <= 0 || height <= 0) return rects;
    // The runs of the band being built, as x ranges; the band grows while rows repeat them.
    std::vector<std::pair<int, int>> band, row;
    int bandTop = 0;
    const auto closeBand = [&](int bottom) {
        for (const auto& [from, to] : band)
            rects.emplace_back(from, bandTop, to - from, bottom - bandTop);
    };
    for (int y = 0; y < height; ++y) {
        const int source = bottomUp ? height - 1 - y : y;
        const std::uint8_t* pixel = rgba + std::size_t(source) * std::size_t(width) * 4;
        row.clear();
        for (int x = 0; x < width;) {
            while (x < width && pixel[std::size_t(x) * 4 + 3] < inside)
                ++x;
            if (x == width) break;
            const int from = x;
            while (x < width && pixel[std::size_t(x) * 4 + 3] >= inside)
                ++x;
            row.emplace_back(from, x);
        }
        if (row != band) {
            closeBand(y);
            band.swap(row);
            bandTop = y;
        }
    }
    closeBand(height);
    return rects;
}

} // namespace nodlet::Outline
