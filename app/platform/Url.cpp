/*
 * Cuts an absolute address into its parts without altering a byte, and builds path text for new
 * addresses. split first refuses text holding a forbidden character, checks the scheme, then cuts
 * pieces off one shrinking view: fragment, query, path, user information, and last host and port.
 * Each cut hides its piece from the later searches, so the order of the steps decides which
 * delimiter counts. appendingPath does no encoding, so text for a single level goes through
 * pathSegment first.
 */
#include "platform/Url.hpp"

#include <algorithm>
#include <cctype>

namespace nodlet::Url {

namespace {

// Plain range checks do not depend on the locale, and a negative char is simply no letter, whereas
// std::isalpha is undefined for one.
bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool allowedAnywhere(char c) {
    // Where char is signed, bytes from 0x80 up are negative; the cast turns them into large values
    // that the upper bound refuses. That bound also excludes DEL (0x7F).
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
        return false;
    default:
        return true;
    }
}

} // namespace

std::optional<Parts> split(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), allowedAnywhere)) return std::nullopt;

    Parts parts;
    const std::size_t colon = text.find(':');
    // The npos test comes first and covers empty text, so text[0] is read only when a character
    // exists.
    if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(text[0])) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parts.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);

    // The fragment runs from the first "#", the query from the first "?" before it.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // For "h:80/p?q#f" the view is now "h:80/p". Without a slash, npos as the length takes the
    // whole view as authority and the path stays empty.
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) parts.path = std::string(rest.substr(slash));

    // The last "@" separates, so "a@b@h" gives user information "a@b" and host "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.userInfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view portText;
    bool hasPort = false;
    if (authority.starts_with("[")) {
        // Colons inside the brackets must not be taken for the port separator: "[::1]:80" gives
        // host "[::1]" and port "80".
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = std::string(authority.substr(0, close + 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        // The first colon ends the host; "h:1:2" leaves "1:2" as port text, which the digit check
        // below refuses.
        const std::size_t portColon = authority.find(':');
        parts.host = std::string(authority.substr(0, portColon));
        if (portColon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
        if (parts.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    if (hasPort) {
        // all_of holds for empty text, so "h:" yields a port that is present but empty, unlike
        // "h".
        if (!std::all_of(portText.begin(), portText.end(), isAsciiDigit)) return std::nullopt;
        parts.port = std::string(portText);
    }
    return parts;
}

std::string pathSegment(std::string_view text) {
    // Dots pass the loop below unchanged, so a segment that is exactly one of these two needs its
    // own branch; "..." is an ordinary name.
    if (text == "." || text == "..") {
        std::string dots;
        for (std::size_t i = 0; i < text.size(); ++i)
            dots += "%2E";
        return dots;
    }
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // A negative char would index before the table. The two UTF-8 bytes C3 A9 become
            // "%C3%A9".
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0xF];
        }
    }
    return out;
}

std::string appendingPath(std::string_view base, std::string_view relativePath) {
    std::string out(base);
    // back() needs a non-empty string, hence the order of the tests; an empty base gives a result
    // starting with "/".
    if (out.empty() || out.back() != '/') out += '/';
    out += relativePath;
    return out;
}

} // namespace nodlet::Url
