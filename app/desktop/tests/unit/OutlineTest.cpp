// A drawn picture's outline as X's Shape extension takes it: pixels three quarters opaque in, rows in
// bands.
#include "desktop/Outline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nodlet {
namespace {

/// RGBA bytes from rows of text, top row first: '#' opaque, '+' three quarters opaque, '-' just under
/// that, '.' clear; colour never counts.
std::vector<std::uint8_t> picture(const std::vector<std::string>& rows, bool bottomUp) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& row = rows[bottomUp ? rows.size() - 1 - i : i];
        for (char c : row) {
            const std::uint8_t a = c == '#' ? 255 : c == '+' ? 192 : c == '-' ? 191 : 0;
            bytes.insert(bytes.end(), {a, std::uint8_t(255 - a), 7, a});
        }
    }
    return bytes;
}

TEST(Outline, mostlyOpaquePixelsAreInAndRowsWithTheSameRunsMakeOneBand) {
    const std::vector<std::string> rows = {
        "..##..", //
        "..#+..", //
        "#-##.#", //
        "#.##.#", //
        "......", //
        "......", //
    };
    const std::vector<QRect> expected = {
        {2, 0, 2, 2}, // one band of two rows
        {0, 2, 1, 2},
        {2, 2, 2, 2},
        {5, 2, 1, 2}, // three runs, two rows; '-' is out
    };
    for (bool bottomUp : {false, true}) {
        const auto bytes = picture(rows, bottomUp);
        EXPECT_EQ(Outline::fromAlpha(bytes.data(), 6, 6, bottomUp), expected) << "bottom up " << bottomUp;
    }
}

TEST(Outline, edgeCases) {
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        std::vector<QRect> expected;
    };
    const std::vector<Case> cases = {
        {"clear", {"...", "..."}, {}},
        {"full", {"###", "###"}, {{0, 0, 3, 2}}},
        {"runs touch both edges", {"#.#"}, {{0, 0, 1, 1}, {2, 0, 1, 1}}},
        {"a gap between bands", {"#..", "...", "..#"}, {{0, 0, 1, 1}, {2, 2, 1, 1}}},
        {"the same run again after another",
         {"#..", ".#.", "#.."},
         {{0, 0, 1, 1}, {1, 1, 1, 1}, {0, 2, 1, 1}}},
    };
    for (const Case& c : cases) {
        const auto bytes = picture(c.rows, false);
        EXPECT_EQ(Outline::fromAlpha(bytes.data(), int(c.rows[0].size()), int(c.rows.size()), false),
                  c.expected)
            << c.name;
    }
    EXPECT_TRUE(Outline::fromAlpha(nullptr, 3, 3, false).empty());
}

} // namespace
} // namespace nodlet
