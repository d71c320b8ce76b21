/*
 * Turns an image into a trimmed figure with the measurements taken from it. Pixels go through a
 * size check, the matte repair and a scan for the box of sufficiently opaque pixels; the box is
 * then copied out as the new image. The hit mask and the row widths are read from that trimmed
 * image, so both share its coordinates, and the widths lead to the neck position. The repair has
 * to come before the scan, because it can change which pixels are transparent and so where the box
 * ends.
 */
#include "scene/Cutout.hpp"

#include "platform/ImageCodec.hpp"
#include "scene/CardModel.hpp"
#include "scene/CutoutEdgeCleanup.hpp"

#include <algorithm>
#include <cstring>

namespace nodlet {

using CardModel::Failure;

Cutout Cutout::load(const std::string& path, std::uint8_t threshold) {
    Image decoded;
    try {
        // The decoder refuses files and images over its pixel budget before allocating their pixels.
        decoded = ImageCodec::decodeFile(path);
    } catch (const ImageCodec::DecodeError&) {
        throw Failure(Failure::Kind::unreadable);
    }
    return fromImage(decoded, threshold);
}

Cutout Cutout::fromImage(const Image& image, std::uint8_t threshold) {
    // Checked here as well, since a caller may pass an image that did not come through load. The
    // product is formed in 64 bits so that large sides cannot overflow an int.
    if (std::uint64_t(image.width()) * std::uint64_t(image.height()) > ImageCodec::maxPixels ||
        image.width() > ImageCodec::maxSide || image.height() > ImageCodec::maxSide)
        throw Failure(Failure::Kind::unreadable);
    Raster raster = rasterize(image);
    const int w = raster.width, h = raster.height;
    const std::vector<std::uint8_t> px = CutoutEdgeCleanup::removeLightMatte(raster.rgba, w, h);
    // Drops the unrepaired copy before the trimmed buffer is allocated; px owns its own bytes.
    raster.rgba = {};

    // The box starts inside out, so if no pixel passes, maxX stays -1 and the test below reports
    // an empty figure.
    int minX = w, maxX = -1, minY = h, maxY = -1;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = px.data() + std::size_t(y) * std::size_t(w) * 4;
        for (int x = 0; x < w; ++x) {
            if (row[x * 4 + 3] <= threshold) continue;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
    }
    // The bounds are inclusive, so a single column has maxX equal to minX and is refused too.
    if (maxX <= minX || maxY <= minY) throw Failure(Failure::Kind::empty);

    const int cw = maxX - minX + 1, ch = maxY - minY + 1;
    std::vector<std::uint8_t> trimmed(std::size_t(cw) * std::size_t(ch) * 4);
    for (int r = 0; r < ch; ++r)
        std::memcpy(trimmed.data() + std::size_t(r) * std::size_t(cw) * 4,
                    px.data() + (std::size_t(minY + r) * std::size_t(w) + std::size_t(minX)) * 4,
                    std::size_t(cw) * 4);

    Cutout out;
    out.width = cw;
    out.height = ch;
    out.image = makeImage(std::move(trimmed), cw, ch);
    const std::uint8_t* t = out.image.data();
    auto alphaAt = [&](long long x, long long y) {
        return t[(std::size_t(y) * std::size_t(cw) + std::size_t(x)) * 4 + 3];
    };

    // A 300 x 600 figure gives 600 * 128 / 300 = 256 rows. Very wide figures would truncate to 0,
    // hence the floor of 1.
    const long long mh = std::max<long long>(1, (long long)(double(ch) * 128.0 / double(cw)));
    out.mask.width = 128;
    out.mask.height = int(mh);
    out.mask.alpha.resize(std::size_t(mh) * 128);
    for (long long my = 0; my < mh; ++my) {
        // Since my stays below mh, the quotient stays below ch and the sampled row always exists.
        const long long sy = my * ch / mh;
        for (long long mx = 0; mx < 128; ++mx)
            out.mask.alpha[std::size_t(my * 128 + mx)] = alphaAt(mx * cw / 128, sy);
    }

    std::vector<float> widths(std::size_t(ch), 0.0f);
    for (int r = 0; r < ch; ++r) {
        int first = -1, last = -1;
        for (int x = 0; x < cw; ++x) {
            if (alphaAt(x, r) <= 128) continue;
            if (first < 0) first = x;
            last = x;
        }
        // The width runs from the first to the last opaque pixel, gaps included. Rows are stored
        // in reverse because findNeck expects the bottom row first.
        widths[std::size_t(ch - 1 - r)] = first < 0 ? 0.0f : float(last - first + 1);
    }
    out.neckFraction = findNeck(widths);
    return out;
}

Cutout::Raster Cutout::rasterize(const Image& image) {
    Raster out;
    if (image.empty()) return out;
    out.width = image.width();
    out.height = image.height();
    out.rgba = image.bytes();
    return out;
}

Image Cutout::makeImage(std::vector<std::uint8_t> rgba, int width, int height) {
    return Image(width, height, std::move(rgba));
}

float Cutout::findNeck(const std::vector<float>& widths) {
    const int n = int(widths.size());
    if (n < 21) return 0.56f;
    // The averaging reach grows with the figure: 2 rows either side at 240 rows, 5 at 600. At the
    // ends the window shrinks and the sum is divided by the rows really used.
    const int r = n >= 240 ? n / 120 : 2;
    std::vector<float> smooth(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int lo = std::max(i - r, 0), hi = std::min(i + r, n - 1);
        float sum = 0.0f;
        for (int k = lo; k <= hi; ++k)
            sum += widths[std::size_t(k)];
        smooth[std::size_t(i)] = sum / float(hi - lo + 1);
    }
    const int bandLo = int(0.35f * float(n));
    const int bandHi = int(0.82f * float(n));
    int best = -1;
    for (int i = bandLo; i <= bandHi && i < n; ++i) {
        if (widths[std::size_t(i)] <= 0.0f) continue;
        // The strict comparison keeps the lower row when two are equally narrow; rows without
        // opaque pixels were skipped above.
        if (best < 0 || smooth[std::size_t(best)] > smooth[std::size_t(i)]) best = i;
    }
    if (best < 0) return 0.56f;
    float widest = 0.0f;
    for (int i = best + 1; i < n; ++i)
        widest = std::max(widest, smooth[std::size_t(i)]);
    // The narrowest row counts as a neck only if something clearly wider lies above it: under a
    // smoothed width of 100, a row of 70 passes (80 > 70) and one of 85 does not.
    if (0.8f * widest > smooth[std::size_t(best)]) return float(best) / float(n);
    return 0.56f;
}

} // namespace nodlet
