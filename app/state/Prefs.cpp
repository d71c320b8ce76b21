/*
 * Wraps single keys of the standard domain in typed reads and writes, opening the domain anew in
 * each call so that no state is kept here. The key names are shared with the migration, which
 * copies the same keys from the old domain, so a renamed key must change in both places.
 */
#include "state/Prefs.hpp"

#include "platform/Defaults.hpp"
#include "platform/Paths.hpp"

#include <filesystem>

namespace nodlet::Prefs {

namespace {
constexpr const char* neckOverridesKey = "neckOverrides";
}

std::string modelsDirectory() {
    const std::string path = Paths::modelsFolder();
    std::error_code ignored;
    // The overload with an error code reports a failure there and does not throw it.
    std::filesystem::create_directories(path, ignored);
    return path;
}

DesktopLayer layer() {
    const auto text = Defaults::standard().string("placement");
    // Two fallbacks meet here: no stored text, and a text that names no layer.
    return text ? DesktopLayers::fromRawValue(*text).value_or(DesktopLayer::behindIcons)
                : DesktopLayer::behindIcons;
}

void setLayer(DesktopLayer value) {
    Defaults::standard().setString("placement", DesktopLayers::rawValue(value));
}

bool lookAtCursor() {
    return Defaults::standard().boolean("lookAtCursor").value_or(true);
}

void setLookAtCursor(bool value) {
    Defaults::standard().setBoolean("lookAtCursor", value);
}

std::optional<float> neckOverride(const std::string& modelKey) {
    const auto overrides = Defaults::standard().dictionary(neckOverridesKey);
    if (!overrides) return std::nullopt;
    const auto it = overrides->find(modelKey);
    if (it == overrides->end() || !it->is_number()) return std::nullopt;
    return float(it->get<double>());
}

void setNeckOverride(std::optional<float> value, const std::string& modelKey) {
    Defaults prefs = Defaults::standard();
    // Without a readable dictionary the change starts from an empty object.
    auto overrides = prefs.dictionary(neckOverridesKey).value_or(nlohmann::json::object());
    if (value)
        overrides[modelKey] = double(*value);
    else
        overrides.erase(modelKey);
    prefs.setDictionary(neckOverridesKey, overrides);
}

std::optional<Point> windowOrigin() {
    const auto origin = Defaults::standard().array("windowOrigin");
    // The size is tested before the elements, because indexing a constant JSON array past its end
    // is undefined. An array such as [5] therefore gives none.
    if (!origin || origin->size() != 2 || !(*origin)[0].is_number() || !(*origin)[1].is_number())
        return std::nullopt;
    return Point{(*origin)[0].get<double>(), (*origin)[1].get<double>()};
}

double windowHeight() {
    return Defaults::standard().number("windowHeight").value_or(360);
}

} // namespace nodlet::Prefs
