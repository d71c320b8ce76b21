/*
 * Converts identifiers between 16 raw bytes and hexadecimal text. Random ones are made as text by
 * Text::newUuid and read back through parse, while string adds dashes to the digits from hex.
 */
#include "platform/Uuid.hpp"

#include "platform/Text.hpp"

namespace nodlet {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

Uuid Uuid::random() {
    // The dereference relies on Text::newUuid returning a form that parse accepts.
    return *parse(Text::newUuid());
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < 36;) {
        // The groups between dashes have even lengths, so a pair never straddles a dash, the last
        // pair sits at 34 and 35, and exactly 16 bytes are written.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[out++] = std::uint8_t(hi * 16 + lo);
        i += 2;
    }
    return Uuid(bytes);
}

std::string Uuid::hex() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(32);
    for (const std::uint8_t b : bytes_) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Uuid::string() const {
    const std::string h = hex();
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12);
}

} // namespace nodlet
