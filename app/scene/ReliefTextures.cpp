// The textures of a relief's back sheet. Both are read with u = 1 - column fraction, so they carry the
// front's silhouette mirrored left to right and line up with the front sheet's outline from behind.
#include "scene/ReliefModel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace nodlet::ReliefModel {

namespace {
// Reads the front's alpha with columns reversed: in a 100 pixel wide image, x = 0 reads column 99.
// The column is clamped to the image, but y must already be a valid row.
inline std::uint8_t mirroredAlpha(const Cutout& front, int x, int y) {
    const int fw = front.width;
    const int column = std::min(std::max(fw - 1 - x, 0), fw - 1);
    return front.rgba()[(std::size_t(y) * std::size_t(fw) + std::size_t(column)) * 4 + 3];
}
} // namespace

Image backingTexture(const Cutout& front) {
    const int fw = front.width, fh = front.height;
    std::vector<std::uint8_t> out(std::size_t(fw) * std::size_t(fh) * 4, 0);
    for (int y = 0; y < fh; ++y) {
        for (int x = 0; x < fw; ++x) {
            const int a = mirroredAlpha(front, x, y);
            // Scaling the grey by alpha keeps the pixel premultiplied: full alpha gives 58, alpha
            // 128 gives 29.
            const auto g = std::uint8_t(a * 58 / 255);
            std::uint8_t* px = out.data() + (std::size_t(y) * std::size_t(fw) + std::size_t(x)) * 4;
            px[0] = px[1] = px[2] = g;
            px[3] = std::uint8_t(a);
        }
    }
    return Cutout::makeImage(std::move(out), fw, fh);
}

std::vector<std::pair<int, int>> spans(const Cutout& cutout) {
    const int w = cutout.width;
    const std::uint8_t* px = cutout.rgba().data();
    // Both ends are inclusive, so second - first is one less than the number of columns: pixels 3
    // to 7 give {3, 7} and a width of 4.
    std::vector<std::pair<int, int>> out(std::size_t(cutout.height));
    for (int y = 0; y < cutout.height; ++y) {
        const std::uint8_t* row = px + std::size_t(y) * std::size_t(w) * 4;
        int first = -1, last = -1;
        for (int x = 0; x < w; ++x) {
            if (row[x * 4 + 3] <= 128) continue;
            if (first < 0) first = x;
            last = x;
        }
        // A row with nothing opaque maps onto the whole width; it also counts as that wide below.
        out[std::size_t(y)] = first < 0 ? std::pair{0, w - 1} : std::pair{first, last};
    }
    return out;
}

std::array<float, 4> anchors(const Cutout& cutout, const std::vector<std::pair<int, int>>& rowSpans) {
    const int n = cutout.height;
    // The neck fraction counts from the bottom and rows from the top, hence 1 minus it: 0.56 in a
    // 561 row image gives row 246. The clamps leave at least a row on either side; only images of
    // one or two rows end up with neck below 1, and the code below then reads no spans.
    int neck = int((1.0f - cutout.neckFraction) * float(n - 1));
    neck = std::max(neck, 1);
    neck = std::min(neck, n - 2);
    int widest = cutout.width;
    if (neck > 0) {
        widest = rowSpans[0].second - rowSpans[0].first;
        for (int y = 1; y < neck; ++y)
            widest = std::max(widest, rowSpans[std::size_t(y)].second - rowSpans[std::size_t(y)].first);
    }
    // The chin is the first row above the neck wider than 32% of the widest row up there: with a
    // widest span of 200, the walk upwards stops at the first one over 64. As the widest row
    // itself passes, the fallback neck - 1 remains only when all those spans have width 0.
    const float limit = float(widest) * 0.32f;
    int chin = neck - 1;
    for (int y = neck - 1; y >= 0; --y) {
        if (float(rowSpans[std::size_t(y)].second - rowSpans[std::size_t(y)].first) > limit) {
            chin = y;
            break;
        }
    }
    chin = std::max(chin, 1);
    return {0.0f, float(chin), float(neck), float(n - 1)};
}

