#pragma once
// A throw-away home for one test: XDG_CONFIG_HOME and XDG_DATA_HOME point into a fresh temporary folder
// (removed afterwards), so preferences and data folders of different tests never meet.
#include <string>

namespace nodlet::test {

class ScratchHome {
  public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const std::string& root() const { return root_; }
    std::string configHome() const { return root_ + "/config"; }
    std::string dataHome() const { return root_ + "/data"; }

  private:
    std::string root_;
    std::string savedConfig_, savedData_;
    bool hadConfig_ = false, hadData_ = false;
};

} // namespace nodlet::test
