#include "shell/SingleInstance.hpp"

#include "support/QtApp.hpp"
#include "support/TempDir.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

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

// A socket file with nobody listening, as a crashed instance leaves it.
void leaveDeadSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

} // namespace

TEST(SingleInstance, ALaterLaunchReachesTheRunningInstanceAndItsLeftoversNeverBlockAStart) {
    test::TempDir dir;
    const std::string folder = dir.file("nodlet");

    for (const bool leftovers : {false, true}) {
        SCOPED_TRACE(leftovers ? "after a crash" : "fresh");
        if (leftovers) leaveDeadSocket(folder + "/desktop.sock"); // the lock file stays from the first round
        SingleInstance first(folder);
        ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
        int reopened = 0;
        first.onReopen = [&] { ++reopened; };
        ASSERT_TRUE(first.listen());

        SingleInstance second(folder);
        ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
        auto answered = std::async(std::launch::async, [&] { return second.askToReopen(10s); });
        EXPECT_TRUE(await(answered));
        EXPECT_EQ(reopened, 1);
    }
}

TEST(SingleInstance, ALaunchWhileTheFirstIsStillStartingWaitsForIt) {
    test::TempDir dir;
    SingleInstance first(dir.file("nodlet"));
    ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
    int reopened = 0;
    first.onReopen = [&] { ++reopened; };

    SingleInstance second(dir.file("nodlet"));
    ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
    auto answered = std::async(std::launch::async, [&] { return second.askToReopen(10s); });
    QCoreApplication::processEvents(); // the first is not listening yet
    ASSERT_TRUE(first.listen());
    EXPECT_TRUE(await(answered));
    EXPECT_EQ(reopened, 1);
}

TEST(SingleInstance, NobodyAnsweringEndsTheWaitWithFalse) {
    test::TempDir dir;
    SingleInstance first(dir.file("nodlet"));
    ASSERT_EQ(first.claim(), SingleInstance::Claim::primary); // holds the lock, never listens
    SingleInstance second(dir.file("nodlet"));
    ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
    EXPECT_FALSE(second.askToReopen(300ms));
}

TEST(SingleInstance, TheFolderIsPrivateOrNotUsed) {
    test::TempDir dir;
    {
        // A folder of the user's own that others could enter is closed to them.
        const std::string loose = dir.file("loose");
        ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
        SingleInstance instance(loose);
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::primary);
        struct stat st {};
        ASSERT_EQ(::stat(loose.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_TRUE(instance.listen());
        ASSERT_EQ(::stat(instance.socketPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
    }
    {
        // A link in the folder's place may lead anywhere: no guard rather than a socket there.
        const std::string target = dir.file("elsewhere");
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        const std::string link = dir.file("linked");
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        SingleInstance instance(link);
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::unguarded);
    }
    {
        // Something else than our socket in its place is never talked to.
        const std::string folder = dir.file("other");
        SingleInstance first(folder);
        ASSERT_EQ(first.claim(), SingleInstance::Claim::primary);
        dir.write("other/desktop.sock", "not a socket");
        SingleInstance second(folder);
        ASSERT_EQ(second.claim(), SingleInstance::Claim::secondary);
        EXPECT_FALSE(second.askToReopen(300ms));
    }
}

TEST(SingleInstance, TheRuntimeFolderHoldsIt) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(SingleInstance::defaultFolder(), "/run/user/4242/nodlet");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::defaultFolder(), "/tmp/nodlet-" + std::to_string(::getuid()));
    if (saved) setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}
