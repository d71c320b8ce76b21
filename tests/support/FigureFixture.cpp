/*
 * Draws a synthetic person on a studio backdrop, together with the coverage that a perfect cut-out
 * would have. makeFigure() paints simple shapes onto a Canvas without background, then lays that
 * layer over a shaded, noisy backdrop, so truth and the pure figure colour come from the drawing
 * itself. A flood fill over the coverage then marks the gap inside the bent arm. Strands and noise
 * draw from one Random in a fixed order, so an added or moved draw changes everything drawn after
 * it. intersectionOverUnion() scores a matte against the result.
 */
#include "support/FigureFixture.hpp"

#include "platform/ImageCodec.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

namespace nodlet::test {

namespace {

constexpr double pi = 3.14159265358979323846;

/// splitmix64: the same sequence everywhere, unlike the standard library's distributions.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits, as many as a double holds exactly, scaled by 2^-53: the result is at least
    // 0 and below 1.
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double gaussian() {
        // Box-Muller: two uniform draws make one normal value. The floor on u1 keeps the logarithm
        // finite when uniform() gives 0.
        const double u1 = std::max(uniform(), 1e-12), u2 = uniform();
        return std::sqrt(-2 * std::log(u1)) * std::cos(2 * pi * u2);
    }

  private:
    std::uint64_t state_;
};

/// The figure layer: premultiplied colour and coverage, painted shape by shape front to back order.
class Canvas {
  public:
    Canvas(int w, int h)
        : w_(w), h_(h), colour_(std::size_t(w) * h * 3, 0.0), cover_(std::size_t(w) * h, 0.0) {}

    // Signed distance in pixels, negative inside.
    template <class Distance>
    void paint(double x0, double y0, double x1, double y1, Rgb base, double opacity, Distance distance) {
        // Two pixels of margin leave room for the soft edge, which reaches one pixel outside the
        // shape. A shape wholly off the canvas gets an empty range and paints nothing.
        const int left = std::max(0, int(std::floor(x0)) - 2),
                  right = std::min(w_ - 1, int(std::ceil(x1)) + 2);
        const int top = std::max(0, int(std::floor(y0)) - 2),
                  bottom = std::min(h_ - 1, int(std::ceil(y1)) + 2);
        const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2,
                     radius = std::max(1.0, std::max(x1 - x0, y1 - y0) / 2);
        for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x) {
                const double d = distance(x + 0.5, y + 0.5);
                // A two-pixel ramp across the outline: d = -1 gives full coverage, 0 gives half, 1
                // gives none.
                const double c = std::clamp(0.5 - d / 2.0, 0.0, 1.0) * opacity;
                if (c <= 0) continue;
                // Light from the upper left, and a faint cloth-like texture.
                const double t = ((x - cx) + (y - cy)) / (2 * radius);
                // In a square box t is -1 at the upper left corner, 12 % brighter, and 1 at the
                // lower right, 12 % darker.
                const double shade = (1 - 0.12 * t) * (1 + 0.03 * std::sin(0.31 * x) * std::sin(0.27 * y));
                const double rgb[3] = {base.r * shade, base.g * shade, base.b * shade};
                // Each shape goes over what is already there, in premultiplied colour: two layers
                // at 0.5 cover 0.5 + 0.5 * 0.5 = 0.75.
                const std::size_t i = std::size_t(y) * w_ + x;
                for (int k = 0; k < 3; ++k)
                    colour_[i * 3 + k] = c * std::clamp(rgb[k], 0.0, 255.0) + (1 - c) * colour_[i * 3 + k];
                cover_[i] = c + (1 - c) * cover_[i];
            }
    }

    void ellipse(double cx, double cy, double rx, double ry, Rgb colour, double opacity = 1) {
        paint(cx - rx, cy - ry, cx + rx, cy + ry, colour, opacity, [=](double x, double y) {
            const double dx = (x - cx) / rx, dy = (y - cy) / ry;
            const double k = std::sqrt(dx * dx + dy * dy);
            // The gradient vanishes at the centre. The formula below would give 0 there, as on the
            // outline, and leave a half-transparent dot.
            if (k < 1e-9) return -std::min(rx, ry);
            const double gx = dx / rx, gy = dy / ry;
            // First-order distance: k - 1 divided by the length of k's gradient. With rx = 200, a
            // point on the x axis 210 from the centre has k = 1.05 and distance 10. Elsewhere it
            // is an approximation that is good near the outline, where the ramp needs it.
            return (k - 1) * k / std::max(1e-9, std::sqrt(gx * gx + gy * gy));
        });
    }

