/*
 * Redirects this process's XDG config and data variables into the temporary folder on construction
 * and puts the earlier values back on destruction. The variables are process-wide, so overlapping
 * instances must end in reverse order.
 */
#include "support/ScratchHome.hpp"

#include <cstdlib>

namespace nodlet::test {

namespace {
// Copies the text, since a later setenv may invalidate getenv's pointer; nullopt keeps "unset"
// distinct from "set but empty".
std::optional<std::string> saved(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}
} // namespace

ScratchHome::ScratchHome() : savedConfig_(saved("XDG_CONFIG_HOME")), savedData_(saved("XDG_DATA_HOME")) {
    ::setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
    ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
}

// Runs before dir_ is destroyed, so the variables stop naming the folder before it goes.
ScratchHome::~ScratchHome() {
    restore("XDG_CONFIG_HOME", savedConfig_);
    restore("XDG_DATA_HOME", savedData_);
}

std::map<std::string, std::string> ScratchHome::applicationEnvironment(const std::string& runtimeDir) const {
    const char* display = std::getenv("DISPLAY");
    std::map<std::string, std::string> env = {
        {"HOME", root()},
        {"XDG_CONFIG_HOME", configHome()},
        {"XDG_DATA_HOME", dataHome()},
        {"XDG_RUNTIME_DIR", runtimeDir},
        {"DISPLAY", display ? display : ""},
        {"LANG", "C.UTF-8"},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
    };
    // Passed on only when set; otherwise the XDG default, .cache under HOME, falls inside root().
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) env["XDG_CACHE_HOME"] = cache;
    return env;
}

} // namespace nodlet::test
