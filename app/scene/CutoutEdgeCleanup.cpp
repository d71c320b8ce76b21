/*
 * Repairs a cut-out in two passes over premultiplied pixels. The first flood-fills light grey
 * blobs near the top of the figure and clears those that pass a chain of size, contrast and colour
 * tests. The second spreads outward from solid pixels, so that each reached edge pixel knows a
 * nearby solid one, and recolours the edge where it is lighter than that pixel. The second pass
 * works on the first one's result, so the rims of newly opened gaps are treated as edges. Both
 * take their distances from one radius that scales with the image.
 */
#include "scene/CutoutEdgeCleanup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace nodlet::CutoutEdgeCleanup {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Unpremultiplied without clamping: valid premultiplied input (colour <= alpha) stays within 0..255.
std::array<int, 3> colourOf(const Bytes& rgba, std::size_t p) {
    // p counts pixels, not bytes. Alpha 0 is divided as 1 to avoid a division by zero.
    const std::uint8_t* px = rgba.data() + p * 4;
    const int a = px[3] == 0 ? 1 : px[3];
    return {px[0] * 255 / a, px[1] * 255 / a, px[2] * 255 / a};
}

// A light, neutral grey: what a studio background looks like through the hair.
bool lightNeutral(const std::array<int, 3>& c) {
    // For example (200, 205, 210) passes with a spread of 10, while (200, 205, 220) fails with a
    // spread of 20.
    const int lo = std::min({c[0], c[1], c[2]});
    const int hi = std::max({c[0], c[1], c[2]});
    return lo >= 175 && hi <= 240 && hi - lo < 19;
}

} // namespace

// A longer side of 1000 gives ceil(5.56) = 6; sides up to 540 give 3 and from 1981 on give 12.
int matteRadius(int width, int height) {
    const double r = std::ceil(double(std::max(width, height)) / 180.0);
    return int(std::clamp(r, 3.0, 12.0));
}

Bytes reopenHairGaps(const Bytes& rgba, int width, int height, int radius) {
    const std::size_t w = std::size_t(width);
    const std::size_t count = w * std::size_t(height);
    // The first and last opaque pixels in row order are enough to find the figure's top and bottom
    // rows.
    std::size_t first = count, last = 0;
    for (std::size_t p = 0; p < count; ++p) {
        if (rgba[p * 4 + 3] > 128) {
            if (first == count) first = p;
            last = p;
        }
    }
    if (first == count) return rgba;
    const int top = int(first / w);
    const int bottom = int(last / w);
    // A figure 100 rows high gets a band of 22 rows. Below 5 rows the division yields 0, and the
    // pixels come back as they were.
    const int bandEnd = std::min(top + (bottom - top + 1) * 22 / 100, height);
    if (bandEnd <= top) return rgba;

    const std::size_t bandStart = std::size_t(top) * w;
    const std::size_t bandCount = std::size_t(bandEnd - top) * w;
    std::vector<bool> candidate(bandCount, false), visited(bandCount, false);
    for (std::size_t b = 0; b < bandCount; ++b) {
        const std::size_t p = bandStart + b;
        candidate[b] = rgba[p * 4 + 3] >= 200 && lightNeutral(colourOf(rgba, p));
    }
    // Takes image coordinates; y must lie within top to bandEnd - 1, as the array covers just the
    // band.
    auto isCandidate = [&](int x, int y) { return candidate[std::size_t(y - top) * w + std::size_t(x)]; };

    // Tests read rgba and clearing writes to out, so removing one blob cannot change the evidence
    // for the next.
    Bytes out = rgba;
    // Radius 3 allows 72 pixels and a difference of 15 between the outermost columns or rows.
    const long long sizeLimit = 8LL * radius * radius;
    const int spanLimit = 5 * radius;
    std::vector<std::size_t> blob;
    for (std::size_t start = 0; start < bandCount; ++start) {
        if (!candidate[start] || visited[start]) continue;
        visited[start] = true;
        blob.assign(1, start);
        int minX = width, maxX = -1, minY = height, maxY = -1;
        long long sum[3] = {0, 0, 0};
        long long borderSum = 0, borderSamples = 0;
        int cores = 0;
        // The blob list doubles as the flood-fill queue: it grows while head walks it, and pixels
        // are marked visited on entry so none is added twice.
        for (std::size_t head = 0; head < blob.size(); ++head) {
            const std::size_t b = blob[head];
            const int x = int(b % w);
            const int y = top + int(b / w);
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
            const auto c = colourOf(rgba, bandStart + b);
            for (int m = 0; m < 3; ++m)
                sum[m] += c[m];
            const int next[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto& n : next) {
                if (n[0] < 0 || n[0] >= width || n[1] < top || n[1] >= bandEnd) continue;
                const std::size_t nb = std::size_t(n[1] - top) * w + std::size_t(n[0]);
                if (candidate[nb]) {
                    if (!visited[nb]) {
                        visited[nb] = true;
                        blob.push_back(nb);
                    }
                } else if (rgba[(bandStart + nb) * 4 + 3] >= 200) {
                    // Opaque neighbours outside the blob supply its surroundings' brightness. One
                    // that touches several blob pixels is counted once for each contact.
                    const auto nc = colourOf(rgba, bandStart + nb);
                    borderSum += (nc[0] + nc[1] + nc[2]) / 3;
                    ++borderSamples;
                }
            }
            // A core is a pixel whose whole 5 x 5 surroundings are candidates. Requiring two of
            // them below rejects thin light strands, which have length but no such width.
            if (x >= 2 && x + 2 < width && y >= top + 2 && y + 2 < bandEnd) {
                bool core = true;
                for (int dy = -2; dy <= 2 && core; ++dy)
                    for (int dx = -2; dx <= 2 && core; ++dx)
                        core = isCandidate(x + dx, y + dy);
                if (core) ++cores;
            }
        }

        const long long n = (long long)blob.size();
        if (cores < 2) continue;
        if (n > sizeLimit) continue;
        if (maxX - minX > spanLimit || maxY - minY > spanLimit) continue;
        if (borderSamples == 0) continue;
        // The blob must be at least 30 brighter than its border: a mean of 210 against 180 goes
        // on, against 181 it is left alone.
        const long long blobMean = (sum[0] / n + sum[1] / n + sum[2] / n) / 3;
        if (blobMean - borderSum / borderSamples < 30) continue;

        // The same light colour half-blended into the outline nearby marks background, not a grey ribbon.
        const int grow = 3 * radius;
        // The window is clipped to the image rather than to the band, so fringe pixels below the
        // band count too.
        const int x0 = std::max(minX - grow, 0), x1 = std::min(maxX + grow, width - 1);
        const int y0 = std::max(minY - grow, 0), y1 = std::min(maxY + grow, height - 1);
        long long fringe = 0, fringeSum[3] = {0, 0, 0};
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const std::size_t p = std::size_t(y) * w + std::size_t(x);
                const int a = rgba[p * 4 + 3];
                if (a < 24 || a > 96) continue;
                const auto c = colourOf(rgba, p);
                if (!lightNeutral(c)) continue;
                ++fringe;
                for (int m = 0; m < 3; ++m)
                    fringeSum[m] += c[m];
            }
        }
        if (fringe < 8) continue;
        // Compares the average colours channel by channel; a difference of 13 in one of them keeps
        // the blob.
        bool sameColour = true;
        for (int m = 0; m < 3; ++m)
            sameColour = sameColour && std::llabs(sum[m] / n - fringeSum[m] / fringe) < 13;
        if (!sameColour) continue;

        // With premultiplied pixels, full transparency means the colour bytes are zero as well, so
        // all four are cleared.
        for (const std::size_t b : blob)
            std::fill_n(out.begin() + std::ptrdiff_t((bandStart + b) * 4), 4, std::uint8_t(0));
    }
    return out;
}

