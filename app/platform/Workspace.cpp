/*
 * Starts xdg-open for an address and waits a limited time for its verdict. A detached thread
 * collects the child and posts the result in a shared Exit, on which the caller waits under the
 * mutex. If patience runs out first, the caller reports success and the thread still reaps the
 * child later.
 */
#include "platform/Workspace.hpp"

#include "platform/Log.hpp"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace nodlet::Workspace {

namespace {

// What the reaper thread learns about the child, shared with the caller that may have stopped waiting.
struct Exit {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    bool success = false;
};

} // namespace

bool openURL(const std::string& url, std::chrono::milliseconds patience) {
    // argv needs writable characters, so both strings are local copies that outlive the spawn
    // call.
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The browser's chatter stays out of the command line's output.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The error number is the return value; errno is not used to report it.
    const int spawned = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        Log::error("Could not start xdg-open to open an address (error " + std::to_string(spawned) + ").");
        return false;
    }

    // Shared ownership keeps the state alive for the thread after the caller has given up and
    // returned.
    auto exit = std::make_shared<Exit>();
    std::thread([pid, exit] {
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        std::lock_guard lock(exit->mutex);
        exit->ended = true;
        exit->success = got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        exit->done.notify_all();
    }).detach();

    std::unique_lock lock(exit->mutex);
    // The predicate covers a child that ended before the wait began, when the notification has
    // already passed, as well as spurious wake-ups.
    if (!exit->done.wait_for(lock, patience, [&] { return exit->ended; })) return true;
    return exit->success;
}

} // namespace nodlet::Workspace
