#pragma once
// A figure image with a transparent background, trimmed to the figure: its premultiplied pixels, a
// small alpha mask for hit testing and the height of the figure's neck. Immutable once made; may be
// handed between threads.
#include "platform/Image.hpp"
#include "scene/AlphaMask.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nodlet {

struct Cutout {
    /// The trimmed figure, premultiplied sRGB RGBA8, row 0 at the top.
    Image image;
    int width = 0;  ///< of the trimmed image, pixels
    int height = 0; ///< of the trimmed image, pixels
    /// 128 columns and max(1, height x 128 / width) rows, nearest-sampled from the trimmed alpha.
    AlphaMask mask;
    /// Neck height above the trimmed image's bottom edge as a fraction of `height`; 0.56 when no neck
    /// was found.
    float neckFraction = 0.56f;

    /// The trimmed pixels: width x height x 4 bytes (the image's own bytes, not a copy).
    const std::vector<std::uint8_t>& rgba() const { return image.bytes(); }

    /// Decodes the image file at `path` (as stored: no orientation applied), repairs its matte, trims it
    /// to the box of pixels whose alpha is above `threshold`, and measures mask and neck.
    /// Throws CardModel::Failure: unreadable when the file cannot be read or decoded, or the image is
    /// over the decoder's pixel budget; empty when no two columns and two rows hold alpha above the
    /// threshold.
    static Cutout load(const std::string& path, std::uint8_t threshold);
    /// The same from an image already decoded. Throws CardModel::Failure (unreadable over the pixel
    /// budget, empty as above).
    static Cutout fromImage(const Image& image, std::uint8_t threshold);

    struct Raster {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgba; ///< premultiplied, 4 x width bytes a row, top row first
    };
    /// The image's pixels as a buffer of their own.
    static Raster rasterize(const Image& image);
    /// An image of the bytes; throws std::invalid_argument when their size is not width x height x 4.
    static Image makeImage(std::vector<std::uint8_t> rgba, int width, int height);
    /// The neck row from row widths listed bottom row first, as a fraction of their count (0.56 when
    /// there are fewer than 21 rows or no row narrow enough). Exposed for tests.
    static float findNeck(const std::vector<float>& widths);
};

} // namespace nodlet
