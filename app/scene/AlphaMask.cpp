#include "scene/AlphaMask.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace nodlet {

bool AlphaMask::isOpaque(glm::dvec2 p) const {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    if (width <= 0 || height <= 0 || alpha.size() < std::size_t(width) * std::size_t(height)) return false;
    // Clamped while still floating point: the integer part of a far-off point must not overflow the cast.
    const double column = std::clamp(p.x * double(width), 0.0, double(width - 1));
    const double row = std::clamp(p.y * double(height), 0.0, double(height - 1));
    return alpha[std::size_t(row) * std::size_t(width) + std::size_t(column)] > 96;
}

} // namespace nodlet
