#pragma once
// The rig's three shader hooks, GLSL 330 statement blocks that the renderer splices into every program
// drawing a rig geometry (see ShaderModifiers in gfx/Geometry.hpp for what each entry point may read
// and write). They use only the uniforms the rig sets on its geometries, which the renderer declares:
//   nodletHeadMatrix (mat4)  the head transform in model units
//   nodletNeckY      (float) neck height, model units
//   nodletNeckBand   (float) half width of the bend band, model units, may be 0
//   nodletGlow       (float) rim strength on the mesh, edge strength on the glow proxy
// plus the renderer's u_time (seconds since the renderer started). Local names start with "nodlet" so
// they cannot clash with the renderer's own.
#include <string_view>

namespace nodlet::NodletRigShaders {

inline constexpr const char* headMatrixUniform = "nodletHeadMatrix";
inline constexpr const char* neckYUniform = "nodletNeckY";
inline constexpr const char* neckBandUniform = "nodletNeckBand";
inline constexpr const char* glowUniform = "nodletGlow";

/// Geometry entry, on the mesh and the proxy: bends every vertex above the neck by the head matrix,
/// blending smoothly across the band (0 at or below neckY - band, 1 at or above neckY + band).
std::string_view headModifier();
/// Fragment entry, on the mesh: drops fragments below alpha 0.3 and adds the iridescent rim light.
std::string_view rimModifier();
/// Fragment entry, on the proxy: drops fragments below alpha 0.3 and writes the silhouette colour
/// (glow strength, fract(time / 64), 0, 1) that the edge glow reads.
std::string_view proxyModifier();

} // namespace nodlet::NodletRigShaders
