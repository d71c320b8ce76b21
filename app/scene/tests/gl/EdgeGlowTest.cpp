// The edge glow on Mesa's software GL: its blur and compose against a C++ reference of the same
// formulas on small synthetic targets, and how it is compiled and how a failed compile is reported.
#include "scene/EdgeGlow.hpp"

#include "gfx/OffscreenRenderer.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace nodlet;

namespace {

constexpr int viewSize = 64;
constexpr int halfSize = viewSize / 2;

// ---- reference: the technique's formulas in C++, in top-down texture coordinates ----

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

Rgba at(const FloatImage& img, int x, int y) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return {}; // the zero border
    const float* p = img.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

/// Linear filtering with a zero border, as the samplers do.
Rgba sample(const FloatImage& img, float u, float v) {
    const float sx = u * float(img.width) - 0.5f, sy = v * float(img.height) - 0.5f;
    const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
    const float fx = sx - float(x0), fy = sy - float(y0);
    const Rgba c00 = at(img, x0, y0), c10 = at(img, x0 + 1, y0), c01 = at(img, x0, y0 + 1),
               c11 = at(img, x0 + 1, y0 + 1);
    auto mix = [&](float a, float b, float c, float d) {
        return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
    };
    return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g), mix(c00.b, c10.b, c01.b, c11.b),
            mix(c00.a, c10.a, c01.a, c11.a)};
}

/// 25 Gaussian taps 1.6 texels apart; colour blurred premultiplied by coverage and divided back.
FloatImage blur(const FloatImage& src, float stepU, float stepV, int outW, int outH) {
    FloatImage out{outW, outH, std::vector<float>(std::size_t(outW) * outH * 4)};
    for (int y = 0; y < outH; ++y) {
        for (int x = 0; x < outW; ++x) {
            const float u = (float(x) + 0.5f) / float(outW), v = (float(y) + 0.5f) / float(outH);
            double sr = 0, sg = 0, sb = 0, sa = 0, ws = 0;
            for (int i = -12; i <= 12; ++i) {
                const float t = float(i) / 5.0f;
                const float w = std::exp(-t * t * 0.5f);
                const Rgba c = sample(src, u + stepU * float(i) * 1.6f, v + stepV * float(i) * 1.6f);
                sr += c.r * c.a * w;
                sg += c.g * c.a * w;
                sb += c.b * c.a * w;
                sa += c.a * w;
                ws += w;
            }
            sr /= ws, sg /= ws, sb /= ws, sa /= ws;
            const double d = std::max(sa, 0.0001);
            float* o = &out.rgba[(std::size_t(y) * outW + x) * 4];
            o[0] = float(sr / d), o[1] = float(sg / d), o[2] = float(sb / d), o[3] = float(sa);
        }
    }
    return out;
}

float saturate(float v) {
    return std::clamp(v, 0.0f, 1.0f);
}

Rgba iridescence(float h) {
    const float c[4][3] = {
        {1.0f, 0.36f, 0.62f}, {1.0f, 0.62f, 0.25f}, {0.58f, 0.36f, 1.0f}, {0.30f, 0.62f, 1.0f}};
    const float s = (h - std::floor(h)) * 4.0f;
    const int k = std::min(3, int(s));
    const float f = s - float(k);
    const float* a = c[k];
    const float* b = c[(k + 1) % 4];
    return {a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f, a[2] + (b[2] - a[2]) * f, 1.0f};
}

/// The compose at top-down texture coordinate (u, v) over scene colour c (premultiplied), with the glow
/// strength `glow` at `time` seconds.
Rgba compose(Rgba c, Rgba sil, Rgba bl, float u, float v, float glow, float time) {
    const float a = sil.a, b = bl.a;
    const float g = std::clamp(glow, 0.0f, 1.6f);
    const float tm = (time / 64.0f - std::floor(time / 64.0f)) * 64.0f;
    const float line = saturate(1.0f - std::fabs(b - 0.42f) * 4.0f) * (1.0f - a);
    const float bloom = saturate(b * 1.6f) * (1.0f - a);
    const float outer = saturate(line * 1.25f + bloom * 0.45f);
    const float inner = a * saturate((1.0f - b) * 3.0f);
    const float px = u - 0.5f, py = v - 0.5f;
    const float angle = (px == 0.0f && py == 0.0f) ? 0.0f : std::atan2(py, px);
    const float hue = angle / 6.2831853f + tm * 0.18f + v * 0.35f;
    Rgba col = iridescence(hue);
    col.r = std::pow(col.r, 1.35f), col.g = std::pow(col.g, 1.35f), col.b = std::pow(col.b, 1.35f);
    const float pulse = 0.85f + 0.15f * std::sin(tm * 2.6f);
    const float go = outer * g * pulse, gi = inner * g * 0.9f;
    const float alpha = std::max(c.a, saturate(go));
    auto channel = [&](float sc, float cc) {
        return std::min(sc * (1.0f - gi * 0.35f) + cc * (go * (1.0f - c.a) + gi), alpha);
    };
    return {channel(c.r, col.r), channel(c.g, col.g), channel(c.b, col.b), alpha};
}

