#pragma once
// A throw-away home for one test: XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh temporary folder
// (removed afterwards, the variables restored), so preferences and data folders of different tests
// never meet.
#include "support/TempDir.hpp"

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

  private:
    TempDir dir_;
    std::optional<std::string> savedConfig_, savedData_;
};

} // namespace nodlet::test