Bytes removeLightMatte(const Bytes& rgba, int width, int height) {
    if (width < 1 || height < 1) return rgba;
    const std::size_t w = std::size_t(width), h = std::size_t(height);
    if (rgba.size() != w * h * 4) return rgba;
    const int r = matteRadius(width, height);
    Bytes src = reopenHairGaps(rgba, width, height, r);

    const std::size_t count = w * h;
    // owner holds the pixel index of the solid seed that reached a pixel, or -1 while unreached;
    // steps is the distance from that seed.
    std::vector<std::int32_t> owner(count, -1);
    std::vector<std::uint8_t> steps(count, 255);
    std::vector<std::int32_t> queue;
    queue.reserve(count);
    auto alpha = [&](std::size_t p) { return src[p * 4 + 3]; };
    for (std::size_t y = 1; y + 1 < h; ++y) {
        for (std::size_t x = 1; x + 1 < w; ++x) {
            const std::size_t p = y * w + x;
            if (alpha(p) != 255) continue;
            bool solid = true;
            // A seed needs its eight neighbours nearly opaque too, which keeps seeds off the
            // contaminated rim. The outer loops skip the image border so that these neighbours
            // exist.
            for (int dy = -1; dy <= 1 && solid; ++dy)
                for (int dx = -1; dx <= 1 && solid; ++dx)
                    solid = alpha((y + dy) * w + (x + dx)) >= 254;
            if (!solid) continue;
            owner[p] = std::int32_t(p);
            steps[p] = 0;
            queue.push_back(std::int32_t(p));
        }
    }
    // All seeds start in the queue at distance 0, so breadth-first order makes the first claim on
    // a pixel a shortest one. Fully transparent pixels are not entered, so colour does not jump
    // across gaps.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t p = std::size_t(queue[head]);
        if (steps[p] >= r) continue;
        const std::size_t x = p % w, y = p / w;
        const bool inside[4] = {x > 0, x + 1 < w, y > 0, y + 1 < h};
        // These indices may be meaningless at the image border; inside must be tested before one
        // is used.
        const std::size_t next[4] = {p - 1, p + 1, p - w, p + w};
        for (int k = 0; k < 4; ++k) {
            if (!inside[k]) continue;
            const std::size_t n = next[k];
            if (owner[n] != -1 || alpha(n) == 0) continue;
            owner[n] = owner[p];
            steps[n] = std::uint8_t(steps[p] + 1);
            queue.push_back(std::int32_t(n));
        }
    }

    Bytes out = src;
    for (std::size_t i = 0; i < count; ++i) {
        const int a = src[i * 4 + 3];
        if (a == 0 || a == 255 || owner[i] < 0) continue;
        const std::uint8_t* s = src.data() + std::size_t(owner[i]) * 4;
        int d[3];
        // With alpha 128, a stored 100 is really 199; against a seed value of 120 the difference
        // is 79.
        for (int m = 0; m < 3; ++m)
            d[m] = src[i * 4 + m] * 255 / a - s[m];
        // Recolours only where no channel is more than 12 darker than the seed and the three
        // differences total at least 25, so darker edges and small variations stay.
        if (std::min({d[0], d[1], d[2]}) < -12 || d[0] + d[1] + d[2] < 25) continue;
        // The seed is opaque, so its bytes are plain colour and must be scaled by this pixel's
        // alpha: 120 at alpha 128 becomes 60.
        for (int m = 0; m < 3; ++m)
            out[i * 4 + m] = std::uint8_t(s[m] * a / 255);
    }
    return out;
}

} // namespace nodlet::CutoutEdgeCleanup
