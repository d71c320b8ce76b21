/*
 * Lays the values of a JSON file over the struct's defaults and finds the folder that holds that
 * file and other resources. current() picks the file, fromFile() reads it and fromJson() fills a
 * fresh struct, so whichever step gives up, the caller still gets a usable set of values.
 */
#include "platform/Installation.hpp"

#include "platform/Files.hpp"
#include "platform/Json.hpp"
#include "platform/Log.hpp"

#include <cstdlib>
#include <filesystem>

namespace nodlet {

namespace {
constexpr std::uint64_t maxSettingsBytes = 1u << 20;

// An empty string counts as a value here and replaces the default; only apiBase treats empty as
// absent.
void take(const nlohmann::json& settings, const char* key, std::string& field) {
    const auto it = settings.find(key);
    if (it != settings.end() && it->is_string()) field = it->get<std::string>();
}

std::optional<std::string> executableFolder() {
    std::error_code ec;
    // The link names the running executable whatever the working directory or PATH. With the
    // error_code overload a failed read gives none instead of throwing.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path().string();
}
} // namespace

Installation Installation::fromJson(const nlohmann::json& settings) {
    Installation out;
    if (!settings.is_object()) return out;
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (const auto it = settings.find("NodletAPIBase");
        it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        out.apiBase = it->get<std::string>();
    take(settings, "imageServiceBase", out.imageServiceBase);
    take(settings, "falQueueBase", out.falQueueBase);
    take(settings, "falDisplayName", out.falDisplayName);
    take(settings, "meshyBase", out.meshyBase);
    take(settings, "checkoutHost", out.checkoutHost);
    take(settings, "supportContact", out.supportContact);
    take(settings, "dataPolicyURL", out.dataPolicyURL);
    take(settings, "orderServerDisplayName", out.orderServerDisplayName);
    return out;
}

Installation Installation::fromFile(const std::string& path) {
    if (!Files::exists(path)) return Installation{};
    try {
        return fromJson(Json::parse(Files::readText(path, maxSettingsBytes)));
    } catch (const std::exception& e) {
        Log::error("The installation settings " + path + " could not be read: " + e.what());
        return Installation{};
    }
}

Installation Installation::current() {
    // A non-empty variable settles the choice: if its file is missing, the defaults apply and the
    // resource folder is not tried.
    if (const char* file = std::getenv("NODLET_INSTALLATION"); file != nullptr && file[0] != '\0')
        return fromFile(file);
    if (const auto dir = resourceDirectory()) return fromFile(*dir + "/installation.json");
    return Installation{};
}

std::optional<std::string> Installation::resourceDirectory() {
    if (const auto folder = executableFolder()) {
        const std::filesystem::path bin(*folder);
        // For /opt/nodlet/bin/nodlet the folder is /opt/nodlet/bin, so /opt/nodlet/share/nodlet is
        // tested.
        if (bin.filename() == "bin") {
            const std::string installed = (bin.parent_path() / "share" / "nodlet").string();
            if (Files::isDirectory(installed)) return installed;
        }
    }
#ifdef NODLET_DEV_ASSETS
    const std::string source = std::string(NODLET_SOURCE_DIR) + "/share/nodlet";
    if (Files::isDirectory(source)) return source;
#endif
    return std::nullopt;
}

std::optional<std::string> Installation::resource(const std::string& name) {
    const auto dir = resourceDirectory();
    if (!dir) return std::nullopt;
    const std::string path = *dir + "/" + name;
    if (!Files::exists(path)) return std::nullopt;
    return path;
}

} // namespace nodlet
