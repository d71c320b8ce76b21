// With a display to start on, `--help`, `--version` and an unknown option still only answer: the real
// binary exits at once and no instance is claimed, no window shown.
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

using namespace nodlet;

TEST(CommandLineOnDisplay, HelpVersionAndUnknownOptionsStartNothing) {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "runs in the x11 session";
    struct Case {
        const char* arg;
        int exitCode;
        const char* outStart;
        const char* errStart;
    };
    for (const Case c :
         {Case{"--help", 0, "Usage:\n", ""}, Case{"-h", 0, "Usage:\n", ""},
          Case{"--version", 0, "nodlet ", ""}, Case{"--bogus", 2, "", "nodlet: unknown option --bogus\n"}}) {
        SCOPED_TRACE(c.arg);
        const test::TempDir home;
        test::ProcessOptions options;
        options.environment = {{"HOME", home.path()},
                               {"XDG_CONFIG_HOME", home.file(".config")},
                               {"XDG_DATA_HOME", home.file(".local/share")},
                               {"XDG_RUNTIME_DIR", home.path()},
                               {"DISPLAY", display},
                               {"LANG", "C.UTF-8"}};
        options.workingDirectory = home.path();
        // A desktop that started would run until it is told to quit: the time limit is the failure.
        const test::ProcessResult r = test::runProcess({test::nodletBinary(), c.arg}, options);
        EXPECT_FALSE(r.timedOut) << "the desktop started";
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r.out;
        EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "no instance claimed, nothing written";
    }
}
