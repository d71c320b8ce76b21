#pragma once
// Where figure windows sit: below the desktop icons (lifted while the pointer rests on a figure), above
// them, or above all windows. The stored form (preference "placement") is the case name.
#include <array>
#include <optional>
#include <string_view>

namespace nodlet {

enum class DesktopLayer { behindIcons, aboveIcons, floating };

namespace DesktopLayers {

/// Every case in declaration order, the order the Customize menu and the settings window list them.
inline constexpr std::array<DesktopLayer, 3> all{DesktopLayer::behindIcons, DesktopLayer::aboveIcons,
                                                 DesktopLayer::floating};

/// "behindIcons", "aboveIcons" or "floating".
std::string_view rawValue(DesktopLayer layer);
/// Exact, case-sensitive match of a raw value; none for any other text.
std::optional<DesktopLayer> fromRawValue(std::string_view text);
/// The user-visible label: "Behind Desktop Icons (lifts on hover)", "Above Desktop Icons",
/// "Float Above All Windows".
std::string_view title(DesktopLayer layer);

} // namespace DesktopLayers
} // namespace nodlet
