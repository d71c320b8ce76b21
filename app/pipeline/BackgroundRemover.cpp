#include "pipeline/BackgroundRemover.hpp"

#include "platform/Image.hpp"
#include "platform/ImageCodec.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace nodlet::BackgroundRemover {

Failure::Failure(Kind kind) : Error(message(kind)), kind_(kind) {}

std::string Failure::message(Kind kind) {
    switch (kind) {
    case Kind::badImage:
        return "Couldn't decode the generated image.";
    case Kind::noForeground:
        return "Couldn't find the figure to cut out of the background.";
    }
    return {};
}

namespace {

// Sizes below are fractions of the image's longer side, so that a reduced or enlarged image gives the
// same cut; the pixel values in the comments are for the image service's 1024 x 1536.

// The background is modelled as a smooth surface per channel over the image, a polynomial in the
// normalised coordinates u, v in [-1, 1]: a quadratic fitted to the border ring first (a gradient plus a
// vignette), then a cubic refitted to all of the background found.
constexpr int channels = 6; // L, a, b (CIE Lab) and R, G, B (0 to 255)

// Larger images (photos handed to the command line) are segmented on a reduced copy, which bounds the
// working memory (about 40 bytes a pixel) and the time; the image service's 1024 x 1536 is well below.
constexpr double maxWorkPixels = 2048.0 * 2048.0;

struct Surface {
    int degree = 2;
    std::array<std::array<double, channels>, 10> coeff{};

    static int termCount(int degree) { return degree == 2 ? 6 : 10; }

    static void terms(int degree, double u, double v, double* t) {
        t[0] = 1;
        t[1] = u;
        t[2] = v;
        t[3] = u * u;
        t[4] = u * v;
        t[5] = v * v;
        if (degree == 3) {
            t[6] = u * u * u;
            t[7] = u * u * v;
            t[8] = u * v * v;
            t[9] = v * v * v;
        }
    }

    void at(double u, double v, double* out) const {
        double t[10];
        terms(degree, u, v, t);
        const int n = termCount(degree);
        for (int c = 0; c < channels; ++c) {
            double s = 0;
            for (int k = 0; k < n; ++k)
                s += coeff[k][c] * t[k];
            out[c] = s;
        }
    }
};

struct Sample {
    float u, v;
    std::array<float, channels> value;
};

/// Least squares per channel; a tiny ridge keeps a degenerate sample set (one border side) solvable.
Surface fitSurface(const std::vector<Sample>& samples, const std::vector<std::uint8_t>& use, int degree) {
    const int n = Surface::termCount(degree);
    cv::Mat ata = cv::Mat::zeros(n, n, CV_64F), aty = cv::Mat::zeros(n, channels, CV_64F);
    double t[10];
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!use[i]) continue;
        Surface::terms(degree, samples[i].u, samples[i].v, t);
        for (int r = 0; r < n; ++r) {
            double* row = ata.ptr<double>(r);
            for (int c = 0; c < n; ++c)
                row[c] += t[r] * t[c];
            double* yrow = aty.ptr<double>(r);
            for (int c = 0; c < channels; ++c)
                yrow[c] += t[r] * samples[i].value[c];
        }
    }
    for (int r = 0; r < n; ++r)
        ata.at<double>(r, r) += 1e-6 * (1.0 + ata.at<double>(0, 0));
    cv::Mat x;
    cv::solve(ata, aty, x, cv::DECOMP_CHOLESKY);
    Surface s;
    s.degree = degree;
    for (int k = 0; k < n; ++k)
        for (int c = 0; c < channels; ++c)
            s.coeff[k][c] = x.at<double>(k, c);
    return s;
}

