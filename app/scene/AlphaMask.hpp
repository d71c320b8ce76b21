#pragma once
// The alpha channel of a flat figure's cut-out, reduced for hit testing: `width` columns (128 for every
// mask a cut-out makes), `height` rows (at least one), one byte a pixel, row 0 at the top.
#include <glm/vec2.hpp>
#include <cstdint>
#include <vector>

namespace nodlet {

struct AlphaMask {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> alpha;

    /// p in the figure's texture coordinates (x from the left edge, y down from the top, 0 to 1).
    /// Opaque when the mask byte there is above 96; a non-finite point is never opaque.
    bool isOpaque(glm::dvec2 p) const;
};

} // namespace nodlet
