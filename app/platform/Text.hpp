#pragma once
// Text helpers shared by the service clients. Text is UTF-8 in std::string; byte buffers that may hold
// anything are std::string or std::vector<std::uint8_t> as the caller has them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodlet::Text {

/// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(std::string_view bytes);
/// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

/// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text; the whole
/// text when it is shorter. Ill-formed input is made well-formed first (U+FFFD).
std::string prefixCharacters(std::string_view text, std::size_t count);

/// Trims, at both ends, white space and line ends: the space separators (Zs), the line and paragraph
/// separators (U+2028, U+2029), U+0009 to U+000D and U+0085.
std::string trimWhitespaceAndNewlines(std::string_view text);
/// Trims, at both ends, the space separators (Zs) and U+0009 only.
std::string trimWhitespace(std::string_view text);

/// A new random (version 4) UUID in canonical form with upper-case hexadecimal digits, 36 characters,
/// from the system's random source (getrandom). Throws std::system_error when that source fails.
std::string newUuid();

/// Standard Base64 with padding and no line breaks.
std::string base64Encode(std::string_view bytes);
/// Strict standard Base64: the length is a multiple of 4, padding only at the end, no line breaks or
/// other characters outside the alphabet. None when the text is not such Base64.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

} // namespace nodlet::Text
