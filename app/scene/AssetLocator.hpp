#pragma once
// The assets that ship with the program, among them the blank figure a new figure shows until it is
// made personal. They live in the installation's resource folder (<prefix>/share/nodlet beside
// <prefix>/bin/nodlet); development builds also look in the source tree's Assets/ folder. User builds
// never do: a path fixed at build time could name a folder someone else can write to.
#include <optional>
#include <string>

namespace nodlet::AssetLocator {

/// Where assets are looked for, in this order; none: not looked at.
struct Roots {
    std::optional<std::string> resources;   ///< the resource folder itself
    std::optional<std::string> development; ///< a source tree, whose Assets/ folder is searched
};

/// The resource folder of this installation, and the source tree in development builds. Found afresh
/// on every call.
Roots defaultRoots();

/// The path of the asset `name` (a file or a folder) when something exists under that name; none
/// otherwise. Never fails.
std::optional<std::string> url(const std::string& name);
std::optional<std::string> url(const std::string& name, const Roots& roots);

/// The first blank-figure asset that exists: "blank-nodlet.glb" (a model file), the relief folder
/// "blank", then "blank-nodlet-cutout.png" (an image that becomes a card); none when none exists.
std::optional<std::string> blankModel();
std::optional<std::string> blankModel(const Roots& roots);

} // namespace nodlet::AssetLocator