    void capsule(double ax, double ay, double bx, double by, double r, Rgb colour, double opacity = 1) {
        paint(std::min(ax, bx) - r, std::min(ay, by) - r, std::max(ax, bx) + r, std::max(ay, by) + r, colour,
              opacity, [=](double x, double y) {
                  const double vx = bx - ax, vy = by - ay, len2 = vx * vx + vy * vy;
                  // Nearest point on the segment, held between its ends; when both ends coincide,
                  // t is 0 and the shape is a circle.
                  const double t =
                      len2 > 0 ? std::clamp(((x - ax) * vx + (y - ay) * vy) / len2, 0.0, 1.0) : 0;
                  return std::hypot(x - ax - t * vx, y - ay - t * vy) - r;
              });
    }

    const std::vector<double>& colour() const { return colour_; }
    const std::vector<double>& cover() const { return cover_; }

  private:
    int w_, h_;
    std::vector<double> colour_, cover_;
};

Rgb lighter(Rgb c, double f) {
    return {c.r + (255 - c.r) * f, c.g + (255 - c.g) * f, c.b + (255 - c.b) * f};
}

} // namespace

FigureBackground whiteBackground() {
    return {"white", {247, 247, 246}, {236, 236, 235}, 0.03, 1.5};
}
FigureBackground lightGreyBackground() {
    return {"lightgrey", {222, 222, 223}, {205, 205, 206}, 0.12, 1.5};
}
FigureBackground tealBackground() {
    return {"teal", {44, 146, 152}, {30, 112, 120}, 0.05, 1.5};
}
FigureBackground greenBackground() {
    return {"green", {0, 177, 64}, {0, 170, 60}, 0.0, 1.5};
}

