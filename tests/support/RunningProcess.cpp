/*
 * Starts a child with stdout and stderr in one log file and tracks it by polling, without a thread
 * or a signal handler. Whether it has ended is learnt in one place, running(), which reaps the
 * child and stores its status; stop() and the destructor build on that. An object is meant for one
 * thread, as the stored status has no lock.
 */
#include "support/RunningProcess.hpp"
#include "support/ExecVector.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nodlet::test {

RunningProcess::RunningProcess(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& environment,
                               const std::string& logFile)
    : logFile_(logFile) {
    if (argv.empty()) throw std::invalid_argument("RunningProcess: no program");
    // Prepared before the fork, since the child may not allocate.
    const ExecVector exec(argv, environment);
    // Both streams are later duplicated from this one descriptor, so they share a file offset and
    // append after each other instead of overwriting. An earlier log at the same path is emptied.
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) throw std::runtime_error("RunningProcess: can't open " + logFile);
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(log);
        throw std::runtime_error("RunningProcess: fork");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execve(exec.program(), exec.args(), exec.env());
        ::_exit(127);
    }
    ::close(log);
}

RunningProcess::~RunningProcess() {
    if (running()) stop(SIGKILL, std::chrono::seconds(5));
}

bool RunningProcess::running() {
    // Once reaped, the pid may be given to another process, so it must not be waited for or
    // signalled again.
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // Zero means the child has not ended yet; an error from waitpid counts as not running and
    // leaves the status empty.
    return done == 0;
}

std::optional<int> RunningProcess::stop(int signal, std::chrono::milliseconds limit) {
    // A child that had already ended gets no signal, and its own exit status is returned.
    if (!running()) return status_;
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // SIGKILL can't be caught, so this wait has no limit of its own; it only makes sure
            // the child is reaped.
            while (running())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

std::string RunningProcess::output() const {
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace nodlet::test
