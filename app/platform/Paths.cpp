/*
 * Works out the per-user folders from the environment and creates folders on request. The path
 * functions only build strings, each data folder on top of dataHome(), and none checks that its
 * folder exists; makeFolders() does the disk work.
 */
#include "platform/Paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nodlet::Paths {

namespace {
std::string absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    // The base directory rules say a relative value is invalid and must be ignored.
    if (v == nullptr || v[0] != '/') return {};
    return v;
}
} // namespace

std::string home() {
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

std::string configHome() {
    std::string v = absoluteEnv("XDG_CONFIG_HOME");
    return v.empty() ? home() + "/.config" : v;
}

std::string cacheHome() {
    std::string v = absoluteEnv("XDG_CACHE_HOME");
    return v.empty() ? home() + "/.cache" : v;
}

std::string dataHome() {
    std::string v = absoluteEnv("XDG_DATA_HOME");
    return v.empty() ? home() + "/.local/share" : v;
}

std::string dataFolder() {
    return dataHome() + "/NodletApp";
}
std::string legacyDataFolder() {
    return dataHome() + "/NodlitApp";
}
std::string modelsFolder() {
    return dataFolder() + "/Models";
}

bool makeFolders(const std::string& path, unsigned mode) {
    struct stat st {};
    // A file already standing at the path gives false.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Walk down from the first missing ancestor, so every folder made here gets the mode.
    std::vector<std::string> missing;
    // If only /home/u exists, /home/u/a/b collects a/b, then a; the reverse loop makes a first.
    std::string p = path;
    while (!p.empty() && p != "/" && ::stat(p.c_str(), &st) != 0) {
        missing.push_back(p);
        const auto slash = p.find_last_of('/');
        if (slash == std::string::npos) break;
        p = p.substr(0, slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is no failure: another process may have made the folder meanwhile, or a trailing
        // slash listed it twice. The last stat still rejects anything but a folder.
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace nodlet::Paths
