#pragma once
// The GLSL 330 texts the renderer assembles its programs from (internal to the renderer).
#include "gfx/Geometry.hpp"
#include "gfx/Material.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace nodlet::ShaderSource {

/// Feature bits of a surface program; with the lighting model and the modifier texts they key the cache.
enum Feature : std::uint32_t {
    hasNormal = 1u << 0,
    hasTexcoord = 1u << 1,
    hasColor = 1u << 2,
    diffuseMap = 1u << 3,
    metalnessMap = 1u << 4,
    roughnessMap = 1u << 5,
    specularMap = 1u << 6,
    normalMap = 1u << 7,
    emissionMap = 1u << 8,
    occlusionMap = 1u << 9,
    alphaMask = 1u << 10,
    alphaOpaque = 1u << 11,
    environment = 1u << 12,
};

/// A modifier text split at "#pragma body": what comes before goes to file scope, the rest into the
/// body. Text without the pragma is all body.
struct ModifierParts {
    std::string globals;
    std::string body;
};
ModifierParts split(const std::string& modifier);

/// `uniform <type> <name>;` for every uniform a geometry sets.
std::string uniformDeclarations(const std::map<std::string, UniformValue>& uniforms);

std::string surfaceVertex(std::uint32_t features, const ShaderModifiers& modifiers,
                          const std::string& uniforms);
/// `lightCount` directional lights (0 to 8) are read from u_lightDirection and u_lightColor.
std::string surfaceFragment(LightingModel model, std::uint32_t features, const ShaderModifiers& modifiers,
                            const std::string& uniforms, int lightCount);

/// Particles as instanced camera-facing squares: attribute 0 (position, size), 1 (sRGB straight colour,
/// alpha); `u_image` (premultiplied sprite), `u_hasImage`, `u_encodeSrgb`.
extern const char* const particleVertex;
std::string particleFragment();

/// Full-screen triangle from gl_VertexID, giving `uv` (origin bottom left).
extern const char* const fullScreenVertex;
/// Prefilters an equirectangular environment (`u_source`, linear) for one roughness level.
extern const char* const environmentPrefilter;
/// Averages the samples of a multisampled colour texture (u_source, u_samples) at each pixel.
extern const char* const multisampleResolve;

constexpr int maxLights = 8;

} // namespace nodlet::ShaderSource