Image rearTexture(const Cutout& front, const Cutout& back) {
    const int fw = front.width, fh = front.height;
    const int bw = back.width, bh = back.height;
    const std::size_t backCount = std::size_t(bw) * std::size_t(bh);

    // The back's colour without premultiplication, bled outwards from its solid pixels so that samples
    // at or past its outline never pick up dark or see-through colour.
    std::vector<std::uint8_t> colour = back.rgba();
    std::vector<std::uint8_t> known(backCount, 0);
    std::vector<std::uint32_t> queue; // pixel numbers fit: images stay within the decoder's pixel budget
    queue.reserve(backCount);
    for (std::size_t p = 0; p < backCount; ++p) {
        std::uint8_t* px = colour.data() + p * 4;
        const int a = px[3];
        // The same threshold as in spans, so the ends of a row's span are pixels with colour of
        // their own.
        if (a <= 128) continue;
        for (int m = 0; m < 3; ++m)
            px[m] = std::uint8_t(std::min(255, px[m] * 255 / a));
        known[p] = 1;
        queue.push_back(std::uint32_t(p));
    }
    const std::size_t ubw = std::size_t(bw);
    // A breadth-first flood from all solid pixels at once, so a see-through pixel takes its colour
    // from a nearest solid one in city-block steps. Pixels are marked when queued, not when
    // visited, so none enters twice and the reserved space suffices.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t p = queue[head];
        const std::size_t x = p % ubw;
        const bool inside[4] = {x > 0, x + 1 < ubw, p >= ubw, p + ubw < backCount};
        // These unsigned numbers wrap at the image's edges; inside[k] is tested first, so a
        // wrapped one is never used as an index.
        const std::size_t next[4] = {p - 1, p + 1, p - ubw, p + ubw};
        for (int k = 0; k < 4; ++k) {
            if (!inside[k] || known[next[k]]) continue;
            known[next[k]] = 1;
            std::copy_n(colour.begin() + std::ptrdiff_t(p * 4), 3,
                        colour.begin() + std::ptrdiff_t(next[k] * 4));
            queue.push_back(std::uint32_t(next[k]));
        }
    }

    const auto fs = spans(front), bs = spans(back);
    const auto fa = anchors(front, fs), ba = anchors(back, bs);

    std::vector<std::uint8_t> out(std::size_t(fw) * std::size_t(fh) * 4, 0);
    for (int y = 0; y < fh; ++y) {
        const float yf = float(y);
        // Head, neck and body are stretched separately so that chin and neck land on each other.
        // With front anchors {0, 200, 246, 560} and back {0, 100, 120, 280}, row 223 is halfway
        // from chin to neck and reads back row 110.
        const int s = yf <= fa[1] ? 0 : (yf <= fa[2] ? 1 : 2);
        const float t =
            (yf - fa[std::size_t(s)]) / std::max(fa[std::size_t(s) + 1] - fa[std::size_t(s)], 1.0f);
        const float mapped = ba[std::size_t(s)] + (ba[std::size_t(s) + 1] - ba[std::size_t(s)]) * t;
        const int r = int(std::clamp(std::lround(mapped), 0L, long(bh - 1)));
        // Mirroring swaps the ends: a span of {10, 40} in 100 columns becomes 59 to 89. The
        // minimum width of 1 avoids dividing by zero for a single-column row.
        const int mFirst = (fw - 1) - fs[std::size_t(y)].second;
        const int mLast = (fw - 1) - fs[std::size_t(y)].first;
        const int mw = std::max(mLast - mFirst, 1);
        const auto [bFirst, bLast] = bs[std::size_t(r)];
        const std::uint8_t* backRow = colour.data() + std::size_t(r) * ubw * 4;
        std::uint8_t* outRow = out.data() + std::size_t(y) * std::size_t(fw) * 4;
        for (int x = 0; x < fw; ++x) {
            const int a = mirroredAlpha(front, x, y);
            if (a == 0) continue;
            // Soft edge pixels beyond the solid span are clamped to its ends and repeat the colour
            // there. With the span 59 to 89 and a back span {20, 61}, x = 74 gives u = 0.5 and bx
            // = 40.5, an even mix of columns 40 and 41.
            const float u = std::clamp(float(x - mFirst) / float(mw), 0.0f, 1.0f);
            const float bx = u * float(bLast - bFirst) + float(bFirst);
            const int x0 = std::clamp(int(bx), 0, bw - 1);
            const int x1 = std::min(x0 + 1, bw - 1);
            const float f = bx - float(x0);
            for (int m = 0; m < 3; ++m) {
                const float c0 = float(backRow[x0 * 4 + m]);
                const float c1 = float(backRow[x1 * 4 + m]);
                // Blending is done on plain colour and the front's alpha multiplied in last: 100
                // and 120 mixed evenly give 110, stored as 55 at alpha 128.
                const float v = ((c1 - c0) * f + c0) * float(a) / 255.0f;
                outRow[x * 4 + m] = std::uint8_t(std::clamp(v, 0.0f, 255.0f));
            }
            outRow[x * 4 + 3] = std::uint8_t(a);
        }
    }
    return Cutout::makeImage(std::move(out), fw, fh);
}

} // namespace nodlet::ReliefModel
