/*
 * Resolves asset names to paths by trying the resource folder first and the development tree
 * second, looking at the disk on each call and keeping nothing between calls.
 */
#include "scene/AssetLocator.hpp"

#include "platform/Files.hpp"
#include "platform/Installation.hpp"

namespace nodlet::AssetLocator {

Roots defaultRoots() {
    Roots roots;
    roots.resources = Installation::resourceDirectory();
#ifdef NODLET_DEV_ASSETS
    roots.development = std::string(NODLET_SOURCE_DIR);
#endif
    return roots;
}

std::optional<std::string> url(const std::string& name) {
    return url(name, defaultRoots());
}

std::optional<std::string> url(const std::string& name, const Roots& roots) {
    if (roots.resources) {
        const std::string candidate = *roots.resources + "/" + name;
        if (Files::exists(candidate)) return candidate;
    }
    if (roots.development) {
        const std::string candidate = *roots.development + "/Assets/" + name;
        if (Files::exists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> blankModel() {
    return blankModel(defaultRoots());
}

std::optional<std::string> blankModel(const Roots& roots) {
    // The name outranks the root: each name is tried in both roots before the next one, so a
    // blank-nodlet.glb in the development tree wins over an installed "blank" folder.
    for (const char* name : {"blank-nodlet.glb", "blank", "blank-nodlet-cutout.png"})
        if (auto found = url(name, roots)) return found;
    return std::nullopt;
}

} // namespace nodlet::AssetLocator
