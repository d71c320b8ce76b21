/*
 * Checks how an equirectangular picture of the surroundings becomes diffuse light, using
 * surroundings whose answer can be worked out by hand. The helper paints such a picture by asking
 * EnvironmentLight::direction where each pixel looks, so the harmonics test leans on the mapping
 * that the first test pins down. Those pixels then pass through sphericalHarmonics and evaluate,
 * while the last test covers the colour conversion of stored image pixels.
 */
#include "gfx/EnvironmentLight.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace nodlet;

namespace {
std::vector<float> fill(int w, int h, const std::function<glm::vec3(glm::vec3)>& radiance) {
    std::vector<float> rgba(std::size_t(w) * std::size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Adding 0.5 samples at the pixel's centre: in a picture 64 wide, column 0 looks along
            // u = 0.5 / 64, not along the seam at u = 0.
            const glm::vec3 c = radiance(
                EnvironmentLight::direction((float(x) + 0.5f) / float(w), (float(y) + 0.5f) / float(h)));
            float* p = rgba.data() + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 1.0f;
        }
    return rgba;
}
} // namespace

TEST(EnvironmentLight, EquirectangularDirections) {
    struct Case {
        float u, v;
        glm::vec3 direction;
    };
    // The picture's middle looks along −z, u grows towards +x, and v runs from straight up at 0 to
    // straight down at 1.
    for (const Case c :
         {Case{0.5f, 0.5f, {0, 0, -1}}, Case{0.75f, 0.5f, {1, 0, 0}}, Case{0.25f, 0.5f, {-1, 0, 0}},
          Case{0.0f, 0.5f, {0, 0, 1}}, Case{0.5f, 0.0f, {0, 1, 0}}, Case{0.5f, 1.0f, {0, -1, 0}}}) {
        const glm::vec3 d = EnvironmentLight::direction(c.u, c.v);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(d[k], c.direction[k], 1e-5f) << c.u << "," << c.v;
    }
}

TEST(EnvironmentLight, HarmonicsGiveTheIrradianceOfKnownSurroundings) {
    // Uniform surroundings of radiance L light every normal with L (irradiance π·L, divided by π).
    const auto uniform = EnvironmentLight::sphericalHarmonics(
        fill(64, 32, [](glm::vec3) { return glm::vec3(0.5f, 0.25f, 1.0f); }), 64, 32);
    for (glm::vec3 n : {glm::vec3(0, 1, 0), glm::vec3(1, 0, 0), glm::vec3(0, 0, -1)}) {
        const glm::vec3 e = EnvironmentLight::evaluate(uniform, n);
        EXPECT_NEAR(e.r, 0.5f, 0.01f);
        EXPECT_NEAR(e.g, 0.25f, 0.01f);
        EXPECT_NEAR(e.b, 1.0f, 0.02f);
    }
    // White sky, black ground: facing up sees the whole sky (1), sideways half of it (0.5), down none.
    const auto sky = EnvironmentLight::sphericalHarmonics(
        fill(128, 64, [](glm::vec3 d) { return glm::vec3(d.y > 0.0f ? 1.0f : 0.0f); }), 128, 64);
    EXPECT_NEAR(EnvironmentLight::evaluate(sky, {0, 1, 0}).r, 1.0f, 0.07f); // nine terms ring a little
    EXPECT_NEAR(EnvironmentLight::evaluate(sky, {1, 0, 0}).r, 0.5f, 0.02f);
    EXPECT_NEAR(EnvironmentLight::evaluate(sky, {0, -1, 0}).r, 0.0f, 0.07f);
}

TEST(EnvironmentLight, PremultipliedSrgbBecomesLinearPremultiplied) {
    // Opaque sRGB 0.5 grey → linear 0.214; half-covered white stays half.
    const Image img(2, 1, {128, 128, 128, 255, 128, 128, 128, 128});
    const auto px = EnvironmentLight::linearPixels(img);
    EXPECT_NEAR(px[0], 0.2158f, 1e-3f);
    EXPECT_NEAR(px[3], 1.0f, 1e-6f);
    // The stored 128 is already multiplied by its alpha of 128, so the colour itself is 1, stays 1
    // in linear light and is multiplied by 0.502 again. Converting the stored value directly would
    // give about 0.216.
    EXPECT_NEAR(px[4], 0.502f, 1e-2f);
    EXPECT_NEAR(px[7], 0.502f, 1e-2f);
    EXPECT_NEAR(EnvironmentLight::toSrgb(EnvironmentLight::toLinear(0.3f)), 0.3f, 1e-5f);
}