double deltaE(const Sample& s, const double* model) {
    const double dl = s.value[0] - model[0], da = s.value[1] - model[1], db = s.value[2] - model[2];
    return std::sqrt(dl * dl + da * da + db * db);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

struct Segmenter {
    int width, height, longSide;
    cv::Mat rgb; // CV_8UC3, straight colour
    cv::Mat lab; // CV_32FC3, CIE Lab
    Surface model;
    cv::Mat deltaMap;  // CV_32F, ΔE to the background model
    cv::Mat shadowish; // CV_8U, 255 where a pixel looks like the background in shade
    double tBg = 8;    // ΔE below which a pixel looks like background

    Segmenter(const cv::Mat& rgbIn) : width(rgbIn.cols), height(rgbIn.rows), rgb(rgbIn) {
        longSide = std::max(width, height);
        lab = toLab(rgb);
    }

    /// CIE Lab (D65) of sRGB bytes. Our own, because OpenCV's 8-bit conversion builds its tables on first
    /// use (a quarter of a second, paid by every command-line run) and its float one wants float input.
    static cv::Mat toLab(const cv::Mat& rgb) {
        static const std::array<float, 256> linear = [] {
            std::array<float, 256> t{};
            for (int i = 0; i < 256; ++i) {
                const double c = i / 255.0;
                t[std::size_t(i)] = float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
            }
            return t;
        }();
        // Lab's cube-root curve, tabulated over [0, 1.25) and read with linear interpolation (an error far
        // below 0.01 ΔE); X / Xn and Z / Zn reach a little above 1 for saturated colours.
        constexpr int steps = 20480;
        constexpr float range = 1.25f;
        static const std::vector<float> curve = [] {
            std::vector<float> t(steps + 2);
            for (int i = 0; i < steps + 2; ++i) {
                const double v = double(i) * range / steps;
                t[std::size_t(i)] = float(v > 0.008856 ? std::cbrt(v) : 7.787 * v + 16.0 / 116.0);
            }
            return t;
        }();
        cv::Mat out(rgb.rows, rgb.cols, CV_32FC3);
        cv::parallel_for_(cv::Range(0, rgb.rows), [&](const cv::Range& rows) {
            auto f = [](float t) {
                const float pos = std::clamp(t, 0.f, range * 0.9999f) * (steps / range);
                const int i = int(pos);
                const float w = pos - float(i);
                return curve[std::size_t(i)] + w * (curve[std::size_t(i) + 1] - curve[std::size_t(i)]);
            };
            for (int y = rows.start; y < rows.end; ++y) {
                const cv::Vec3b* in = rgb.ptr<cv::Vec3b>(y);
                cv::Vec3f* o = out.ptr<cv::Vec3f>(y);
                for (int x = 0; x < rgb.cols; ++x) {
                    const float r = linear[in[x][0]], g = linear[in[x][1]], b = linear[in[x][2]];
                    const float fx = f((0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.950456f);
                    const float fy = f(0.2126729f * r + 0.7151522f * g + 0.0721750f * b);
                    const float fz = f((0.0193339f * r + 0.1191920f * g + 0.9503041f * b) / 1.088754f);
                    o[x] = cv::Vec3f(116.f * fy - 16.f, 500.f * (fx - fy), 200.f * (fy - fz));
                }
            }
        });
        return out;
    }

    int scaled(double fraction, int atLeast) const {
        return std::max(atLeast, int(std::lround(fraction * longSide)));
    }

    float uOf(int x) const { return width > 1 ? float(2.0 * x / (width - 1) - 1.0) : 0.f; }
    float vOf(int y) const { return height > 1 ? float(2.0 * y / (height - 1) - 1.0) : 0.f; }

    Sample sampleAt(int x, int y) const {
        const auto& l = lab.at<cv::Vec3f>(y, x);
        const auto& c = rgb.at<cv::Vec3b>(y, x);
        return {uOf(x), vOf(y), {l[0], l[1], l[2], float(c[0]), float(c[1]), float(c[2])}};
    }

    /// Border ring model: robust against the figure touching an edge (its pixels are outliers to the
    /// dominant background colour and drop out of the fit).
    void fitBorder() {
        const int ring = scaled(0.004, 2);
        std::vector<Sample> samples;
        // Every ring pixel: a sampling grid coarser than a narrow image would leave the surface's terms
        // undetermined between the samples.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (x < ring || y < ring || x >= width - ring || y >= height - ring)
                    samples.push_back(sampleAt(x, y));
                else
                    x = width - ring - 1;
        // Start from the ring's median colour, then let the fitted surface decide the inliers.
        std::array<double, channels> med{};
        for (int c = 0; c < channels; ++c) {
            std::vector<double> values;
            values.reserve(samples.size());
            for (const auto& s : samples)
                values.push_back(s.value[c]);
            med[c] = median(std::move(values));
        }
        std::vector<std::uint8_t> use(samples.size());
        std::vector<double> residual(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i)
            use[i] = deltaE(samples[i], med.data()) < 25;
        double tol = 18;
        for (int iteration = 0; iteration < 4; ++iteration) {
            // A border of two unlike halves may leave nothing near the median: then all of it counts.
            if (std::find(use.begin(), use.end(), 1) == use.end()) std::fill(use.begin(), use.end(), 1);
            model = fitSurface(samples, use, 2);
            std::vector<double> inlierResiduals;
            for (std::size_t i = 0; i < samples.size(); ++i) {
                double m[channels];
                model.at(samples[i].u, samples[i].v, m);
                residual[i] = deltaE(samples[i], m);
                if (use[i]) inlierResiduals.push_back(residual[i]);
            }
            tol = std::clamp(3 * median(inlierResiduals) + 4, 5.0, 18.0);
            for (std::size_t i = 0; i < samples.size(); ++i)
                use[i] = residual[i] < tol;
        }
        tBg = tol;
    }

    /// Refits a cubic surface to the background found so far (eroded, so no outline pixel joins in).
    void refit(const cv::Mat& background) {
        cv::Mat core;
        cv::erode(background, core, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
        const int step = std::max(1, int(std::sqrt(double(width) * height / 40000.0)));
        std::vector<Sample> samples;
        for (int y = 0; y < height; y += step) {
            const std::uint8_t* row = core.ptr<std::uint8_t>(y);
            for (int x = (y / step) % 2; x < width; x += step)
                if (row[x]) samples.push_back(sampleAt(x, y));
        }
        if (samples.size() < 200) return;
        std::vector<std::uint8_t> use(samples.size(), 1);
        model = fitSurface(samples, use, 3);
        std::vector<double> residuals;
        residuals.reserve(samples.size());
        for (const auto& s : samples) {
            double m[channels];
            model.at(s.u, s.v, m);
            residuals.push_back(deltaE(s, m));
        }
        tBg = std::clamp(3 * median(std::move(residuals)) + 3, 4.0, 18.0);
    }

    /// ΔE to the model for every pixel, and the shade test: a pixel is a shadow on the background when its
    /// colour is the model's colour scaled down (a multiplicative darkening, in any channel the same).
    void computeDelta() {
        deltaMap.create(height, width, CV_32F);
        shadowish.create(height, width, CV_8U);
        const int n = Surface::termCount(model.degree);
        const double chromaTol = std::max(4.0, 0.8 * tBg);
        cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
            std::vector<double> rowCoeff(std::size_t(4 * channels));
            for (int y = rows.start; y < rows.end; ++y) {
                // The surface along one row is a cubic in u.
                const double v = vOf(y);
                for (int c = 0; c < channels; ++c) {
                    const auto& k = model.coeff;
                    double c0 = k[0][c] + k[2][c] * v + k[5][c] * v * v, c1 = k[1][c] + k[4][c] * v,
                           c2 = k[3][c], c3 = 0;
                    if (n == 10) {
                        c0 += k[9][c] * v * v * v;
                        c1 += k[8][c] * v * v;
                        c2 += k[7][c] * v;
                        c3 = k[6][c];
                    }
                    rowCoeff[std::size_t(4 * c)] = c0;
                    rowCoeff[std::size_t(4 * c + 1)] = c1;
                    rowCoeff[std::size_t(4 * c + 2)] = c2;
                    rowCoeff[std::size_t(4 * c + 3)] = c3;
                }
                const cv::Vec3f* labRow = lab.ptr<cv::Vec3f>(y);
                const cv::Vec3b* rgbRow = rgb.ptr<cv::Vec3b>(y);
                float* out = deltaMap.ptr<float>(y);
                std::uint8_t* shade = shadowish.ptr<std::uint8_t>(y);
                for (int x = 0; x < width; ++x) {
                    const double u = uOf(x);
                    double m[channels];
                    for (int c = 0; c < channels; ++c) {
                        const double* q = &rowCoeff[std::size_t(4 * c)];
                        m[c] = ((q[3] * u + q[2]) * u + q[1]) * u + q[0];
                    }
                    const double dl = labRow[x][0] - m[0], da = labRow[x][1] - m[1], db = labRow[x][2] - m[2];
                    out[x] = float(std::sqrt(dl * dl + da * da + db * db));
                    // Shade: I = s B with s in [0.55, 0.97]; the rest after that scaling must be small.
                    const double r = rgbRow[x][0], g = rgbRow[x][1], b = rgbRow[x][2];
                    const double bb = m[3] * m[3] + m[4] * m[4] + m[5] * m[5];
                    bool isShade = false;
                    if (bb > 1 && dl < -1.5) {
                        const double s = (r * m[3] + g * m[4] + b * m[5]) / bb;
                        if (s > 0.55 && s < 0.985) {
                            const double er = r - s * m[3], eg = g - s * m[4], eb = b - s * m[5];
                            isShade = std::sqrt(er * er + eg * eg + eb * eb) < chromaTol;
                        }
                    }
                    shade[x] = isShade ? 255 : 0;
                }
            }
        });
    }

    /// The background-like pixels connected to the image border.
    cv::Mat floodFromBorder(const cv::Mat& candidates, int connectivity, cv::Mat* labelsOut = nullptr,
                            cv::Mat* statsOut = nullptr) const {
        cv::Mat labels, stats, centroids;
        const int count =
            cv::connectedComponentsWithStats(candidates, labels, stats, centroids, connectivity, CV_32S);
        std::vector<std::uint8_t> touches(std::size_t(count), 0);
        for (int x = 0; x < width; ++x) {
            touches[std::size_t(labels.at<int>(0, x))] = 1;
            touches[std::size_t(labels.at<int>(height - 1, x))] = 1;
        }
        for (int y = 0; y < height; ++y) {
            touches[std::size_t(labels.at<int>(y, 0))] = 1;
            touches[std::size_t(labels.at<int>(y, width - 1))] = 1;
        }
        touches[0] = 0;
        cv::Mat out(height, width, CV_8U);
        for (int y = 0; y < height; ++y) {
            const int* l = labels.ptr<int>(y);
            std::uint8_t* o = out.ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x)
                o[x] = touches[std::size_t(l[x])] ? 255 : 0;
        }
        if (labelsOut) *labelsOut = labels;
        if (statsOut) *statsOut = stats;
        return out;
    }

    cv::Mat backgroundLike() const {
        cv::Mat m;
        cv::compare(deltaMap, tBg, m, cv::CMP_LT);
        return m;
    }

    /// A soft shadow under the figure counts as background: shaded pixels with no edge in them, reached
    /// from the background, at the figure's feet. The edge test keeps out figure parts that merely are
    /// darker background colours (a grey shoe on light grey): their outline is a step, a cast shadow
    /// fades out.
    void addShadow(cv::Mat& background) const {
        // Most images have no shade beside the background at all.
        cv::Mat rim;
        cv::dilate(background, rim, cv::Mat());
        cv::bitwise_and(rim, shadowish, rim);
        cv::bitwise_and(rim, ~background, rim);
        if (cv::countNonZero(rim) < std::max(20.0, 0.00002 * width * height)) return;
        // The edge test on a half-size copy: a cast shadow's slope is gentle at any scale.
        const bool reduce = longSide >= 1024;
        cv::Mat l, gx, gy, grad;
        cv::extractChannel(lab, l, 0);
        if (reduce) cv::resize(l, l, cv::Size((width + 1) / 2, (height + 1) / 2), 0, 0, cv::INTER_AREA);
        const double sigma = std::max(1.0, 0.0008 * longSide / (reduce ? 2 : 1));
        cv::GaussianBlur(l, l, cv::Size(0, 0), sigma);
        cv::Sobel(l, gx, CV_32F, 1, 0, 3, 1.0 / 8);
        cv::Sobel(l, gy, CV_32F, 0, 1, 3, 1.0 / 8);
        cv::magnitude(gx, gy, grad);
        cv::Mat flat, candidates;
        // 1.2 ΔL per pixel at the image service's size.
        cv::compare(grad, 1.2 * 1536.0 / longSide * (reduce ? 2 : 1), flat, cv::CMP_LT);
        if (reduce) cv::resize(flat, flat, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
        cv::bitwise_and(shadowish, flat, candidates);
        cv::bitwise_or(candidates, background, candidates);
        cv::Mat shade = floodFromBorder(candidates, 4);
        cv::bitwise_and(shade, ~background, shade);
        // Smooth shading inside the figure also passes the edge test once a light part of it has joined
        // the background (a grey shirt lit to the background's grey on one side). A contact shadow is a
        // flat patch at the feet: it starts in the lowest quarter of the figure, is not tall, and lies
        // inside the image (legs running off the bottom edge cast none there, but grey trousers are flat).
        const cv::Rect figure = cv::boundingRect(~background);
        cv::Mat labels, stats, centroids;
        const int count = cv::connectedComponentsWithStats(shade, labels, stats, centroids, 8, CV_32S);
        std::vector<std::uint8_t> isShadow(std::size_t(count), 0);
        for (int i = 1; i < count; ++i) {
            const int top = stats.at<int>(i, cv::CC_STAT_TOP), tall = stats.at<int>(i, cv::CC_STAT_HEIGHT);
            const int left = stats.at<int>(i, cv::CC_STAT_LEFT), wide = stats.at<int>(i, cv::CC_STAT_WIDTH);
            const bool inside = top > 0 && left > 0 && top + tall < height && left + wide < width;
            isShadow[std::size_t(i)] =
                inside && top >= figure.y + 0.75 * figure.height && tall <= 0.2 * figure.height;
        }
        for (int y = 0; y < height; ++y) {
            const int* lr = labels.ptr<int>(y);
            std::uint8_t* b = background.ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x)
                if (isShadow[std::size_t(lr[x])]) b[x] = 255;
        }
    }

    /// Background-like pockets closed off from the border: gaps between an arm and the body, and the small
    /// spaces between hair strands.
    void openEnclosedPockets(cv::Mat& background) const {
        cv::Mat like = backgroundLike();
        cv::Mat enclosed;
        cv::bitwise_and(like, ~background, enclosed);
        cv::Mat labels, stats, centroids;
        const int count = cv::connectedComponentsWithStats(enclosed, labels, stats, centroids, 4, CV_32S);
        if (count <= 1) return;
        cv::Mat distance;
        cv::distanceTransform(~background, distance, cv::DIST_L2, 3);
        std::vector<double> sum(std::size_t(count), 0);
        std::vector<float> nearest(std::size_t(count), 1e9f);
        for (int y = 0; y < height; ++y) {
            const int* lr = labels.ptr<int>(y);
            const float* d = deltaMap.ptr<float>(y);
            const float* dist = distance.ptr<float>(y);
            for (int x = 0; x < width; ++x) {
                if (!lr[x]) continue;
                sum[std::size_t(lr[x])] += d[x];
                nearest[std::size_t(lr[x])] = std::min(nearest[std::size_t(lr[x])], dist[x]);
            }
        }
        const double pixels = double(width) * height;
        const double pocketReach = 0.015 * longSide;
        std::vector<std::uint8_t> open(std::size_t(count), 0);
        for (int i = 1; i < count; ++i) {
            const double area = stats.at<int>(i, cv::CC_STAT_AREA);
            const double mean = sum[std::size_t(i)] / area;
            // Both must show the background's own colour (only noise away from the model), or a white
            // shoe inside its outline on a white background would be cut away.
            const bool plain = mean < tBg / 2;
            const bool gap = plain && area >= 0.0003 * pixels;
            const bool pocket = plain && nearest[std::size_t(i)] <= pocketReach && area <= 0.001 * pixels;
            open[std::size_t(i)] = gap || pocket;
        }
        for (int y = 0; y < height; ++y) {
            const int* lr = labels.ptr<int>(y);
            std::uint8_t* b = background.ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x)
                if (open[std::size_t(lr[x])]) b[x] = 255;
        }
    }

    /// Every sizeable foreground region, and the small ones close to them (a hand, a loose strand).
    /// Returns false when nothing is left.
    bool keepInstances(cv::Mat& foreground) const {
        cv::Mat labels, stats, centroids;
        const int count = cv::connectedComponentsWithStats(foreground, labels, stats, centroids, 8, CV_32S);
        int largest = 0;
        for (int i = 1; i < count; ++i)
            largest = std::max(largest, stats.at<int>(i, cv::CC_STAT_AREA));
        const double pixels = double(width) * height;
        const double sizeable = std::max({0.0005 * pixels, 0.02 * largest, 16.0});
        const double crumb = std::max(4.0, 0.00001 * pixels);
        std::vector<std::uint8_t> keep(std::size_t(count), 0);
        bool any = false;
        for (int i = 1; i < count; ++i)
            if (stats.at<int>(i, cv::CC_STAT_AREA) >= sizeable) keep[std::size_t(i)] = 1, any = true;
        if (!any) return false;
        cv::Mat kept(height, width, CV_8U);
        for (int y = 0; y < height; ++y) {
            const int* lr = labels.ptr<int>(y);
            std::uint8_t* k = kept.ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x)
                k[x] = keep[std::size_t(lr[x])] ? 0 : 255;
        }
        cv::Mat distance;
        cv::distanceTransform(kept, distance, cv::DIST_L2, 3);
        const float reach = float(0.026 * longSide);
        std::vector<std::uint8_t> near(std::size_t(count), 0);
        for (int y = 0; y < height; ++y) {
            const int* lr = labels.ptr<int>(y);
            const float* d = distance.ptr<float>(y);
            for (int x = 0; x < width; ++x)
                if (lr[x] && d[x] <= reach) near[std::size_t(lr[x])] = 1;
        }
        for (int i = 1; i < count; ++i)
            if (!keep[std::size_t(i)] && near[std::size_t(i)] && stats.at<int>(i, cv::CC_STAT_AREA) >= crumb)
                keep[std::size_t(i)] = 1;
        for (int y = 0; y < height; ++y) {
            const int* lr = labels.ptr<int>(y);
            std::uint8_t* f = foreground.ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x)
                f[x] = keep[std::size_t(lr[x])] ? 255 : 0;
        }
        return true;
    }

    /// Binary figure mask (255 = figure), or empty when the image holds no figure.
    cv::Mat segment() {
        fitBorder();
        computeDelta();
        cv::Mat background = floodFromBorder(backgroundLike(), 4);
        refit(background);
        computeDelta();
        background = floodFromBorder(backgroundLike(), 4);
        addShadow(background);
        openEnclosedPockets(background);
        cv::Mat foreground = ~background;
        if (!keepInstances(foreground)) return {};
        return foreground;
    }

    /// Alpha along the outline and colours there cleaned of the background. Where a pixel mixes figure
    /// colour F and background colour B, I = aF + (1 - a)B, so a is the projection of I - B on F - B, with
    /// F taken from the nearest pixel well inside the figure. Pixels outside the mask stay transparent;
    /// pixels inside but away from the outline are opaque.
    cv::Mat softAlpha(const cv::Mat& figure, cv::Mat& colour) const {
        cv::Mat alpha = figure.clone();
        const float band = float(scaled(0.003, 2));
        // Only the figure's box (and a rim of background) has anything to do.
        const int rim = int(2 * band) + 2;
        cv::Rect box = cv::boundingRect(figure);
        box = cv::Rect(box.x - rim, box.y - rim, box.width + 2 * rim, box.height + 2 * rim) &
              cv::Rect(0, 0, width, height);
        const cv::Mat boxFigure = figure(box), boxDelta = deltaMap(box);
        cv::Mat boxAlpha = alpha(box), boxColour = colour(box);
        cv::Mat inside;
        cv::distanceTransform(boxFigure, inside, cv::DIST_L2, 3);
        cv::Mat notSolid;
        cv::compare(inside, band, notSolid, cv::CMP_LE); // 255 outside and in the band
        cv::Mat nearestDistance, nearestLabel;
        cv::distanceTransform(notSolid, nearestDistance, nearestLabel, cv::DIST_L2, 3, cv::DIST_LABEL_PIXEL);
        double maxLabel = 0;
        cv::minMaxLoc(nearestLabel, nullptr, &maxLabel);
        std::vector<cv::Vec3b> solidColour(std::size_t(maxLabel) + 1);
        bool anySolid = false;
        for (int y = 0; y < box.height; ++y) {
            const std::uint8_t* ns = notSolid.ptr<std::uint8_t>(y);
            const int* lr = nearestLabel.ptr<int>(y);
            const cv::Vec3b* c = boxColour.ptr<cv::Vec3b>(y);
            for (int x = 0; x < box.width; ++x)
                if (!ns[x]) solidColour[std::size_t(lr[x])] = c[x], anySolid = true;
        }
        const double tFg = tBg + 14;
        cv::parallel_for_(cv::Range(0, box.height), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const float* in = inside.ptr<float>(y);
                const int* lr = nearestLabel.ptr<int>(y);
                const float* d = boxDelta.ptr<float>(y);
                std::uint8_t* a = boxAlpha.ptr<std::uint8_t>(y);
                cv::Vec3b* c = boxColour.ptr<cv::Vec3b>(y);
                for (int x = 0; x < box.width; ++x) {
                    if (in[x] <= 0 || in[x] > band) continue;
                    double m[channels];
                    model.at(uOf(box.x + x), vOf(box.y + y), m);
                    const double bg[3] = {m[3], m[4], m[5]};
                    double fg[3] = {double(c[x][0]), double(c[x][1]), double(c[x][2])};
                    if (anySolid) {
                        const cv::Vec3b& f = solidColour[std::size_t(lr[x])];
                        fg[0] = f[0], fg[1] = f[1], fg[2] = f[2];
                    }
                    double fb2 = 0, ib = 0;
                    for (int k = 0; k < 3; ++k) {
                        fb2 += (fg[k] - bg[k]) * (fg[k] - bg[k]);
                        ib += (c[x][k] - bg[k]) * (fg[k] - bg[k]);
                    }
                    double value;
                    if (fb2 >= 15.0 * 15.0)
                        value = ib / fb2;
                    else
                        value = (d[x] - tBg / 2) / (tFg - tBg / 2);
                    value = std::clamp(value, 0.0, 1.0);
                    a[x] = std::uint8_t(std::lround(value * 255));
                    if (value >= 1 || value <= 0) continue;
                    // Un-mix the background; at very low coverage the figure colour itself is the better
                    // guess.
                    for (int k = 0; k < 3; ++k) {
                        const double clean = value < 0.2 ? fg[k] : bg[k] + (c[x][k] - bg[k]) / value;
                        c[x][k] = cv::saturate_cast<std::uint8_t>(clean);
                    }
                }
            }
        });
        return alpha;
    }
};

