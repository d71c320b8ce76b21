#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), as JSON services and stored byte values use it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodlet::Base64 {

std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const std::vector<std::uint8_t>& bytes) {
    return encode(bytes.data(), bytes.size());
}
/// None for text that is not base64: a character outside the alphabet, a length that is not a multiple of
/// four, or misplaced padding. Line breaks are not accepted.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

} // namespace nodlet::Base64
