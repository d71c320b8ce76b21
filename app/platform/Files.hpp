#pragma once
// Small file helpers shared by every layer. Paths are UTF-8 byte strings.
#include "platform/Error.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace nodlet::Files {

class FileError : public Error {
public:
    using Error::Error;
};

/// Whole file; throws FileError when it cannot be read, is no regular file (a FIFO, a device) or is
/// larger than maxBytes.
std::vector<std::uint8_t> read(const std::string& path,
                               std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max());
std::string readText(const std::string& path,
                     std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max());
/// Writes through a temporary file in the same folder and a rename, so readers never see half a file.
/// Throws FileError.
void writeAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode = 0644);
void writeAtomically(const std::string& path, const std::string& text, unsigned mode = 0644);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
/// True for a regular file, after following links.
bool isRegularFile(const std::string& path);
/// Lower-cased extension without the dot ("" when there is none).
std::string extension(const std::string& path);

} // namespace nodlet::Files