FigureFixture makeFigure(const FigureOptions& options) {
    const int w = options.width, h = options.height;
    // Coordinates are written for a 1024 x 1536 canvas. Radii use the smaller scale, so circles
    // stay round when the proportions differ.
    const double sx = w / 1024.0, sy = h / 1536.0, s = std::min(sx, sy);
    // Moves the whole figure down: at full size the shoes go from 1370 to 1700, below the last
    // row, and the legs run off the bottom edge.
    const double lift = options.variant == FigureVariant::cutAtBottom ? 330 : 0;
    auto X = [&](double x) { return x * sx; };
    auto Y = [&](double y) { return (y + lift) * sy; };
    auto R = [&](double r) { return r * s; };
    const FigurePalette& pal = options.palette;
    Random random(options.seed);
    Canvas fig(w, h);

    // Drawn back to front.
    const bool back = options.variant == FigureVariant::back;
    // Legs and shoes.
    for (double side : {-1.0, 1.0}) {
        fig.ellipse(X(512 + side * 92), Y(1370), R(76), R(41), pal.outline);
        fig.ellipse(X(512 + side * 92), Y(1368), R(68), R(34), pal.shoes);
        fig.capsule(X(512 + side * 72), Y(1080), X(512 + side * 82), Y(1330), R(55), pal.trousers);
    }
    fig.ellipse(X(512), Y(1060), R(150), R(80), pal.trousers);
    // Left arm with the hand on the hip: it closes a gap of background against the body.
    fig.capsule(X(340), Y(700), X(200), Y(880), R(40), pal.shirt);
    fig.capsule(X(200), Y(880), X(355), Y(1000), R(36), pal.skin);
    // Painted over both ends of the left arm, which closes the loop around the gap; the right arm
    // follows and lies in front.
    fig.ellipse(X(512), Y(850), R(200), R(260), pal.shirt);
    // Right arm hanging down.
    fig.capsule(X(684), Y(700), X(760), Y(1040), R(38), pal.shirt);
    fig.ellipse(X(772), Y(1080), R(40), R(44), pal.skin);
    fig.capsule(X(512), Y(560), X(512), Y(640), R(45), pal.skin);
    // Head: a hair cap with the face in front, or hair all over from behind.
    fig.ellipse(X(512), Y(330), R(205), R(150), pal.hair);
    if (back) {
        fig.ellipse(X(512), Y(410), R(192), R(200), pal.hair);
    } else {
        fig.ellipse(X(512), Y(430), R(180), R(170), pal.skin);
        // Has to follow the face to cover its top as a fringe; it ends at 380, above the eyes.
        fig.ellipse(X(512), Y(300), R(170), R(80), pal.hair);
        fig.ellipse(X(440), Y(440), R(18), R(22), pal.outline);
        fig.ellipse(X(584), Y(440), R(18), R(22), pal.outline);
        fig.capsule(X(470), Y(520), X(554), Y(520), R(7), {170, 70, 70});
    }
    // Thin translucent strands leaving the cap.
    const Rgb strand = lighter(pal.hair, 0.1);
    for (int i = 0; i < 70; ++i) {
        // y grows downwards, so these angles lie on the upper half of the cap. Roots sit on radii
        // 196 and 142, just inside the cap's 205 and 150, so no strand floats free.
        const double angle = random.uniform(pi * 1.08, pi * 1.92);
        const double ax = 512 + 196 * std::cos(angle), ay = 330 + 142 * std::sin(angle);
        const double turn = random.uniform(-0.5, 0.5), length = random.uniform(25, 80);
        const double dir = angle + turn, bend = random.uniform(-0.6, 0.6);
        const double mx = ax + std::cos(dir) * length * 0.5, my = ay + std::sin(dir) * length * 0.5;
        const double ex = mx + std::cos(dir + bend) * length * 0.5,
                     ey = my + std::sin(dir + bend) * length * 0.5;
        const double radius = std::max(0.5, R(random.uniform(0.5, 1.0)));
        const double opacity = random.uniform(0.5, 0.85);
        double px = ax, py = ay;
        // A quadratic curve from a to e with m as control point, cut into eight capsules. Their
        // round ends overlap, so coverage builds up a little at the joints.
        for (int k = 1; k <= 8; ++k) {
            const double t = k / 8.0;
            const double qx = (1 - t) * (1 - t) * ax + 2 * t * (1 - t) * mx + t * t * ex;
            const double qy = (1 - t) * (1 - t) * ay + 2 * t * (1 - t) * my + t * t * ey;
            fig.capsule(X(px), Y(py), X(qx), Y(qy), radius, strand, opacity);
            px = qx, py = qy;
        }
    }
    if (options.variant == FigureVariant::twoObjects) fig.ellipse(X(870), Y(1260), R(85), R(85), pal.ball);

    FigureFixture out;
    out.width = w;
    out.height = h;
    out.rgb.resize(std::size_t(w) * h * 3);
    out.truth.resize(std::size_t(w) * h);
    out.figure.assign(std::size_t(w) * h * 3, 0.f);
    const FigureBackground& bg = options.background;
    const double shadowX = X(512), shadowY = Y(1398), shadowRx = R(260), shadowRy = R(42);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double t = h > 1 ? double(y) / (h - 1) : 0;
            const double nx = (x - w / 2.0) / (w / 2.0), ny = (y - h / 2.0) / (h / 2.0);
            // In the corner at (0, 0) the squares add up to 2, so the light drops by exactly the
            // vignette: 0.12 leaves 0.88.
            double light = 1 - bg.vignette * (nx * nx + ny * ny) / 2;
            if (options.shadow && options.variant != FigureVariant::cutAtBottom) {
                // Darkens the backdrop only and stays out of truth: full depth at the centre,
                // about 0.14 of it on the ellipse's edge.
                const double dx = (x - shadowX) / shadowRx, dy = (y - shadowY) / shadowRy;
                light *= 1 - options.shadowDepth * std::exp(-2 * (dx * dx + dy * dy));
            }
            const double base[3] = {bg.top.r + (bg.bottom.r - bg.top.r) * t,
                                    bg.top.g + (bg.bottom.g - bg.top.g) * t,
                                    bg.top.b + (bg.bottom.b - bg.top.b) * t};
            const std::size_t i = std::size_t(y) * w + x;
            const double a = fig.cover()[i];
            out.truth[i] = float(a);
            // Divides the coverage out again to get the pure colour of translucent pixels; where
            // there is no figure the value stays 0.
            if (a > 0)
                for (int k = 0; k < 3; ++k)
                    out.figure[i * 3 + k] = float(fig.colour()[i * 3 + k] / a);
            for (int k = 0; k < 3; ++k) {
                // The figure's colour is premultiplied, so only the backdrop is weighted by 1 - a.
                // Noise falls on both, and truth does not show it.
                const double v =
                    fig.colour()[i * 3 + k] + (1 - a) * base[k] * light + bg.noise * random.gaussian();
                out.rgb[i * 3 + k] = std::uint8_t(std::clamp(std::lround(v), 0l, 255l));
            }
        }

    // The arm's gap: the background region around a point known to lie in it, when it is enclosed.
    out.gap.assign(std::size_t(w) * h, 0);
    const int seedX = int(X(285)), seedY = int(Y(890));
    if (seedY < h && out.truth[std::size_t(seedY) * w + seedX] < 0.5f) {
        std::deque<std::pair<int, int>> queue{{seedX, seedY}};
        out.gap[std::size_t(seedY) * w + seedX] = 1;
        bool enclosed = true;
        while (!queue.empty()) {
            auto [x, y] = queue.front();
            queue.pop_front();
            // Reaching the border means that the region is open backdrop, so the whole mask is
            // cleared after the fill.
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1) enclosed = false;
            const int nbr[4][2] = {{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}};
            for (const auto& n : nbr) {
                if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h) continue;
                const std::size_t j = std::size_t(n[1]) * w + n[0];
                if (out.gap[j] || out.truth[j] >= 0.5f) continue;
                // Marked when queued, not when taken out, so a pixel enters the queue only once.
                out.gap[j] = 1;
                queue.push_back({n[0], n[1]});
            }
        }
        if (!enclosed) std::fill(out.gap.begin(), out.gap.end(), 0);
    }
    return out;
}

