#pragma once
// CPU side of the image-based light: decoding the environment image and projecting it on spherical
// harmonics for the diffuse part (the specular mip chain is filtered on the GPU by the renderer).
#include "platform/Image.hpp"

#include <array>
#include <glm/vec3.hpp>
#include <vector>

namespace nodlet::EnvironmentLight {

/// sRGB to linear for one channel value 0..1.
float toLinear(float srgb);
/// Linear to sRGB for one channel value 0..1 (clamped).
float toSrgb(float linear);

/// The image as linear RGBA floats (colour premultiplied), top row first.
std::vector<float> linearPixels(const Image& image);

/// Nine coefficients (band 0, then y, z, x, then xy, yz, 3z²−1, xz, x²−y²) such that their sum with the
/// basis functions at a unit normal n gives the irradiance at n divided by π, i.e. the light a white
/// Lambertian surface with normal n reflects. `rgba` is linear, width × height, equirectangular (top
/// row up, middle column along −z).
std::array<glm::vec3, 9> sphericalHarmonics(const std::vector<float>& rgba, int width, int height);
/// Evaluates coefficients at a unit normal (the shader's formula).
glm::vec3 evaluate(const std::array<glm::vec3, 9>& sh, glm::vec3 n);

/// The unit direction an equirectangular texture coordinate looks along (u across, v down from the top).
glm::vec3 direction(float u, float v);

} // namespace nodlet::EnvironmentLight
