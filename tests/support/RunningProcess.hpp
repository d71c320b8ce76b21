#pragma once
// A program started in the background for tests that talk to it while it runs (a desktop application
// under the test's X session): the argument vector as given (no shell), an environment built from
// scratch, its output collected in a file. Stopped with a signal and waited for with a bounded wait; a
// child still running at destruction is killed.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nodlet::test {

class RunningProcess {
  public:
    /// Starts argv[0] with exactly `environment` (PATH added when missing), output to `logFile`. Throws
    /// std::runtime_error when the child can't be started.
    RunningProcess(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& environment, const std::string& logFile);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// Whether the child still runs (it is reaped once it has ended).
    bool running();
    /// Sends the signal and waits up to `limit` for the end; the exit status, 128 + signal when a
    /// signal ended it, or none when it still runs (it is then killed).
    std::optional<int> stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// What the child wrote so far.
    std::string output() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string logFile_;
};

} // namespace nodlet::test
