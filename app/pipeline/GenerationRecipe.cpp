/*
 * Decodes the image request's recipe from JSON and works out where the files beside it are found.
 * load reads the file and hands the text to decode, keeping nothing between calls. The
 * one-argument resource gathers the installation's folder and, in development builds, the source
 * tree, then leaves the choice to the three-argument form, which depends only on its arguments and
 * the file system.
 */
#include "pipeline/GenerationRecipe.hpp"

#include "platform/Files.hpp"
#include "platform/Installation.hpp"
#include "platform/Json.hpp"

#include <filesystem>
#include <system_error>

namespace nodlet {

namespace {
constexpr std::uint64_t maxRecipeBytes = 1 << 20;

// Where an installed program's resources belong, for the error of a read when they are missing.
std::string installedResourceDirectory() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "/usr/share/nodlet";
    // Two steps up from the executable: /opt/app/bin/nodlet gives /opt/app/share/nodlet.
    return (exe.parent_path().parent_path() / "share" / "nodlet").string();
}
} // namespace

GenerationRecipe GenerationRecipe::decode(std::string_view json) {
    const auto value = Json::parse(json);
    const auto& object = Json::object(value, "the recipe");
    return GenerationRecipe{Json::requiredString(object, "toy"), Json::requiredString(object, "frontQuality"),
                            Json::requiredString(object, "size")};
}

GenerationRecipe GenerationRecipe::load(const std::string& path) {
    return decode(Files::readText(path, maxRecipeBytes));
}

std::string GenerationRecipe::resource(const std::string& name) {
#ifdef NODLET_DEV_ASSETS
    const std::optional<std::string> developmentRoot = std::string(NODLET_SOURCE_DIR);
#else
    const std::optional<std::string> developmentRoot;
#endif
    return resource(name, Installation::resourceDirectory(), developmentRoot);
}

std::string GenerationRecipe::resource(const std::string& name,
                                       const std::optional<std::string>& resourceDirectory,
                                       const std::optional<std::string>& developmentRoot) {
    const std::string installed =
        resourceDirectory.value_or(installedResourceDirectory()) + "/generation/" + name;
    // Only a known resource folder is probed; the guessed one merely names the path for the final
    // return.
    if (resourceDirectory && Files::exists(installed)) return installed;
    if (developmentRoot) return *developmentRoot + "/backend/assets/" + name;
    return installed;
}

} // namespace nodlet
