/*
 * Makes a uniquely named scratch folder on construction, puts files below it on request, and
 * deletes the whole tree on destruction.
 */
#include "support/TempDir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace nodlet::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nodlet-test-XXXXXX").string();
    // mkdtemp replaces the X's in this buffer, so path_ must be copied afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("TempDir: mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failures without throwing filesystem errors out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path target = file(name);
    // A name such as "a/b.txt" needs folder "a" before the stream can open.
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("TempDir: cannot write " + target.string());
    return target.string();
}

std::string TempDir::write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    return write(name, std::string(bytes.begin(), bytes.end()));
}

} // namespace nodlet::test