// ---- fixtures ----

/// A silhouette disc of radius `radius` texels at the centre: alpha 1 inside, red = glow amount, green =
/// the time phase; a soft one-texel edge so that filtering has something to do.
FloatImage disc(int size, float radius, float glow, float phase) {
    FloatImage img{size, size, std::vector<float>(std::size_t(size) * size * 4, 0.0f)};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float dx = float(x) + 0.5f - size / 2.0f, dy = float(y) + 0.5f - size / 2.0f;
            const float cover = saturate(radius - std::sqrt(dx * dx + dy * dy) + 0.5f);
            if (cover <= 0.0f) continue;
            float* p = &img.rgba[(std::size_t(y) * size + x) * 4];
            p[0] = glow * cover, p[1] = phase * cover, p[2] = 0.0f, p[3] = cover; // premultiplied
        }
    }
    return img;
}

/// Premultiplied RGBA8 back to floats.
Rgba pixel(const Image& img, int x, int y) {
    const std::uint8_t* p = img.pixel(x, y);
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

struct EdgeGlowGL : ::testing::Test {
    void SetUp() override {
        if (!OffscreenRenderer::available()) GTEST_SKIP() << "no OpenGL 3.3 context here";
        device = OffscreenRenderer::sharedRenderer();
        host = std::make_shared<OffscreenRenderer>();
        host->scene = std::make_shared<Scene>();
        host->pointOfView = Node::make();
        host->pointOfView->camera = std::make_shared<Camera>();
        host->scene->rootNode->addChild(host->pointOfView);
    }
    void TearDown() override { Log::setSink({}); }

    /// The glow's own passes minus the named ones, so tests can feed the targets those would write.
    std::shared_ptr<Technique> without(std::initializer_list<const char*> names) {
        auto t = std::make_shared<Technique>(*EdgeGlow::description());
        for (const char* n : names) {
            t->passes.erase(std::remove_if(t->passes.begin(), t->passes.end(),
                                           [&](const TechniquePass& p) { return p.name == n; }),
                            t->passes.end());
        }
        return t;
    }

    std::shared_ptr<Renderer> device;
    std::shared_ptr<OffscreenRenderer> host;
};

} // namespace

TEST_F(EdgeGlowGL, BlurMatchesTheReferenceAndIsAsWideAsItIsTall) {
    const FloatImage sil = disc(viewSize, 10.0f, 1.2f, 0.25f);
    host->setTechnique(without({"glow_scene", "glow_sil", "glow_compose"}));
    device->presetTarget("silTarget", sil);
    host->snapshot(0.0, viewSize, viewSize, 1);

    const FloatImage blurH = device->readTarget("blurH"), blurV = device->readTarget("blurV");
    ASSERT_EQ(blurH.width, halfSize);
    ASSERT_EQ(blurV.height, halfSize);
    // One half-size texel per tap step in both directions.
    const FloatImage refH = blur(sil, 1.0f / halfSize, 0.0f, halfSize, halfSize);
    const FloatImage refV = blur(refH, 0.0f, 1.0f / halfSize, halfSize, halfSize);
    float worst = 0.0f;
    for (int y = 0; y < halfSize; ++y) {
        for (int x = 0; x < halfSize; ++x) {
            const Rgba got = at(blurV, x, y), want = at(refV, x, y);
            worst = std::max({worst, std::fabs(got.a - want.a)});
            if (want.a > 0.05f) { // colour is only meaningful where something is covered
                worst = std::max({worst, std::fabs(got.r - want.r), std::fabs(got.g - want.g)});
            }
        }
    }
    EXPECT_LT(worst, 0.01f);
    // Isotropic: the blurred coverage at the same distance right of and below the centre agree.
    const int c = halfSize / 2;
    EXPECT_NEAR(at(blurV, c + 9, c).a, at(blurV, c, c + 9).a, 0.01f);
    EXPECT_GT(at(blurV, c + 9, c).a, 0.05f); // the glow reaches past the disc's edge
}

