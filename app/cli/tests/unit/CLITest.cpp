/*
 * Checks the rules for reading the command line by calling the CLI functions directly, with no
 * process started. Most tests run a table of inputs through one function, and argument lists begin
 * with the program name, as in `main`. Numbers are tested in both directions: what `describe`
 * prints, `number` must read back as the same float, and neither may depend on the locale. The
 * last test covers how one command is chosen when several flags are present.
 */
#include "cli/CLI.hpp"
#include "cli/Dispatch.hpp"

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>

using namespace nodlet;

TEST(CLIValue, IsTheElementAfterTheFirstOccurrence) {
    struct Case {
        CLI::Arguments args;
        std::optional<std::string> expected;
    };
    // Two leading dashes mark the next flag, so "--x" is not taken as a value, but "-x" is, which
    // leaves room for negative numbers. An empty argument is a value too and differs from a
    // missing one.
    const Case cases[] = {
        {{"nodlet", "--out", "a.png"}, "a.png"},
        {{"nodlet", "--out", "a.png", "--out", "b.png"}, "a.png"},
        {{"nodlet", "--out"}, std::nullopt},
        {{"nodlet", "--out", "--x"}, std::nullopt},
        {{"nodlet", "--out", "-x"}, "-x"},
        {{"nodlet", "--out=a.png"}, std::nullopt},
        {{"nodlet"}, std::nullopt},
        {{"nodlet", "--out", ""}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLI::value(c.args, "--out"), c.expected) << c.args.size();
    EXPECT_TRUE(CLI::has({"nodlet", "x", "--bg"}, "--bg"));
    EXPECT_FALSE(CLI::has({"nodlet", "--bgx"}, "--bg"));
}

TEST(CLINumber, AcceptsWholeFiniteNumbersOnly) {
    struct Case {
        const char* text;
        std::optional<float> expected;
    };
    // An empty `expected` means the text is rejected. Too small and too large are treated
    // differently: 1e-50 is below the smallest float and becomes 0, while 1e50 is above the
    // largest, about 3.4e38, and is refused. The hexadecimal 0x1p3 is 1 x 2^3 = 8.
    const Case cases[] = {
        {"0.6", 0.6f}, {"+0.5", 0.5f}, {"-1", -1.0f},   {"1e-1", 0.1f}, {"10", 10.0f},
        {".5", 0.5f},  {"1.", 1.0f},   {"0x1p3", 8.0f}, {"45", 45.0f},  {"1e-50", 0.0f},
        {"", {}},      {" 0.6", {}},   {"0.6 ", {}},    {"0,6", {}},    {"abc", {}},
        {"nan", {}},   {"NaN", {}},    {"-nan", {}},    {"inf", {}},    {"-Infinity", {}},
        {"INF", {}},   {"1e50", {}},   {"0.6cm", {}},   {"--1", {}},    {"1e", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLI::number(c.text), c.expected) << '"' << c.text << '"';
}

TEST(CLINumber, IgnoresTheProcessLocale) {
    // German writes a decimal comma, so a parser that follows the locale would stop at the point
    // in "0.6". `setlocale` returns null when the locale is not installed, and the fallback then
    // keeps the test running with a decimal point.
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!set) set = std::setlocale(LC_NUMERIC, "C.UTF-8");
    EXPECT_EQ(CLI::number("0.6"), 0.6f);
    EXPECT_EQ(CLI::describe(0.6f), "0.6");
    // The locale belongs to the whole process, so it has to be put back for the tests that run
    // afterwards.
    std::setlocale(LC_ALL, "C");
}

TEST(CLIDescribe, ShortestRoundTripWithPointZero) {
    struct Case {
        float value;
        const char* text;
    };
    // ".0" is added only to plain whole numbers: 123456 gets it, while forms with an exponent, nan
    // and inf do not. Negative zero keeps its sign.
    const Case cases[] = {
        {1.0f, "1.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.56f, "0.56"},
        {0.6f, "0.6"},
        {0.5625f, "0.5625"},
        {5.0f, "5.0"},
        {-2.5f, "-2.5"},
        {0.1f, "0.1"},
        {1e-5f, "1e-05"},
        {16777216.0f, "1.6777216e+07"},
        {123456.0f, "123456.0"},
        {NAN, "nan"},
        {INFINITY, "inf"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLI::describe(c.value), c.text) << c.value;
    // Every printed value reads back as the same float.
    for (float v : {0.541667f, 0.5763889f, 0.2f, 0.9f, 1.0f / 3.0f}) {
        EXPECT_EQ(CLI::number(CLI::describe(v)), v) << CLI::describe(v);
    }
}

TEST(CLIDispatch, TheFixedTestOrderWinsOverArgumentOrder) {
    struct Case {
        CLI::Arguments args;
        const char* expected; // nullptr: no command, the desktop starts
    };
    // Together the rows fix the order --snapshot, --generate, --cutout, --fetch-order, wherever
    // the flags stand. Flags must match in full and in case, so "--snapshotx" and "--Snapshot"
    // select nothing.
    const Case cases[] = {
        {{"nodlet", "--generate", "a.jpg", "--snapshot", "out.png"}, "--snapshot"},
        {{"nodlet", "--fetch-order", "id", "t", "--cutout", "in.png"}, "--cutout"},
        {{"nodlet", "--out", "x.png", "--stylize", "a.jpg"}, "--stylize"},
        {{"nodlet", "--fetch-order", "id", "token"}, "--fetch-order"},
        {{"nodlet", "--cutout", "--generate"}, "--generate"},
        {{"nodlet"}, nullptr},
        {{"nodlet", "--demo"}, nullptr},
        {{"nodlet", "--demo", "--snapshotx"}, nullptr},
        {{"nodlet", "-snapshot", "--Snapshot"}, nullptr},
    };
    for (const Case& c : cases) {
        const auto command = CLI::commandFor(c.args);
        if (!c.expected) {
            EXPECT_FALSE(command) << c.args.back();
        } else {
            // Fatal, because `command` is dereferenced on the next line.
            ASSERT_TRUE(command) << c.expected;
            EXPECT_STREQ(command->flag, c.expected);
        }
    }
}
