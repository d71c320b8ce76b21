// The command line's manners as users meet them through the real binary with no display: `--help`,
// `--version`, options nobody takes, and the manual page and README that say the same as `--help`.
#include "platform/Files.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>

using namespace nodlet;

namespace {

// Home, settings, data, runtime and working folder all lie in the one temporary folder, so a
// relative output path or anything kept per user turns up there, where isEmpty can see it.
test::ProcessResult run(const test::TempDir& home, std::vector<std::string> args) {
    args.insert(args.begin(), test::nodletBinary());
    test::ProcessOptions options;
    options.environment = {{"HOME", home.path()},
                           {"XDG_CONFIG_HOME", home.file(".config")},
                           {"XDG_DATA_HOME", home.file(".local/share")},
                           {"XDG_RUNTIME_DIR", home.path()},
                           {"LANG", "C.UTF-8"}};
    options.workingDirectory = home.path();
    return test::runProcess(args, options);
}

bool isEmpty(const std::string& folder) {
    // A default-constructed directory_iterator is the end iterator, and one opened on an empty
    // folder equals it at once.
    return std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

/// The version CMake's project() gave the build, which is the one the package carries.
std::string projectVersion() {
    const std::string cache = Files::readText(std::string(NODLET_BINARY_DIR) + "/CMakeCache.txt");
    std::smatch m;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns a string. Without a match the result is empty, and the comparisons
    // that use it fail as well.
    EXPECT_TRUE(std::regex_search(cache, m, std::regex("\nCMAKE_PROJECT_VERSION:STATIC=([^\n]+)\n")));
    return m.size() > 1 ? m[1].str() : "";
}

/// Every "--option" a text names (in a manual page, "\-\-option").
std::set<std::string> options(std::string text) {
    // Turns the manual page's "\-\-fetch\-order" into "--fetch-order", so both sources can be
    // compared as plain names.
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    std::set<std::string> found;
    // A name must start and end with a letter, so brackets, commas and full stops around it stay
    // out: "[--bg [dark|light]]" gives "--bg". The regex is a named object because the iterator
    // keeps a pointer to it.
    const std::regex option("--[a-z][a-z-]*[a-z]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

} // namespace

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputAndStartNothing) {
    const test::ProcessResult help = run(test::TempDir(), {"--help"});
    // ASSERT, since help.out is the expected text of several cases below and a failed run would
    // make them meaningless.
    ASSERT_EQ(help.exitCode, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage:\n  nodlet\n", 0), 0u) << help.out;
    for (const char* command :
         {"--demo", "--snapshot", "--stylize", "--cutout", "--generate", "--fetch-order", "--version"})
        EXPECT_NE(help.out.find("\n  nodlet " + std::string(command)), std::string::npos) << command;

    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string version = "nodlet " + projectVersion() + "\n";
    // Help and version win at any position: over a command that has its value, over an unknown
    // option and over "--demo". Neither out.png nor figure.glb exists beforehand, and none may be
    // written.
    const Case cases[] = {
        {{"-h"}, help.out},
        {{"--snapshot", "out.png", "--help"}, help.out},
        {{"--bogus", "--help"}, help.out},
        {{"--version"}, version},
        {{"--demo", "figure.glb", "--version"}, version},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const test::TempDir home;
        const test::ProcessResult r = run(home, c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(isEmpty(home.path())) << "nothing written, no instance claimed";
    }
}

TEST(CommandLine, AnOptionNobodyTakesIsRefusedBeforeAnythingStarts) {
    const std::string hint = "Try 'nodlet --help' for the commands and options.\n";
    // Each case holds exactly one element that must be refused. The bare "--" has no name to look
    // up, "--platform=xcb" passes as a Qt option while "--bogus=1" is reported with its value, and
    // "--model" does not shield the "--bogus" after it.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--snapshop", "out.png"},
        {"--snapshot", "out.png", "--modle", "figure.glb"},
        {"--demo", "figure.glb", "--bogus"},
        {"--cutout", "in.png", "--out", "out.png", "--"},
        {"--platform=xcb", "--bogus=1"},
        {"--snapshot", "out.png", "--model", "--bogus"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const test::TempDir home;
        const test::ProcessResult r = run(home, args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        std::string unknown;
        // Works out the expected name by dropping the accepted options used in these cases. A new
        // case with another accepted option needs that option in this condition, or the last one
        // standing is expected in the message.
        for (const std::string& a : args)
            if (a.rfind("--", 0) == 0 && a != "--snapshot" && a != "--demo" && a != "--cutout" &&
                a != "--out" && a != "--platform=xcb" && a != "--model")
                unknown = a;
        EXPECT_EQ(r.err, "nodlet: unknown option " + unknown + "\n" + hint);
        EXPECT_TRUE(isEmpty(home.path())) << "nothing written, no instance claimed";
    }
}

TEST(CommandLine, KnownOptionsGoOnToTheirCommandsErrorsAndTheDesktop) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // An exit code of 1 instead of 2 shows that the option check let the arguments through. In
    // "--snapshot --model figure.glb" the check skips "--model" as the value of "--snapshot", and
    // only then does the command refuse it, since value() accepts nothing that begins with "--".
    const Case cases[] = {
        // Qt's own options, with one dash or two, reach the desktop start (which needs a display).
        {{"--platform", "xcb"}, "nodlet: no display"},
        {{"--style=fusion", "-reverse"}, "nodlet: no display"},
        {{"--demo", "figure.glb"}, "nodlet: no display"},
        // A command's missing arguments keep their own errors.
        {{"--snapshot"}, "error: --snapshot needs an output path"},
        {{"--snapshot", "--model", "figure.glb"}, "error: --snapshot needs an output path"},
        {{"--snapshot", "--out.png"}, "error: --snapshot needs an output path"},
        {{"--cutout", "in.png", "--out", "--x"}, "error: usage: --cutout in.png --out cutout.png"},
        {{"--generate"}, "error: --generate needs photo paths"},
        {{"--fetch-order", "order-1"}, "error: usage: --fetch-order <orderId> <token>"},
        // The order's values are taken as they are, also when they begin with "--".
        {{"--fetch-order", "--order", "--token"}, "error: set NODLET_API_BASE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const test::TempDir home;
        const test::ProcessResult r = run(home, c.args);
        EXPECT_EQ(r.exitCode, 1);
        // Compares only the beginning, so whatever follows the expected words in the message is
        // left open.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

TEST(CommandLine, TheManualPageAndTheReadmeNameTheOptionsHelpNames) {
    const test::ProcessResult help = run(test::TempDir(), {"--help"});
    ASSERT_EQ(help.exitCode, 0);
    const std::set<std::string> helped = options(help.out);
    // The usage names exactly 15 different options, so losing one fails here. The bound also keeps
    // the comparison below from succeeding on two empty sets.
    ASSERT_GE(helped.size(), 15u);
    const std::string page = Files::readText(std::string(NODLET_BINARY_DIR) + "/nodlet.1");
    EXPECT_EQ(options(page), helped) << "the manual page's options are the usage's";
    EXPECT_NE(page.find("\"nodlet " + projectVersion() + "\""), std::string::npos);
    const std::set<std::string> readme =
        options(Files::readText(std::string(NODLET_SOURCE_DIR) + "/README.md"));
    // Goes one way only: the README may name further options, whereas the manual page must match
    // the usage exactly.
    for (const std::string& option : helped)
        EXPECT_TRUE(readme.count(option)) << option << " is in the README";
}
