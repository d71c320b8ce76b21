/*
 * Turns an image of the surroundings into diffuse light for a surface normal. Pixels become linear
 * floats in linearPixels, sphericalHarmonics sums them over the sphere into nine coefficients, and
 * evaluate rebuilds the light from those. The last two share one basis, so its order and constants
 * must match on both sides.
 */
#include "gfx/EnvironmentLight.hpp"

#include <algorithm>
#include <cmath>
#include <glm/common.hpp>

namespace nodlet::EnvironmentLight {

// Input outside 0…1 is clamped. The switch point 0.04045 divided by 12.92 is about 0.0031308,
// where toSrgb switches back.
float toLinear(float c) {
    c = std::clamp(c, 0.0f, 1.0f);
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float toSrgb(float c) {
    c = std::clamp(c, 0.0f, 1.0f);
    return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

std::vector<float> linearPixels(const Image& image) {
    float table[256];
    for (int i = 0; i < 256; ++i)
        table[i] = toLinear(float(i) / 255.0f);
    const std::size_t n = std::size_t(image.width()) * std::size_t(image.height());
    std::vector<float> out(n * 4);
    const std::uint8_t* p = image.data();
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        const unsigned a = p[3];
        const float alpha = float(a) / 255.0f;
        for (int c = 0; c < 3; ++c) {
            // Colour is stored multiplied by alpha, so it is divided out, with rounding, before
            // the table lookup: 64 at alpha 128 gives 128. The cap keeps the index inside the
            // table when colour exceeds alpha, and alpha 0 avoids the division.
            const unsigned straight = a ? std::min(255u, (p[c] * 255u + a / 2) / a) : 0u;
            out[i * 4 + c] = table[straight] * alpha;
        }
        out[i * 4 + 3] = alpha;
    }
    return out;
}

// The image centre (0.5, 0.5) looks along -z, u = 0.75 along +x, and v = 0 straight up along +y.
glm::vec3 direction(float u, float v) {
    const float pi = 3.14159265f;
    const float phi = (u - 0.5f) * 2.0f * pi, theta = v * pi;
    return {std::sin(theta) * std::sin(phi), std::cos(theta), -std::sin(theta) * std::cos(phi)};
}

namespace {
// Expects a unit vector. The order is one constant, three linear and five quadratic terms, and the
// band factors in sphericalHarmonics rely on it.
std::array<float, 9> basis(glm::vec3 n) {
    return {0.282095f,
            0.488603f * n.y,
            0.488603f * n.z,
            0.488603f * n.x,
            1.092548f * n.x * n.y,
            1.092548f * n.y * n.z,
            0.315392f * (3.0f * n.z * n.z - 1.0f),
            1.092548f * n.x * n.z,
            0.546274f * (n.x * n.x - n.y * n.y)};
}
} // namespace

std::array<glm::vec3, 9> sphericalHarmonics(const std::vector<float>& rgba, int width, int height) {
    std::array<glm::vec3, 9> sh{};
    // Empty sizes or too short a buffer give all zeros, which evaluate turns into black.
    if (width <= 0 || height <= 0 || rgba.size() < std::size_t(width) * std::size_t(height) * 4) return sh;
    const double pi = 3.14159265358979;
    std::array<double, 27> acc{};
    for (int y = 0; y < height; ++y) {
        const float v = (float(y) + 0.5f) / float(height);
        // Rows near the poles cover less of the sphere, hence the sine; over the whole image the
        // weights add up to about 4π.
        const double solidAngle = (2.0 * pi / width) * (pi / height) * std::sin(double(v) * pi);
        for (int x = 0; x < width; ++x) {
            const float u = (float(x) + 0.5f) / float(width);
            const auto b = basis(direction(u, v));
            const float* p = rgba.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
            for (int k = 0; k < 9; ++k)
                for (int c = 0; c < 3; ++c)
                    acc[std::size_t(k * 3 + c)] += double(p[c]) * b[std::size_t(k)] * solidAngle;
        }
    }
    // Convolution with the clamped cosine (π, 2π/3, π/4 per band), then ÷ π.
    const double band[9] = {1.0, 2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 0.25, 0.25, 0.25, 0.25, 0.25};
    // With the division by π included, surroundings of constant 1 evaluate to about 1 for every
    // normal.
    for (int k = 0; k < 9; ++k)
        for (int c = 0; c < 3; ++c)
            sh[std::size_t(k)][c] = float(acc[std::size_t(k * 3 + c)] * band[k]);
    return sh;
}

glm::vec3 evaluate(const std::array<glm::vec3, 9>& sh, glm::vec3 n) {
    const auto b = basis(n);
    glm::vec3 out(0.0f);
    for (int k = 0; k < 9; ++k)
        out += sh[std::size_t(k)] * b[std::size_t(k)];
    // Nine terms can swing below zero opposite a strong light, and negative light is cut off here.
    return glm::max(out, glm::vec3(0.0f));
}

} // namespace nodlet::EnvironmentLight
