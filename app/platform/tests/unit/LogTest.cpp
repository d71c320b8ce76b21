/*
 * Checks the lines Log writes to standard error, and that a sink receives them instead.
 * CapturedStderr turns the process's descriptor to a temporary file; text() ends the capture
 * before it reads that file.
 */
#include "platform/Log.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace nodlet;

namespace {
// Standard error into a file for the scope.
class CapturedStderr {
  public:
    CapturedStderr() : path_(dir_.file("stderr")) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Both text() and the destructor come here; -1 makes the second call do nothing.
        saved_ = -1;
    }
    test::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};
} // namespace

TEST(Log, EveryMessageReachesStandardErrorAsOneLine) {
    CapturedStderr captured;
    Log::error("The preferences file /p could not be read;\nkept it as /p.unreadable");
    // This message already begins with "nodlet: ", which must not be doubled.
    Log::info("nodlet: no compositing manager runs");
    EXPECT_EQ(captured.text(),
              "nodlet: The preferences file /p could not be read; | kept it as /p.unreadable\n"
              "nodlet: no compositing manager runs\n");
}

TEST(Log, ASinkTakesTheLinesInstead) {
    CapturedStderr captured;
    std::vector<std::string> lines;
    Log::setSink([&](Log::Level, const std::string& line) { lines.push_back(line); });
    Log::error("caught");
    // The sink refers to the local `lines`, so it has to be removed before the test returns.
    Log::setSink({});
    EXPECT_EQ(lines, std::vector<std::string>{"caught"});
    EXPECT_EQ(captured.text(), "");
}
