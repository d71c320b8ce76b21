#pragma once
// Runs a program as a child process for command-line tests: the argument vector as given (no shell),
// an environment built from scratch, stdout and stderr captured separately, and a time limit after which
// the child is killed.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nodlet::test {

struct ProcessResult {
    int exitCode = -1; ///< the exit status, or 128 + signal when the child was killed
    std::string out;
    std::string err;
    bool timedOut = false;
};

struct ProcessOptions {
    /// The child's whole environment (nothing is inherited); PATH is added when missing.
    std::map<std::string, std::string> environment;
    std::optional<std::string> workingDirectory;
    std::chrono::milliseconds timeLimit{30000};
};

/// argv[0] is the program's path. Throws std::runtime_error when the child cannot be started.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options);

/// Standard error without the lines of the program's log (each "nodlet: " and one message), which a
/// command's stderr carries beside its own messages: what the command itself printed.
std::string withoutLogLines(const std::string& err);

/// The test build's nodlet executable.
std::string nodletBinary();

/// Runs the test build's nodlet with `args` (without the program's path) as a user would from `home`:
/// that folder as working folder, HOME and XDG tree, no display, LANG C.UTF-8; the caller's
/// XDG_CACHE_HOME is kept, so that the Mesa shader cache keeps renders quick.
ProcessResult runNodletIn(const std::string& home, std::vector<std::string> args);

} // namespace nodlet::test
