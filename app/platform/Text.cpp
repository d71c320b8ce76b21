/*
 * Checks, repairs, cuts and trims UTF-8 text, makes UUIDs and converts Base64. sequenceAt is the
 * one UTF-8 decoder: validation, lossy decoding and trimming all step through text by the length
 * it returns. prefixCharacters repairs its input first and then lets ICU find the character
 * boundaries, with a code point count as the fallback. The functions keep no state between calls.
 */
#include "platform/Text.hpp"

#include <cerrno>
#include <memory>
#include <sys/random.h>
#include <system_error>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

namespace nodlet::Text {

namespace {

// Length of the well-formed sequence starting at i (its code point in cp), or 0 when the sequence is
// ill-formed; maximalPrefix is then the length of its longest start that could still have become
// well-formed (at least 1), the part that one U+FFFD replaces.
std::size_t sequenceAt(std::string_view s, std::size_t i, std::size_t& maximalPrefix, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Callers skip this many bytes after a failure, so it must be at least 1 for their loops to
    // advance.
    maximalPrefix = 1;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so neither
    // range is accepted as a lead byte.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        cp = b & 0x0F;
        // Some lead bytes narrow the range of the second byte: E0 and F0 to shut out overlong
        // forms, ED to shut out surrogates, F4 to stay within U+10FFFF.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) return 0;
        const auto c = static_cast<unsigned char>(s[i + k]);
        const unsigned char low = k == 1 ? lo : 0x80;
        const unsigned char high = k == 1 ? hi : 0xBF;
        if (c < low || c > high) return 0;
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC,
        // the euro sign.
        cp = (cp << 6) | (c & 0x3F);
        // For E2 82 41 this reaches 2 before 41 fails, so one U+FFFD replaces E2 82 and the 41 is
        // read again as the letter A.
        maximalPrefix = k + 1;
    }
    return length;
}

// The start of the code point that ends at byte `end` (exclusive); one byte back for ill-formed text.
std::size_t lastStart(std::string_view s, std::size_t end) {
    // Needs end > 0. The loop steps back over continuation bytes to at most four bytes before end,
    // the longest UTF-8 sequence.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
        --start;
    return start;
}

// Without a segmenter (ICU's data missing) a cluster is taken as one code point.
std::string prefixCodePoints(const std::string& valid, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t k = 0; k < count && end < valid.size(); ++k) {
        ++end;
        while (end < valid.size() && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80)
            ++end;
    }
    return valid.substr(0, end);
}

bool isSpaceSeparator(char32_t c) {
    return u_charType(UChar32(c)) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(UChar32(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isWhitespace(char32_t c) {
    return c == 0x09 || isSpaceSeparator(c);
}

// Ill-formed bytes stop the trimming at either end and are kept as they are.
template <class Pred> std::string trim(std::string_view s, Pred inSet) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t maximal = 0;
        char32_t cp = 0;
        const std::size_t n = sequenceAt(s, begin, maximal, cp);
        if (n == 0 || !inSet(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t start = lastStart(s, end);
        std::size_t maximal = 0;
        char32_t cp = 0;
        // The decoded length must reach exactly to end. With a space followed by a stray 80 byte,
        // lastStart lands on the space, whose length 1 is not 2, so trimming stops.
        if (sequenceAt(s, start, maximal, cp) != end - start || !inSet(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

} // namespace

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t maximal = 0;
        char32_t cp = 0;
        const std::size_t n = sequenceAt(bytes, i, maximal, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t maximal = 0;
        char32_t cp = 0;
        const std::size_t n = sequenceAt(bytes, i, maximal, cp);
        if (n == 0) {
            // These three bytes are U+FFFD in UTF-8. A single bad byte grows to three, so the
            // reserved size is a starting point, not a bound.
            out += "\xEF\xBF\xBD";
            i += maximal;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string prefixCharacters(std::string_view text, std::size_t count) {
    if (count == 0) return {};
    const std::string valid = decodeUtf8Lossy(text);
    // Every cluster has at least one byte, so a short text needs no segmentation.
    if (valid.size() <= count) return valid;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, valid.data(), std::int64_t(valid.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // One test covers both ICU calls, since they share status and ICU functions do nothing once it
    // holds a failure.
    if (U_FAILURE(status) || !it) return prefixCodePoints(valid, count);
    it->setText(ut.get(), status);
    if (U_FAILURE(status)) return prefixCodePoints(valid, count);
    // For e, U+0301 and x with a count of 1, the first boundary is at byte 3, so the accent stays
    // with its letter.
    std::int32_t end = it->first();
    for (std::size_t k = 0; k < count; ++k) {
        const std::int32_t next = it->next();
        // The text ran out before count clusters were found, so all of it is returned.
        if (next == icu::BreakIterator::DONE) return valid;
        end = next;
    }
    // On UTF-8 text the iterator's positions are byte offsets.
    return valid.substr(0, std::size_t(end));
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
    return trim(text, isWhitespaceOrNewline);
}

std::string trimWhitespace(std::string_view text) {
    return trim(text, isWhitespace);
}

std::string newUuid() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from the bytes it already has.
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += std::size_t(n);
    }
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
    // binary 10. For example AB becomes 4B and FF becomes BF.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes need 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read out as four 6-bit indexes; Man becomes TWFu. The casts to
        // unsigned char keep bytes from 80 up from being sign-extended.
        const unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                           unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           unsigned(static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and two equals signs, two give three characters and
    // one: M becomes TQ== and Ma becomes TWE=.
    if (rest > 0) {
        unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    // Empty text passes this test and decodes to an empty vector, which differs from none.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int d = 0;
            // Padding is accepted only in the last group's final places. An equals sign anywhere
            // else has no value in base64Value and makes the text invalid.
            if (last && k >= 4 - padding) {
                if (c != '=') return std::nullopt;
            } else if ((d = base64Value(c)) < 0) {
                return std::nullopt;
            }
            v = v << 6 | unsigned(d);
        }
        out.push_back(std::uint8_t(v >> 16));
        // Each padding character drops one byte of the last group. TQ== yields v = 0x4D0000 with
        // padding 2, so just 4D, the letter M, is kept.
        if (!last || padding < 2) out.push_back(std::uint8_t(v >> 8));
        if (!last || padding < 1) out.push_back(std::uint8_t(v));
    }
    return out;
}

} // namespace nodlet::Text