/// An image whose border is mostly transparent already is a cut-out: its own alpha is the mask.
bool hasTransparentBackground(const cv::Mat& alpha) {
    std::size_t clear = 0, total = 0;
    auto count = [&](int x, int y) {
        ++total;
        if (alpha.at<std::uint8_t>(y, x) <= 8) ++clear;
    };
    for (int x = 0; x < alpha.cols; ++x)
        count(x, 0), count(x, alpha.rows - 1);
    for (int y = 1; y + 1 < alpha.rows; ++y)
        count(0, y), count(alpha.cols - 1, y);
    return clear * 2 >= total;
}

Image toImage(const cv::Mat& rgb, const cv::Mat& alpha) {
    std::vector<std::uint8_t> pixels(std::size_t(rgb.cols) * std::size_t(rgb.rows) * 4);
    cv::Mat rgba(rgb.rows, rgb.cols, CV_8UC4, pixels.data());
    const cv::Mat parts[] = {rgb, alpha};
    const int fromTo[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::mixChannels(parts, 2, &rgba, 1, fromTo, 4);
    Image::premultiply(pixels);
    return Image(rgb.cols, rgb.rows, std::move(pixels));
}

/// Trims to the box of visible pixels, pads by p on each side and encodes.
std::vector<std::uint8_t> compose(const Image& matte, double margin) {
    int left = matte.width(), top = matte.height(), right = -1, bottom = -1;
    for (int y = 0; y < matte.height(); ++y)
        for (int x = 0; x < matte.width(); ++x)
            if (matte.pixel(x, y)[3]) {
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
    if (right < 0) throw Failure(Failure::Kind::noForeground);
    const int boxW = right - left + 1, boxH = bottom - top + 1;
    if (!std::isfinite(margin) || margin < 0) margin = 0;
    const double padding = std::round(margin * std::max(boxW, boxH));
    const double canvasW = boxW + 2 * padding, canvasH = boxH + 2 * padding;
    if (canvasW > ImageCodec::maxSide || canvasH > ImageCodec::maxSide ||
        canvasW * canvasH > double(ImageCodec::maxPixels))
        throw Failure(Failure::Kind::badImage);
    const int p = int(padding), w = int(canvasW), h = int(canvasH);
    std::vector<std::uint8_t> pixels(std::size_t(w) * std::size_t(h) * 4, 0);
    for (int y = 0; y < boxH; ++y)
        std::memcpy(pixels.data() + (std::size_t(y + p) * std::size_t(w) + std::size_t(p)) * 4,
                    matte.pixel(left, top + y), std::size_t(boxW) * 4);
    try {
        return ImageCodec::encodePng(Image(w, h, std::move(pixels)));
    } catch (const Error&) {
        throw Failure(Failure::Kind::badImage);
    }
}

} // namespace

Image matte(const Image& image) {
    if (image.empty()) throw Failure(Failure::Kind::badImage);
    try {
        // Opaque pixels need no un-premultiplying, and most images are opaque.
        cv::Mat rgba(image.height(), image.width(), CV_8UC4, const_cast<std::uint8_t*>(image.data()));
        cv::Mat rgb, inputAlpha;
        cv::extractChannel(rgba, inputAlpha, 3);
        double minAlpha = 255;
        cv::minMaxLoc(inputAlpha, &minAlpha);
        const bool translucent = minAlpha < 255;
        std::vector<std::uint8_t> straight;
        if (translucent) {
            straight = Image::unpremultiplied(image);
            rgba = cv::Mat(image.height(), image.width(), CV_8UC4, straight.data());
        }
        if (translucent && hasTransparentBackground(inputAlpha)) return image;
        cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);

        // A very large image is segmented on a reduced copy; its alpha is scaled back up and the colours
        // stay as they are.
        cv::Mat work = rgb;
        const bool reduced = double(rgb.total()) > maxWorkPixels;
        if (reduced) {
            const double f = std::sqrt(maxWorkPixels / double(rgb.total()));
            cv::resize(rgb, work, cv::Size(std::max(1, int(rgb.cols * f)), std::max(1, int(rgb.rows * f))), 0,
                       0, cv::INTER_AREA);
        }
        Segmenter segmenter(work);
        cv::Mat figure = segmenter.segment();
        if (figure.empty()) throw Failure(Failure::Kind::noForeground);
        cv::Mat alpha = segmenter.softAlpha(figure, work);
        if (reduced) {
            cv::resize(alpha, alpha, rgb.size(), 0, 0, cv::INTER_LINEAR);
            work = rgb;
        }
        if (translucent) cv::min(alpha, inputAlpha, alpha);
        // Coverage this faint is noise, and it would only widen the trim.
        cv::threshold(alpha, alpha, 3, 0, cv::THRESH_TOZERO);
        if (cv::countNonZero(alpha) == 0) throw Failure(Failure::Kind::noForeground);
        return toImage(work, alpha);
    } catch (const cv::Exception& e) {
        throw SegmentationError("Couldn't cut out the image: " + e.msg);
    }
}

std::vector<std::uint8_t> cutout(const std::vector<std::uint8_t>& png, double margin) {
    Image image;
    try {
        image = ImageCodec::decode(png);
    } catch (const ImageCodec::DecodeError&) {
        throw Failure(Failure::Kind::badImage);
    }
    return compose(matte(image), margin);
}

} // namespace nodlet::BackgroundRemover
