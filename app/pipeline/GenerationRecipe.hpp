#pragma once
// The words and settings of the image request, supplied by the installation beside the program rather
// than written into it: share/nodlet/generation/generation.json with the style reference
// style-reference.webp next to it. Both are read afresh for every request, so an edited recipe takes
// effect on the next one.
#include <optional>
#include <string>
#include <string_view>

namespace nodlet {

struct GenerationRecipe {
    std::string toy;          ///< the prompt
    std::string frontQuality; ///< the request's "quality"
    std::string size;         ///< the request's "size"

    /// Decodes a JSON object with the string members "toy", "frontQuality" and "size" (other members
    /// are ignored). Throws Json::DecodingError.
    static GenerationRecipe decode(std::string_view json);
    /// Reads and decodes the file at `path`. Throws Files::FileError or Json::DecodingError.
    static GenerationRecipe load(const std::string& path);

    /// Where the generation resource `name` is: <resources>/generation/<name> when something exists
    /// there; otherwise, in development builds, <source tree>/backend/assets/<name> (not checked);
    /// otherwise the installed location, where the read that follows fails. Never fails.
    static std::string resource(const std::string& name);
    /// The same lookup with the resource folder and the development source tree given (none: absent).
    static std::string resource(const std::string& name, const std::optional<std::string>& resourceDirectory,
                                const std::optional<std::string>& developmentRoot);
};

} // namespace nodlet
