#pragma once
// The 3D engine that follows the image service: none (a relief model built locally), fal or Meshy.
#include <array>
#include <optional>
#include <string_view>

namespace nodlet {

enum class MeshProvider { openai, fal, meshy };

namespace MeshProviders {

/// Every case in the order the settings window's engine picker lists them.
inline constexpr std::array<MeshProvider, 3> all{MeshProvider::openai, MeshProvider::fal,
                                                 MeshProvider::meshy};

/// The stored form: "openai", "fal" or "meshy" (also the case's id).
std::string_view rawValue(MeshProvider provider);
/// Exact, case-sensitive match of a raw value, no trimming; none for any other text.
std::optional<MeshProvider> fromRawValue(std::string_view text);

} // namespace MeshProviders
} // namespace nodlet
