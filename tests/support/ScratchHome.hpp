#pragma once
// A throw-away home for one test: XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh temporary folder
// (removed afterwards, the variables restored), so preferences and data folders of different tests
// never meet.
#include "support/TempDir.hpp"

#include <map>
#include <optional>
#include <string>

namespace nodlet::test {

class ScratchHome {
  public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::string& root() const { return dir_.path(); }
    std::string configHome() const { return dir_.file("config"); }
    std::string dataHome() const { return dir_.file("data"); }

    /// What a desktop `nodlet` a test starts runs in: this home, `runtimeDir` as its runtime folder, the
    /// session's display and shader cache, C.UTF-8, and no session bus (the keyring is simply absent, and
    /// nothing is started to provide one).
    std::map<std::string, std::string> applicationEnvironment(const std::string& runtimeDir) const;

  private:
    TempDir dir_;
    std::optional<std::string> savedConfig_, savedData_;
};

} // namespace nodlet::test
