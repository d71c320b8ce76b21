#include "scene/ReliefModel.hpp"

#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Log.hpp"
#include "scene/CardModel.hpp"
#include "scene/ModelFolder.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace nodlet::ReliefModel {

namespace {

constexpr int lastRow = 280; // the grid has 281 rows whatever the image's size
constexpr int sweeps = 700;
// Values above 1 overshoot the plain neighbour average, which carries height across a wide figure
// in fewer sweeps. The factor must stay below 2, or the sweeps diverge. There is no convergence
// test; the count above is simply run through.
constexpr float relaxation = 1.94f;

// One byte per pixel, row after row, so pixel (x, y) is bytes[y * width + x].
struct Gray {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bytes;
};

// The red byte of each premultiplied pixel: a grey image's levels. Nothing for a file that is no image.
std::optional<Gray> loadGray(const std::string& path) {
    Image image;
    try {
        image = ImageCodec::decodeFile(path);
    } catch (const ImageCodec::DecodeError&) {
        return std::nullopt;
    }
    const Cutout::Raster raster = Cutout::rasterize(image);
    Gray out{raster.width, raster.height, {}};
    out.bytes.resize(std::size_t(raster.width) * std::size_t(raster.height));
    for (std::size_t p = 0; p < out.bytes.size(); ++p)
        out.bytes[p] = raster.rgba[p * 4];
    return out;
}

// Separable box filter over the masked cells only; unmasked cells keep their value.
std::vector<float> boxBlur(const std::vector<float>& values, const std::vector<std::uint8_t>& mask, int width,
                           int height, int r) {
    // Values are averaged along rows first, then those averages along columns. Both passes read
    // one buffer and write another, so a cell already averaged never feeds its neighbour in the
    // same pass.
    if (height == 0) return values;
    const auto at = [width](int x, int y) { return std::size_t(y) * std::size_t(width) + std::size_t(x); };
    std::vector<float> across = values;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!mask[at(x, y)]) continue;
            float sum = 0.0f;
            int count = 0;
            for (int k = std::max(x - r, 0); k <= std::min(x + r, width - 1); ++k) {
                if (!mask[at(k, y)]) continue;
                sum += values[at(k, y)];
                ++count;
            }
            // The count is at least 1, since the masked cell itself lies in its own window.
            // Dividing by the cells really summed, not by 2r + 1, keeps the empty surroundings
            // from pulling down the rim: with r = 1, masked values 3 and 6 beside an unmasked cell
            // both become 4.5.
            across[at(x, y)] = sum / float(count);
        }
    }
    std::vector<float> out = values;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (!mask[at(x, y)]) continue;
            float sum = 0.0f;
            int count = 0;
            for (int k = std::max(y - r, 0); k <= std::min(y + r, height - 1); ++k) {
                if (!mask[at(x, k)]) continue;
                sum += across[at(x, k)];
                ++count;
            }
            out[at(x, y)] = sum / float(count);
        }
    }
    return out;
}

// Unlit and single-sided: the two sheets coincide at z = 0 outside the figure, and only culling keeps
// the back sheet's texture from showing through the front there.
std::shared_ptr<Material> material(const Image& image) {
    auto m = std::make_shared<Material>();
    m->lightingModel = LightingModel::constant;
    m->diffuse.texture = std::make_shared<Texture>(image);
    m->diffuse.mip = FilterMode::linear;
    // The image ends at the sheet's edges: sampling there must not wrap round to the far side.
    m->diffuse.wrapS = m->diffuse.wrapT = WrapMode::clamp;
    m->doubleSided = false;
    m->blendMode = BlendMode::alpha;
    m->alphaMode = AlphaMode::blend;
    return m;
}

float smoothstep01(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

} // namespace

Built make(const std::string& folder) {
    // The folder's images come with the generated model: each must be a regular file inside the
    // folder once links are resolved, like the files a model refers to.
    const ModelFolder images(folder + "/front.png");
    const auto inside = [&](const char* name) -> std::optional<std::string> {
        auto path = images.resolve(name);
        if (!path) Log::error("relief " + folder + ": refused to open " + images.unsafe().back());
        return path;
    };
    const std::optional<std::string> front = inside("front.png");
    if (!front) throw CardModel::Failure(CardModel::Failure::Kind::unreadable);
    const std::optional<std::string> depth = inside("depth.png"), back = inside("back.png");
    return make(*front, depth && Files::exists(*depth) ? depth : std::nullopt,
                back && Files::exists(*back) ? back : std::nullopt);
}

