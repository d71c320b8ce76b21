#pragma once
// A small splitter for absolute addresses (scheme "://" authority [path] ["?" query] ["#" fragment]) that
// reports every component exactly as written: no case folding, no normalisation, and an empty query or
// fragment reported as present. Used where an address from outside decides where a credential goes or
// which page opens, so that what is checked is what is sent.
#include <optional>
#include <string>
#include <string_view>

namespace nodlet::Url {

struct Parts {
    std::string scheme;                  ///< as written, without the ":"
    std::optional<std::string> userInfo; ///< present whenever the authority holds an "@"
    std::string host;                    ///< as written; an IPv6 address keeps its brackets
    std::optional<std::string> port;     ///< the digits after the host's ":", possibly empty
    std::string path;                    ///< from the first "/" after the authority; may be empty
    std::optional<std::string> query;    ///< after "?", present even when empty
    std::optional<std::string> fragment; ///< after "#", present even when empty
};

/// None for text that is no absolute address with an authority: a missing or malformed scheme, no "//",
/// a port that is not digits, an unclosed "[", or any space, control character, non-ASCII byte or one of
/// the characters " < > \ ^ ` { | } anywhere. The host may be empty here; callers decide.
std::optional<Parts> split(std::string_view text);

/// One path segment: every byte outside the unreserved characters (letters, digits, "-", ".", "_", "~")
/// percent-encoded with upper-case digits, and the dot segments "." and ".." written as "%2E" and
/// "%2E%2E", so the text can never add, leave or remove a level of the path.
std::string pathSegment(std::string_view text);

/// The base address with a relative path appended: exactly one "/" between the base's path and the
/// relative path whether or not the base ends with "/". The relative path is taken as it is; its parts
/// must already be encoded (pathSegment).
std::string appendingPath(std::string_view base, std::string_view relativePath);

} // namespace nodlet::Url
