/*
 * Turns a desktop layer into its stored name and its menu label, and finds the layer for a stored
 * name by comparing it with rawValue of each case.
 */
#include "state/DesktopLayer.hpp"

namespace nodlet::DesktopLayers {

std::string_view rawValue(DesktopLayer layer) {
    switch (layer) {
    case DesktopLayer::aboveIcons:
        return "aboveIcons";
    case DesktopLayer::floating:
        return "floating";
    case DesktopLayer::behindIcons:
        break;
    }
    // Reached by behindIcons and by a value outside the enum, so some text is returned in every
    // case.
    return "behindIcons";
}

std::optional<DesktopLayer> fromRawValue(std::string_view text) {
    for (const DesktopLayer layer : all)
        if (rawValue(layer) == text) return layer;
    return std::nullopt;
}

std::string_view title(DesktopLayer layer) {
    switch (layer) {
    case DesktopLayer::aboveIcons:
        return "Above Desktop Icons";
    case DesktopLayer::floating:
        return "Float Above All Windows";
    case DesktopLayer::behindIcons:
        break;
    }
    return "Behind Desktop Icons (lifts on hover)";
}

} // namespace nodlet::DesktopLayers
