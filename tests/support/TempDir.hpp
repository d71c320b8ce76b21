#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end of scope.
#include <cstdint>
#include <string>
#include <vector>

namespace nodlet::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    /// path() + "/" + name.
    std::string file(const std::string& name) const;
    /// Writes a file below the folder (making its folders) and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

  private:
    std::string path_;
};

} // namespace nodlet::test