Built make(const std::string& front, const std::optional<std::string>& depth,
           const std::optional<std::string>& back) {
    const Cutout frontCut = Cutout::load(front, 24);
    std::optional<Cutout> backCut;
    if (back) {
        try {
            backCut = Cutout::load(*back, 24);
        } catch (const CardModel::Failure&) {
            // A back photo that cannot be used leaves the dark silhouette on the back sheet.
        }
    }
    return make(frontCut, depth, backCut);
}

Built make(const Cutout& front, const std::optional<std::string>& depth, const std::optional<Cutout>& back) {
    const int w = front.width, h = front.height;
    // 280 steps per unit of height, and as many per unit of width, make the cells about square: a
    // 300 x 600 image gets 140 columns of cells and 141 of vertices. Very narrow images still get
    // 8. The height must not be 0, as it divides here.
    const int nx = std::max(8, int(std::lround(280.0f * float(w) / float(h))));
    const int cols = nx + 1;
    const std::size_t count = std::size_t(lastRow + 1) * std::size_t(cols);
    const float aspect = float(w) / float(h);
    const auto at = [cols](int i, int j) { return std::size_t(j) * std::size_t(cols) + std::size_t(i); };
    const std::uint8_t* px = front.rgba().data();

    std::vector<std::uint8_t> inside(count, 0);
    for (int j = 0; j <= lastRow; ++j) {
        // Scaling by h - 1 makes the first and last grid rows hit the first and last pixel rows:
        // with h = 561, row 1 reads pixel row 2 and row 280 reads 560. Columns work the same way.
        const int sy = std::min(j * (h - 1) / lastRow, h - 1);
        for (int i = 0; i <= nx; ++i) {
            const int sx = std::min(i * (w - 1) / nx, w - 1);
            inside[at(i, j)] = px[(std::size_t(sy) * std::size_t(w) + std::size_t(sx)) * 4 + 3] > 110;
        }
    }

    // Inflation: a Poisson problem with a constant source, solved in place by over-relaxed sweeps.
    // Only the columns between a row's first and last inside cell can change.
    std::vector<float> p(count, 0.0f);
    // The default {1, 0} is an empty range, so the sweeps skip a row with no inside cell. The
    // border rows and columns are left out too: they stay 0 as the fixed edge of the problem, and
    // every neighbour read below stays within the grid.
    std::vector<std::pair<int, int>> rowRange(std::size_t(lastRow + 1), {1, 0});
    for (int j = 1; j < lastRow; ++j) {
        int first = -1, last = -1;
        for (int i = 1; i < nx; ++i) {
            if (!inside[at(i, j)]) continue;
            if (first < 0) first = i;
            last = i;
        }
        if (first >= 0) rowRange[std::size_t(j)] = {first, last};
    }
    // At rest a cell equals the mean of its four neighbours plus 1, with outside cells held at 0.
    // An upright strip of 19 inside cells settles at 2 (100 - x²), x being cells from its centre,
    // so 200 in the middle. Sweeps run in place, left to right and top to bottom, so the left and
    // upper neighbours are already this sweep's values.
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        for (int j = 1; j < lastRow; ++j) {
            const auto [first, last] = rowRange[std::size_t(j)];
            float* row = p.data() + at(0, j);
            const float* up = row - cols;
            const float* down = row + cols;
            const std::uint8_t* in = inside.data() + at(0, j);
            for (int i = first; i <= last; ++i) {
                if (!in[i]) continue;
                // p + w ((l + r + u + d + 4) / 4 - p), arranged so that the left neighbour, updated a
                // moment ago, enters last: the sweep is one long chain of dependent updates, and its speed
                // is the length of the chain from one cell to the next.
                const float rest = row[i + 1] + up[i] + down[i] + 4.0f;
                const float keep = row[i] - relaxation * row[i];
                row[i] = keep + (relaxation * 0.25f) * (rest + row[i - 1]);
            }
        }
    }

    // City-block distance to the nearest outside cell or grid border.
    std::vector<float> d(count, 0.0f);
    // Starts from a bound no real distance exceeds. The first pass carries distances from the left
    // and above, the second from the right and below; both are needed, as neither alone sees the
    // nearest edge on all sides.
    for (std::size_t k = 0; k < count; ++k)
        if (inside[k]) d[k] = float(nx + lastRow);
    for (int j = 0; j <= lastRow; ++j) {
        for (int i = 0; i <= nx; ++i) {
            const std::size_t k = at(i, j);
            if (!inside[k]) continue;
            // A figure cut off by the image's edge counts as ending there, so its sheets close at
            // that edge too instead of leaving an open rim.
            if (j == 0 || j == lastRow || i == 0 || i == nx) d[k] = 0.0f;
            if (i > 0) d[k] = std::min(d[k], d[k - 1] + 1.0f);
            if (j > 0) d[k] = std::min(d[k], d[k - std::size_t(cols)] + 1.0f);
        }
    }
    for (int j = lastRow; j >= 0; --j) {
        for (int i = nx; i >= 0; --i) {
            const std::size_t k = at(i, j);
            if (!inside[k]) continue;
            if (i < nx) d[k] = std::min(d[k], d[k + 1] + 1.0f);
            if (j < lastRow) d[k] = std::min(d[k], d[k + std::size_t(cols)] + 1.0f);
        }
    }

    const float n = front.neckFraction;
    const float perRow = -1.0f / 280.0f;
    std::vector<float> frontH(count, 0.0f), backH(count, 0.0f), weight(count, 0.0f);
    for (int j = 0; j <= lastRow; ++j) {
        const float yy = 1.0f - float(j) / 280.0f;
        // 0 below the neck and 1 in the head, easing over a short band: for a neck fraction of
        // 0.56 it runs from 0.535 to 0.63. The limits kf and kb follow it, so the front may bulge
        // towards 0.09 in the head but only 0.035 in the body.
        const float s = smoothstep01((yy - (n - 0.025f)) / ((n + 0.07f) - (n - 0.025f)));
        const float kf = 0.035f + 0.055f * s;
        const float kb = 0.045f + 0.075f * s;
        for (int i = 0; i <= nx; ++i) {
            const std::size_t k = at(i, j);
            if (!inside[k]) continue;
            // The root turns the parabola of p into a rounded, elliptic profile whose height grows
            // in proportion to the part's width. The strip of 19 cells has q = 14.1 at its centre.
            const float q = std::sqrt(p[k] > 0.0f ? p[k] : 0.0f); // a NaN counts as 0
            // Cells up to 2 steps from the edge stay flat at z = 0, 4 steps give half and 6 or
            // more the full height. This is what makes the two sheets meet along the outline.
            const float e = smoothstep01((d[k] - 2.0f) * 0.25f);
            // Small q gives about q / 280, one grid row per unit of q; large q levels off below
            // kf. In the head, q = 14.1 gives 0.09 (1 - exp(-0.56)), about 0.039.
            frontH[k] = kf * (1.0f - std::exp((q * perRow) / kf)) * e;
            backH[k] = kb * (1.0f - std::exp((q * perRow) / kb)) * e;
            weight[k] = q / 6.0f < 1.0f ? (q / 6.0f) * e : e;
        }
    }

    // Depth detail: the depth image's figure box stretched over the grid, its fine structure (a small
    // blur minus a wide one) pressed gently into the front.
    if (depth) {
        if (const auto gray = loadGray(*depth); gray && gray->height > 0) {
            // The box starts inside out, so an image with no level above 22 leaves minX above maxX
            // and the test below skips it. That test also rejects a figure only one pixel wide or
            // high.
            int minX = gray->width, maxX = -1, minY = gray->height, maxY = -1;
            for (int y = 0; y < gray->height; ++y) {
                for (int x = 0; x < gray->width; ++x) {
                    if (gray->bytes[std::size_t(y) * std::size_t(gray->width) + std::size_t(x)] <= 22)
                        continue;
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                    minY = std::min(minY, y);
                    maxY = std::max(maxY, y);
                }
            }
            if (minX < maxX && minY < maxY) {
                std::vector<float> sampled(count, 0.0f);
                for (int j = 0; j <= lastRow; ++j) {
                    const int sy = minY + j * (maxY - minY) / lastRow;
                    for (int i = 0; i <= nx; ++i) {
                        if (!inside[at(i, j)]) continue;
                        const int sx = minX + i * (maxX - minX) / nx;
                        sampled[at(i, j)] =
                            float(gray->bytes[std::size_t(sy) * std::size_t(gray->width) + std::size_t(sx)]) /
                            255.0f;
                    }
                }
                // Blurring within the mask matters here: the zeros outside would otherwise darken
                // the coarse version near the outline and raise a false ridge. Two passes of
                // radius 8 approximate a smooth bell better than one box.
                const auto fine = boxBlur(sampled, inside, cols, lastRow + 1, 1);
                const auto coarse =
                    boxBlur(boxBlur(fine, inside, cols, lastRow + 1, 8), inside, cols, lastRow + 1, 8);
                for (std::size_t k = 0; k < count; ++k) {
                    if (!inside[k]) continue;
                    // Level differences beyond 0.16 hit the limit of 0.004 units; fine 0.6 against
                    // coarse 0.5 adds 0.0025. The weight fades the detail to nothing at the
                    // outline, and the floor of 0 keeps the front from dipping behind the plane
                    // where the sheets meet.
                    const float detail = std::clamp((fine[k] - coarse[k]) * 0.025f, -0.004f, 0.004f);
                    const float raised = frontH[k] + detail * weight[k];
                    frontH[k] = raised > 0.0f ? raised : 0.0f; // a NaN also gives 0
                }
            }
        }
    }

    std::vector<float> positions, normals, uvs;
    positions.reserve(count * 6);
    normals.reserve(count * 6);
    uvs.reserve(count * 4);
    // The neighbours compared below lie two cells apart, 2 / 280 = 1 / 140 units. The minus sign
    // makes the normal lean away from rising ground: a rise of 0.01 towards +x gives gx = -1.4.
    const float slope = -1.0f / 140.0f;
    for (int side = 0; side < 2; ++side) {
        const float sign = side == 0 ? 1.0f : -1.0f;
        const std::vector<float>& height = side == 0 ? frontH : backH;
        for (int j = 0; j <= lastRow; ++j) {
            const float y = 1.0f - float(j) / 280.0f;
            const float v = float(j) / 280.0f;
            for (int i = 0; i <= nx; ++i) {
                const float fi = float(i) / float(nx);
                const float hl = height[at(std::max(i - 1, 0), j)], hr = height[at(std::min(i + 1, nx), j)];
                const float hu = height[at(i, std::max(j - 1, 0))],
                            hd = height[at(i, std::min(j + 1, lastRow))];
                const float gx = (hr - hl) / slope, gy = (hu - hd) / slope;
                const float length = std::sqrt(gx * gx + gy * gy + sign * sign);
                // All front vertices are written before the back ones, in the same grid order, so
                // a back vertex has its front twin's index plus count. The index lists below rely
                // on this.
                positions.insert(positions.end(), {(fi - 0.5f) * aspect, y, sign * height[at(i, j)]});
                normals.insert(normals.end(), {gx / length, gy / length, sign / length});
                // Seen from behind, +x is on the left, so the back sheet runs u the other way and
                // its texture reads the right way round.
                uvs.insert(uvs.end(), {side == 0 ? fi : 1.0f - fi, v});
            }
        }
    }

    const auto N = std::uint32_t(count);
    std::vector<std::uint32_t> frontList, backList;
    for (int j = 0; j < lastRow; ++j) {
        for (int i = 0; i < nx; ++i) {
            const auto a = std::uint32_t(at(i, j)), b = a + 1, c = a + std::uint32_t(cols), dd = c + 1;
            // One inside corner is enough to keep a cell. The mesh thus reaches slightly past the
            // figure, and the texture's alpha, not the triangle edges, draws the outline.
            if (!(inside[a] || inside[b] || inside[c] || inside[dd])) continue;
            frontList.insert(frontList.end(), {a, c, dd, a, dd, b});
            // The corners run in the opposite order to the front's, so these triangles face -z.
            // With culling on, the wrong order would hide the sheet from behind.
            backList.insert(backList.end(), {a + N, b + N, dd + N, a + N, dd + N, c + N});
        }
    }

    auto geometry = std::make_shared<Geometry>();
    geometry->sources = {GeometrySource::floats(Semantic::vertex, positions, 3),
                         GeometrySource::floats(Semantic::normal, normals, 3),
                         GeometrySource::floats(Semantic::texcoord, uvs, 2)};
    geometry->elements = {GeometryElement::triangles(frontList), GeometryElement::triangles(backList)};
    // Listed in the order of the elements above: front sheet, then back.
    geometry->materials = {material(front.image),
                           material(back ? rearTexture(front, *back) : backingTexture(front))};

    Built out;
    out.node = Node::make();
    out.node->geometry = geometry;
    out.neckFraction = front.neckFraction;
    out.mask = front.mask;
    return out;
}

} // namespace nodlet::ReliefModel