TEST_F(EdgeGlowGL, ComposeMatchesTheReference) {
    struct Case {
        const char* name;
        glm::vec4 background; // straight sRGB
        float glow;
    };
    const Case cases[] = {
        {"transparent scene", {0, 0, 0, 0}, 1.0f},
        {"dark scene", {0.08f, 0.08f, 0.08f, 1}, 1.0f},
        {"strong glow is capped", {0.33f, 0.55f, 0.75f, 1}, 3.0f},
        {"no glow", {0.33f, 0.55f, 0.75f, 1}, 0.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const FloatImage sil = disc(viewSize, 12.0f, k.glow, 0.3f);
        const FloatImage bl = blur(blur(sil, 1.0f / halfSize, 0.0f, halfSize, halfSize), 0.0f,
                                   1.0f / halfSize, halfSize, halfSize);
        host->scene->background = k.background;
        host->scene->techniqueUniforms[EdgeGlow::strengthUniform] = k.glow;
        host->setTechnique(without({"glow_sil", "glow_bh", "glow_bv"}));
        device->presetTarget("silTarget", sil);
        device->presetTarget("blurV", bl);
        const float time = 83.2f; // past the phase's 64 s turn
        const Image out = host->snapshot(time, viewSize, viewSize, 1);
        ASSERT_EQ(out.width(), viewSize);

        const Rgba scene{k.background.r * k.background.a, k.background.g * k.background.a,
                         k.background.b * k.background.a, k.background.a};
        float worst = 0.0f;
        double total = 0.0;
        for (int y = 0; y < viewSize; ++y) {
            for (int x = 0; x < viewSize; ++x) {
                const float u = (float(x) + 0.5f) / viewSize, v = (float(y) + 0.5f) / viewSize;
                const Rgba want = compose(scene, sample(sil, u, v), sample(bl, u, v), u, v, k.glow, time);
                const Rgba got = pixel(out, x, y);
                worst = std::max({worst, std::fabs(got.r - want.r), std::fabs(got.g - want.g),
                                  std::fabs(got.b - want.b), std::fabs(got.a - want.a)});
                total += std::fabs(got.r - want.r) + std::fabs(got.a - want.a);
                EXPECT_LE(got.r, got.a + 1.0f / 255.0f);
                if (k.glow == 0.0f) {
                    ASSERT_NEAR(got.r, scene.r, 1.0f / 255.0f);
                    ASSERT_NEAR(got.a, scene.a, 1.0f / 255.0f);
                }
            }
        }
        // The crisp line changes by 5 per unit of blurred coverage, so the half-float targets and the
        // filter's fixed-point weights can move a pixel by a few levels there; on average they agree.
        EXPECT_LT(worst, 5.0f / 255.0f);
        EXPECT_LT(total / (2.0 * viewSize * viewSize), 0.5 / 255.0);
    }
}

TEST_F(EdgeGlowGL, CompilesOncePerDevice) {
    ASSERT_NE(EdgeGlow::makeTechnique(device.get()), nullptr);
    const int compiled = device->programCompileCount();
    EXPECT_NE(EdgeGlow::makeTechnique(device.get()), nullptr);
    EXPECT_EQ(device->programCompileCount(), compiled);
}

TEST_F(EdgeGlowGL, AFailedCompileIsLoggedEveryTimeAndGivesNoTechnique) {
    auto broken = std::make_shared<Technique>(*EdgeGlow::description());
    broken->pass("glow_compose")->fragmentSource = "#version 330 core\nvoid main() { this is not glsl }\n";
    std::vector<std::string> lines;
    Log::setSink([&](Log::Level, const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(EdgeGlow::makeTechnique(device.get(), broken), nullptr);
    EXPECT_EQ(EdgeGlow::makeTechnique(device.get(), broken), nullptr);
    Log::setSink({});
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix = "EdgeGlow shader compile failed: ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()); // the driver's own text follows
}

TEST_F(EdgeGlowGL, NoDeviceGivesNothingAndLogsNothing) {
    std::vector<std::string> lines;
    Log::setSink([&](Log::Level, const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(EdgeGlow::makeTechnique(nullptr), nullptr);
    Log::setSink({});
    EXPECT_TRUE(lines.empty());
}