Image FigureFixture::image() const {
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
        rgba[i * 4] = rgb[i * 3];
        rgba[i * 4 + 1] = rgb[i * 3 + 1];
        rgba[i * 4 + 2] = rgb[i * 3 + 2];
        rgba[i * 4 + 3] = 255;
    }
    return Image(width, height, std::move(rgba));
}

std::vector<std::uint8_t> FigureFixture::png() const {
    return ImageCodec::encodePng(image());
}
std::vector<std::uint8_t> FigureFixture::jpeg(int quality) const {
    return ImageCodec::encodeJpeg(image(), quality);
}

std::array<int, 4> FigureFixture::truthBox() const {
    // Corners are inclusive: a single pixel at (5, 7) gives {5, 7, 5, 7}. With no figure pixel the
    // start values remain, and right is less than left.
    std::array<int, 4> box{width, height, -1, -1};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (truth[std::size_t(y) * width + x] > 0.5f) {
                box[0] = std::min(box[0], x), box[1] = std::min(box[1], y);
                box[2] = std::max(box[2], x), box[3] = std::max(box[3], y);
            }
    return box;
}

double intersectionOverUnion(const FigureFixture& fixture, const Image& matte) {
    if (matte.width() != fixture.width || matte.height() != fixture.height) return 0;
    std::size_t both = 0, either = 0;
    for (int y = 0; y < fixture.height; ++y)
        for (int x = 0; x < fixture.width; ++x) {
            // Both masks are cut at the middle: coverage above 0.5, alpha 128 or more. With 80
            // pixels in both and 100 in either, the score is 0.8; two empty masks agree and score
            // 1.
            const bool truth = fixture.truth[std::size_t(y) * fixture.width + x] > 0.5f;
            const bool found = matte.pixel(x, y)[3] > 127;
            both += truth && found;
            either += truth || found;
        }
    return either ? double(both) / double(either) : 1.0;
}

} // namespace nodlet::test
