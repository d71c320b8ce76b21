#include "shell/SingleInstance.hpp"

#include "platform/Files.hpp"
#include "support/QtApp.hpp"
#include "support/TempDir.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace nodlet;
using namespace std::chrono_literals;

namespace {

// Runs the event loop until the future is ready (bounded), so the primary can answer meanwhile.
template <typename T> T await(std::future<T>& future) {
    QElapsedTimer timer;
    timer.start();
    while (future.wait_for(0ms) != std::future_status::ready && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return future.get();
}

// Sets an environment variable for the scope, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

// A socket file with nobody listening, as a crashed instance leaves it.
void leaveDeadSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

/// A first launch in `folder` listens; a later one there finds it and gets its answer, and the first
/// is asked to reopen once.
void expectALaterLaunchReachesTheFirst(const std::string& folder, const std::string& fallback) {
    SingleInstance first(folder, fallback);
    ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
    int reopened = 0;
    first.onReopen = [&] { ++reopened; };
    ASSERT_TRUE(first.listen());

    SingleInstance second(folder, fallback);
    ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
    auto answered = std::async(std::launch::async, [&] { return second.askToReopen(10s); });
    EXPECT_TRUE(await(answered));
    EXPECT_EQ(reopened, 1);
}

} // namespace

TEST(SingleInstance, ALaterLaunchReachesTheRunningInstanceAndItsLeftoversNeverBlockAStart) {
    test::TempDir dir;
    const std::string folder = dir.file("nodlet");

    for (const bool leftovers : {false, true}) {
        SCOPED_TRACE(leftovers ? "after a crash" : "fresh");
        if (leftovers) leaveDeadSocket(folder + "/desktop.sock"); // the lock file stays from the first round
        ASSERT_NO_FATAL_FAILURE(expectALaterLaunchReachesTheFirst(folder, dir.file("fallback")));
    }
}

TEST(SingleInstance, ALaunchWhileTheFirstIsStillStartingWaitsForIt) {
    test::TempDir dir;
    SingleInstance first(dir.file("nodlet"), dir.file("fallback"));
    ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
    int reopened = 0;
    first.onReopen = [&] { ++reopened; };

    SingleInstance second(dir.file("nodlet"), dir.file("fallback"));
    ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
    auto answered = std::async(std::launch::async, [&] { return second.askToReopen(10s); });
    QCoreApplication::processEvents(); // the first is not listening yet
    ASSERT_TRUE(first.listen());
    EXPECT_TRUE(await(answered));
    EXPECT_EQ(reopened, 1);
}

TEST(SingleInstance, NobodyAnsweringEndsTheWaitWithFalse) {
    test::TempDir dir;
    SingleInstance first(dir.file("nodlet"), dir.file("fallback"));
    ASSERT_EQ(first.claim(), SingleInstance::Claim::primary); // holds the lock, never listens
    SingleInstance second(dir.file("nodlet"), dir.file("fallback"));
    ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
    EXPECT_FALSE(second.askToReopen(300ms));
}

TEST(SingleInstance, TheFolderIsPrivateOrNotUsed) {
    test::TempDir dir;
    {
        // A folder of the user's own that others could enter is closed to them.
        const std::string loose = dir.file("loose");
        ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
        SingleInstance instance(loose, dir.file("fallback"));
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::primary);
        struct stat st {};
        ASSERT_EQ(::stat(loose.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_TRUE(instance.listen());
        ASSERT_EQ(::stat(instance.socketPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
    }
    {
        // A link in the folder's place may lead anywhere: the guard goes to the private fallback.
        const std::string target = dir.file("elsewhere");
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        const std::string link = dir.file("linked");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        SingleInstance instance(link, dir.file("fallback-of-link"));
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::primary);
        EXPECT_EQ(instance.folder(), dir.file("fallback-of-link"));
        struct stat st {};
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_FALSE(Files::exists(target + "/desktop.lock"));
    }
    {
        // Something else than our socket in its place is never talked to.
        const std::string folder = dir.file("other");
        SingleInstance first(folder, dir.file("fallback"));
        ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
        dir.write("other/desktop.sock", "not a socket");
        SingleInstance second(folder, dir.file("fallback"));
        ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
        EXPECT_FALSE(second.askToReopen(300ms));
    }
}

TEST(SingleInstance, TheRuntimeFolderHoldsItElseAPrivateFolderUnderTheCache) {
    test::TempDir dir;
    const ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    const ScopedEnv cache("XDG_CACHE_HOME", dir.file("cache"));
    EXPECT_EQ(SingleInstance::defaultFolder(), "/run/user/4242/nodlet");
    EXPECT_EQ(SingleInstance::fallbackFolder(), dir.file("cache") + "/NodletApp/instance");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::defaultFolder(), SingleInstance::fallbackFolder());
}

TEST(SingleInstance, AFolderThatCantHoldTheGuardMovesItToTheFallbackAndNeverTurnsItOff) {
    test::TempDir dir;
    const std::string fallback = dir.file("fallback");
    struct Case {
        const char* name;
        std::function<std::string()> prepare; // the first folder, spoiled
    };
    const Case cases[] = {
        {"a runtime folder that is missing", [&] { return dir.file("missing-runtime/nodlet"); }},
        {"a runtime folder that takes no folder",
         [&] {
             // A plain file in the runtime folder's place: mkdir fails for root too, whom modes don't stop.
             dir.write("not-a-folder", "");
             return dir.file("not-a-folder/nodlet");
         }},
        {"a lock file that is a link",
         [&] {
             const std::string folder = dir.file("linked-lock");
             EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
             EXPECT_EQ(::symlink(dir.file("victim").c_str(), (folder + "/desktop.lock").c_str()), 0);
             return folder;
         }},
        {"a folder made by another user",
         [&] {
             const std::string folder = dir.file("theirs");
             EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
             // Only root can give a folder away; elsewhere a link stands in for a folder not ours.
             if (::getuid() == 0) {
                 EXPECT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
                 return folder;
             }
             EXPECT_EQ(::symlink(folder.c_str(), dir.file("theirs-link").c_str()), 0);
             return dir.file("theirs-link");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string spoiled = c.prepare();
        SingleInstance first(spoiled, fallback);
        ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
        EXPECT_EQ(first.folder(), fallback);
        struct stat st {};
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::getuid());
        // A second launch in the same session finds the first there.
        SingleInstance second(spoiled, fallback);
        EXPECT_EQ(second.claim(), SingleInstance::Claim::secondary);
        EXPECT_FALSE(Files::exists(dir.file("victim")));
    }
    // Both spoiled: no guard, said so; never a silent second copy (the desktop refuses to start).
    const std::string linkedFallback = dir.file("linked-fallback");
    ASSERT_EQ(::symlink(dir.path().c_str(), linkedFallback.c_str()), 0);
    SingleInstance none(dir.file("missing-again/nodlet"), linkedFallback);
    EXPECT_EQ(none.claim(), SingleInstance::Claim::unguarded);
}

TEST(SingleInstance, LaunchesWithAndWithoutTheRuntimeFolderFindEachOther) {
    for (const bool runtimeFirst : {true, false}) {
        SCOPED_TRACE(runtimeFirst ? "the runtime folder's instance first" : "the fallback's instance first");
        test::TempDir dir;
        const std::string runtime = dir.file("run/nodlet"), fallback = dir.file("cache/instance");
        ASSERT_EQ(::mkdir(dir.file("run").c_str(), 0700), 0);
        // Without a runtime folder the default folder is the fallback itself.
        SingleInstance first(runtimeFirst ? runtime : fallback, fallback);
        ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
        int reopened = 0;
        first.onReopen = [&] { ++reopened; };
        ASSERT_TRUE(first.listen());

        SingleInstance second(runtimeFirst ? fallback : runtime, fallback);
        ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
        EXPECT_EQ(second.folder(), fallback);
        auto answered = std::async(std::launch::async, [&] { return second.askToReopen(10s); });
        EXPECT_TRUE(await(answered));
        EXPECT_EQ(reopened, 1);
    }
}

TEST(SingleInstance, AFolderInTheSocketsPlaceIsReplaced) {
    test::TempDir dir;
    const std::string folder = dir.file("nodlet");
    {
        SingleInstance crashed(folder, dir.file("fallback"));
        ASSERT_EQ(crashed.claim(), SingleInstance::Claim::primary);
    }
    dir.write("nodlet/desktop.sock/inside", "left over");
    expectALaterLaunchReachesTheFirst(folder, dir.file("fallback"));
}

TEST(SingleInstance, IdleConnectionsAreDroppedAndNeverKeepALaterLaunchOut) {
    test::TempDir dir;
    const std::string folder = dir.file("nodlet");
    SingleInstance first(folder, dir.file("fallback"));
    ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
    int reopened = 0;
    first.onReopen = [&] { ++reopened; };
    ASSERT_TRUE(first.listen());

    // Far more idle connections than the instance serves at once.
    constexpr int idleCount = 64;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", first.socketPath().c_str());
    std::vector<int> idle;
    QElapsedTimer timer;
    timer.start();
    while (int(idle.size()) < idleCount && timer.elapsed() < 20000) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            idle.push_back(fd);
        } else {
            ::close(fd); // the backlog is full until the instance accepts
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }
    ASSERT_EQ(int(idle.size()), idleCount);

    // A launch meanwhile gets its answer.
    SingleInstance second(folder, dir.file("fallback"));
    ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
    auto answered = std::async(std::launch::async, [&] { return second.askToReopen(10s); });
    EXPECT_TRUE(await(answered));
    EXPECT_EQ(reopened, 1);

    // Every idle connection ends: the instance closes it, so its descriptors come back.
    std::vector<bool> ended(idle.size(), false);
    timer.restart();
    while (std::count(ended.begin(), ended.end(), false) > 0 && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (std::size_t i = 0; i < idle.size(); ++i) {
            char byte = 0;
            if (!ended[i] && ::recv(idle[i], &byte, 1, MSG_DONTWAIT) == 0) ended[i] = true;
        }
    }
    EXPECT_EQ(std::count(ended.begin(), ended.end(), true), idleCount);
    for (const int fd : idle)
        ::close(fd);
}
