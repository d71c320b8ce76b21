/*
 * Forks a child with its output and error streams on two pipes, then polls both until they close
 * or the deadline passes, and finally reaps it. The argument and environment arrays are built
 * before the fork and must outlive it. The nodlet helper prepares an environment and a folder and
 * goes through the same path, while the log filter works on the error text afterwards.
 */
#include "support/Process.hpp"
#include "support/ExecVector.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace nodlet::test {

namespace {
// Close-on-exec drops the child's original descriptors at execve. The copies dup2 puts on 1 and 2
// don't carry the flag and stay open.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("runProcess: pipe");
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // The -1 keeps the destructor from closing a number that may since belong to another file.
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};
} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::invalid_argument("runProcess: no program");
    const ExecVector exec(argv, options.environment);

    Pipe out, err;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("runProcess: fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::dup2(out.fd[1], 1);
        ::dup2(err.fd[1], 2);
        // Failures after the fork reach the caller only as exit codes: 126 for the folder, 127
        // when execve returns. Using _exit avoids running the parent's exit handlers in the child.
        if (options.workingDirectory && ::chdir(options.workingDirectory->c_str()) != 0) ::_exit(126);
        ::execve(exec.program(), exec.args(), exec.env());
        ::_exit(127);
    }
    // The parent must drop its write ends, or read would never report end of file.
    out.closeEnd(1);
    err.closeEnd(1);

    ProcessResult result;
    // One fixed deadline for the whole run, so a child that keeps writing can't extend it.
    const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds, 2, int(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up also leads to a read, which collects leftover data first and then returns
            // 0 to mark the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                // poll ignores negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed at the time limit by SIGKILL, signal 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string nodletBinary() {
    return std::string(NODLET_BINARY_DIR) + "/nodlet";
}

ProcessResult runNodletIn(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), nodletBinary());
    ProcessOptions options;
    options.environment = {{"HOME", home},
                           {"XDG_CONFIG_HOME", home + "/.config"},
                           {"XDG_DATA_HOME", home + "/.local/share"},
                           {"LANG", "C.UTF-8"}};
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) options.environment["XDG_CACHE_HOME"] = cache;
    options.workingDirectory = home;
    return runProcess(args, options);
}

std::string withoutLogLines(const std::string& err) {
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        const std::size_t end = err.find('\n', start);
        // Keeps the newline with its line, and a last line without one still counts. For "nodlet:
        // a\nusage\n" the first pass skips 10 characters and the second keeps "usage\n".
        const std::size_t next = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(start, 8, "nodlet: ") != 0) kept.append(err, start, next - start);
        start = next;
    }
    return kept;
}

} // namespace nodlet::test
