/*
 * Pins down the text helpers by fixed inputs and exact outputs, mostly as raw bytes so that the
 * source file's encoding plays no part. UTF-8 decoding, cutting by visible characters, trimming,
 * UUIDs and Base64 are tested independently, with no shared state. Decoding and trimming run
 * through tables whose rows feed two functions at once, so a new row extends both checks.
 */
#include "platform/Text.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <set>

using namespace nodlet;

TEST(Text, LossyDecodingReplacesEachIllFormedSubsequence) {
    // The replacement count depends on how far a sequence could still have been valid. ED A0 and
    // F4 90 already fail at the second byte, so each byte is replaced by itself; F0 9F 98 is a
    // valid start that merely ends early and gives one replacement.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        // A truncated three-byte sequence is one replacement, the following ASCII survives.
        {"\xE2\x82z", "\xEF\xBF\xBDz"},
        // Overlong encodings and surrogates are ill-formed byte by byte.
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::decodeUtf8Lossy(c.in), c.out) << c.in;
        // Validity needs no column of its own: input is well-formed exactly when lossy decoding
        // leaves it unchanged.
        EXPECT_EQ(Text::isValidUtf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Text, PrefixCountsUserPerceivedCharacters) {
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"; // regional indicators D E: one cluster
    const std::string eAcute = "e\xCC\x81";                      // e + combining acute: one cluster
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // woman ZWJ girl
    EXPECT_EQ(Text::prefixCharacters("abcdef", 3), "abc");
    EXPECT_EQ(Text::prefixCharacters("ab", 300), "ab");
    // Four regional indicators in a row must pair up as two flags, so the result is 16 bytes long
    // and stops before the x.
    EXPECT_EQ(Text::prefixCharacters(flag + flag + "x", 2), flag + flag);
    EXPECT_EQ(Text::prefixCharacters(eAcute + eAcute, 1), eAcute);
    EXPECT_EQ(Text::prefixCharacters(family + "z", 1), family);
    EXPECT_EQ(Text::prefixCharacters("\r\nx", 1), "\r\n");
    EXPECT_EQ(Text::prefixCharacters("abc", 0), "");
    EXPECT_EQ(Text::prefixCharacters(std::string(1000, 'q'), 300), std::string(300, 'q'));
}

TEST(Text, TrimSetsDifferInLineEnds) {
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", nel = "\xC2\x85",
                      lineSep = "\xE2\x80\xA8";
    const std::string zeroWidth = "\xE2\x80\x8B"; // U+200B is not a space separator
    // spacesOnly stops at the first line end: in the fourth row the leading \r shields everything
    // up to the key, and only the trailing tab goes.
    struct Case {
        std::string in, both, spacesOnly;
    } cases[] = {
        {"  key \n", "key", "key \n"},
        {"\t" + nbsp + "key" + ideographic, "key", "key"},
        {nel + "key" + lineSep, "key", nel + "key" + lineSep},
        {"\r\n\v\fkey\t", "key", "\r\n\v\fkey"},
        {zeroWidth + "key", zeroWidth + "key", zeroWidth + "key"},
        {"a b", "a b", "a b"},
        {" \n ", "", "\n"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::trimWhitespaceAndNewlines(c.in), c.both) << c.in;
        EXPECT_EQ(Text::trimWhitespace(c.in), c.spacesOnly) << c.in;
    }
}

TEST(Text, UuidsAreUpperCaseVersion4AndDistinct) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    // A repeated id would collapse in the set and leave its size below 200.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = Text::newUuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Text, Base64IsStrict) {
    // Stops at the first zero byte, which is why the expectation containing 0x00 is spelled out as
    // a vector instead.
    const auto bytes = [](const char* s) {
        const std::string t(s);
        return std::vector<std::uint8_t>(t.begin(), t.end());
    };
    EXPECT_EQ(Text::base64Encode(""), "");
    EXPECT_EQ(Text::base64Encode("f"), "Zg==");
    EXPECT_EQ(Text::base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Text::base64Encode("foo"), "Zm9v");
    EXPECT_EQ(Text::base64Encode(std::string("\xFF\xFE\x00", 3)), "//4A");
    EXPECT_EQ(Text::base64Decode("Zm9vYg=="), bytes("foob"));
    EXPECT_EQ(Text::base64Decode("Zm9vYmE="), bytes("fooba"));
    EXPECT_EQ(Text::base64Decode(""), bytes(""));
    EXPECT_EQ(Text::base64Decode("//4A"), (std::vector<std::uint8_t>{0xFF, 0xFE, 0x00}));
    // In turn: missing padding, a line break, a space, padding before data, too much padding, data
    // after padding, and the two characters of the URL-safe alphabet.
    for (const char* bad : {"Zm9vYg", "Zm9v\nYmFy", "Zm9v YmFy", "Zg=a", "Z===", "Zg==Zg==", "Zm9-", "Zm9_"})
        EXPECT_FALSE(Text::base64Decode(bad).has_value()) << bad;
}
