// Opening an address with xdg-open: an argument vector and no shell, and the answer taken from how
// xdg-open ends. A script of our own stands in for xdg-open at the front of PATH.
#include "platform/Workspace.hpp"
#include "platform/Files.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

using namespace nodlet;

namespace {

struct Opener : ::testing::Test {
    test::TempDir dir;
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    ~Opener() override { ::setenv("PATH", savedPath.c_str(), 1); }
    void script(const std::string& body) {
        const std::string path = dir.write("bin/xdg-open", "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        ::setenv("PATH", (dir.file("bin") + ":/usr/bin:/bin").c_str(), 1);
    }
};

} // namespace

TEST_F(Opener, TheAddressIsOneArgumentThatNoShellReads) {
    script("printf '%s|' \"$#\" \"$@\" > '" + dir.file("args") + "'");
    const std::string url = "https://pay.example.test/c?a=1;b=$(touch$IFS'" + dir.file("pwned") + "')&c='x'";
    EXPECT_TRUE(Workspace::openURL(url));
    EXPECT_EQ(Files::readText(dir.file("args")), "1|" + url + "|");
    EXPECT_FALSE(Files::exists(dir.file("pwned")));
}

TEST_F(Opener, TheAnswerFollowsHowXdgOpenEnds) {
    script("exit 3");
    EXPECT_FALSE(Workspace::openURL("https://pay.example.test/"));

    // Still running after the patience: handed over (some desktops keep it running with the browser).
    script("sleep 5");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Workspace::openURL("https://pay.example.test/", std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    ::setenv("PATH", dir.file("empty").c_str(), 1);
    EXPECT_FALSE(Workspace::openURL("https://pay.example.test/"));
}
