#include "support/ScratchHome.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace nodlet::test {

namespace {
void save(const char* name, std::string& value, bool& had) {
    const char* v = std::getenv(name);
    had = v != nullptr;
    if (had) value = v;
}
void restore(const char* name, const std::string& value, bool had) {
    if (had)
        ::setenv(name, value.c_str(), 1);
    else
        ::unsetenv(name);
}
} // namespace

ScratchHome::ScratchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nodlet-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    save("XDG_CONFIG_HOME", savedConfig_, hadConfig_);
    save("XDG_DATA_HOME", savedData_, hadData_);
    ::setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
    ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
}

ScratchHome::~ScratchHome() {
    restore("XDG_CONFIG_HOME", savedConfig_, hadConfig_);
    restore("XDG_DATA_HOME", savedData_, hadData_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

} // namespace nodlet::test
