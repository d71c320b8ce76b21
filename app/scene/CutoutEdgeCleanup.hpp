#pragma once
// Repairs the two defects an automatic background remover leaves on a figure cut-out: opaque islands of
// light background closed in between hair strands (made transparent again), and a light halo of
// semi-transparent edge pixels that still carry the old background's colour (recoloured with the
// nearest solid pixel of the figure). Pixels are premultiplied RGBA8, rows of 4 x width bytes from the
// top. Pure functions: they run on whatever thread loads the cut-out.
#include <cstdint>
#include <vector>

namespace nodlet::CutoutEdgeCleanup {

/// The repaired pixels, the same size as the input. An input whose size is not width x height x 4, or
/// with a width or height below 1, comes back unchanged. Never throws (but std::bad_alloc).
std::vector<std::uint8_t> removeLightMatte(const std::vector<std::uint8_t>& rgba, int width, int height);

// Exposed for tests.

/// Steps a light edge pixel may lie from its solid seed: ceil(longer side / 180), 3 to 12.
int matteRadius(int width, int height);
/// Clears small, light, neutral blobs in the top 22 % of the figure's rows that show the same colour
/// in the half-transparent fringe nearby. `radius` as matteRadius gives it. The input must hold
/// width x height x 4 bytes.
std::vector<std::uint8_t> reopenHairGaps(const std::vector<std::uint8_t>& rgba, int width, int height,
                                         int radius);

} // namespace nodlet::CutoutEdgeCleanup
