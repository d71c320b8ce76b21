/*
 * Checks the preferences store from outside, through its accessors, the files it leaves on disk
 * and the log. The tests begin with a scratch home and usually write one good value first, so that
 * a later refusal, damaged file or foreign write can be compared with something known. Cases that
 * could crash, hang or change process-wide limits run in a forked child, which reports back only
 * through its exit status. The two asides for damaged files, the lock file and the permissions are
 * checked by path next to the store's own file.
 */
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nodlet;
using nlohmann::json;

namespace {
// Masks off the file type and keeps the nine permission bits. If stat fails, the failure is
// recorded and the zeroed struct gives 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Runs `body` in a child process and returns its exit status.
template <typename F> int inChild(F body) {
    // The child works on a copy of the parent's memory, so nothing it records there comes back. A
    // body that returns counts as status 0; one with a verdict of its own calls _exit itself.
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal, such as a crash or an alarm, yields -1 and so can't be mistaken
    // for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
} // namespace

TEST(Defaults, DomainsLiveInTheirOwnFilesUnderTheConfigHome) {
    test::ScratchHome home;
    EXPECT_EQ(Defaults::standard().path(), home.configHome() + "/NodletApp/defaults.json");
    EXPECT_EQ(Defaults::suite("NodlitAppDefaults").path(),
              home.configHome() + "/NodlitAppDefaults/defaults.json");
}

TEST(Defaults, EveryKindRoundTripsAndReadsOnlyAsItsOwnKind) {
    test::ScratchHome home;
    Defaults d = Defaults::standard();
    // Includes a zero byte, a byte that is never valid in UTF-8, and the two characters that JSON
    // strings must escape.
    const std::vector<std::uint8_t> bytes{0, 1, 2, 255, '"', '\\'};
    ASSERT_TRUE(d.setString("s", "floating"));
    ASSERT_TRUE(d.setBoolean("b", false));
    ASSERT_TRUE(d.setNumber("n", 0.5));
    ASSERT_TRUE(d.setData("d", bytes));
    ASSERT_TRUE(d.setArray("a", json::array({100, 200.5})));
    ASSERT_TRUE(d.setDictionary("o", json{{"blank", 0.6}}));

    EXPECT_EQ(d.string("s"), "floating");
    EXPECT_EQ(d.boolean("b"), false);
    EXPECT_EQ(d.number("n"), 0.5);
    EXPECT_EQ(d.data("d"), bytes);
    EXPECT_EQ(d.array("a"), json::array({100, 200.5}));
    EXPECT_EQ(d.dictionary("o"), (json{{"blank", 0.6}}));

    // Each key read through every other accessor gives none: the kinds stay apart (a Boolean is no
    // number, bytes are no dictionary, a number is no string).
    struct Case {
        const char* key;
        bool isString, isBool, isNumber, isData, isArray, isDict;
    };
    const Case cases[] = {
        {"s", true, false, false, false, false, false},        {"b", false, true, false, false, false, false},
        {"n", false, false, true, false, false, false},        {"d", false, false, false, true, false, false},
        {"a", false, false, false, false, true, false},        {"o", false, false, false, false, false, true},
        {"missing", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d.string(c.key).has_value(), c.isString);
        // The stored value is false, so the test asks has_value(): a stored false must stay
        // distinct from a missing key.
        EXPECT_EQ(d.boolean(c.key).has_value(), c.isBool);
        EXPECT_EQ(d.number(c.key).has_value(), c.isNumber);
        EXPECT_EQ(d.data(c.key).has_value(), c.isData);
        EXPECT_EQ(d.array(c.key).has_value(), c.isArray);
        EXPECT_EQ(d.dictionary(c.key).has_value(), c.isDict);
    }

    // Integers written by hand are numbers too; a Boolean written by hand stays a Boolean.
    Files::writeAtomically(d.path(), std::string(R"({"h": 360, "t": true, "z": null})"), 0600);
    // The file holds the integer 360, and the number accessor gives it back as the double 360.0.
    EXPECT_EQ(d.number("h"), 360.0);
    EXPECT_FALSE(d.number("t"));
    // A null in the file counts as no value, although the key is there.
    EXPECT_FALSE(d.contains("z"));
}

TEST(Defaults, NonFiniteNumbersAndNullAreNotWritten) {
    test::ScratchHome home;
    Defaults d = Defaults::standard();
    ASSERT_TRUE(d.setNumber("n", 1));
    EXPECT_FALSE(d.setNumber("n", std::nan("")));
    EXPECT_FALSE(d.setNumber("n", INFINITY));
    // JSON has no form for NaN or infinity, so the check has to reach inside containers: here an
    // array element, next an array nested in a dictionary.
    EXPECT_FALSE(d.setArray("a", json::array({1.0, -INFINITY})));
    EXPECT_FALSE(d.setDictionary("o", json{{"k", json::array({NAN})}}));
    EXPECT_FALSE(d.setValue("z", nullptr));
    // The refused writes leave the earlier 1 in place instead of clearing the key.
    EXPECT_EQ(d.number("n"), 1.0);
    EXPECT_FALSE(d.contains("a"));
    EXPECT_FALSE(d.contains("o"));
}

TEST(Defaults, UnreadableFileReadsEmptyAndIsKeptAsideByTheNextWrite) {
    test::ScratchHome home;
    Defaults d = Defaults::standard();
    ASSERT_TRUE(d.setString("keep", "me"));
    Files::writeAtomically(d.path(), std::string("{\"keep\": \"me\", trunc"), 0600);
    // The text breaks off after a complete pair, yet that pair isn't salvaged: a file that doesn't
    // parse reads as wholly empty.
    EXPECT_FALSE(d.contains("keep"));
    EXPECT_TRUE(d.snapshot().empty());
    ASSERT_TRUE(d.setBoolean("lookAtCursor", false));
    EXPECT_EQ(d.boolean("lookAtCursor"), false);
    EXPECT_EQ(Files::readText(d.path() + ".unreadable"), "{\"keep\": \"me\", trunc");
}

TEST(Defaults, HostileFilesInThePreferencesPlaceReadEmptyAndAreKeptAsideEachUnderItsOwnName) {
    // Nesting deeper than any preferences file (the serializer recurses once a level, so writing it back
    // overflowed the stack), and a FIFO (reading it waited for a writer for ever).
    const std::string deep = "{\"keep\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    test::ScratchHome home;
    Defaults d = Defaults::standard();
    ASSERT_TRUE(d.setString("keep", "me"));
    Files::writeAtomically(d.path(), deep, 0600);
    // In a child: the faults are a crash and a hang; 20 s is far beyond a start and ends a hang.
    const auto startsFresh = [&] {
        // The alarm's default action kills a hung child, which inChild then reports as -1 rather
        // than 0.
        return inChild([] {
            ::alarm(20);
            Defaults prefs = Defaults::standard();
            const bool fresh = !prefs.contains("keep") && prefs.snapshot().empty() &&
                               prefs.setBoolean("migratedFromOldName", true) &&
                               prefs.boolean("migratedFromOldName") == true;
            ::_exit(fresh ? 0 : 1);
        });
    };
    EXPECT_EQ(startsFresh(), 0);
    EXPECT_EQ(Files::readText(d.path() + ".unreadable"), deep);

    // mkfifo fails on an existing path, so the file written by the first child has to go first.
    ASSERT_EQ(::unlink(d.path().c_str()), 0);
    ASSERT_EQ(::mkfifo(d.path().c_str(), 0600), 0);
    EXPECT_EQ(startsFresh(), 0);
    // The second damaged file goes beside the first, which stays as it was.
    struct stat st {};
    // Looks at the type only; opening the FIFO to read it would block without a writer.
    ASSERT_EQ(::lstat((d.path() + ".unreadable-2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(Files::readText(d.path() + ".unreadable"), deep);
    // The parent's store object, made before both children ran, reads what the second one wrote.
    EXPECT_EQ(d.boolean("migratedFromOldName"), true);
}

TEST(Defaults, AFailedLockNamesItsReason) {
    test::ScratchHome home;
    Defaults d = Defaults::standard();
    ASSERT_TRUE(d.setString("k", "v"));
    // A folder where the lock file belongs: it can't be opened for writing.
    ASSERT_EQ(::unlink((d.path() + ".lock").c_str()), 0);
    ASSERT_EQ(::mkdir((d.path() + ".lock").c_str(), 0700), 0);
    std::vector<std::string> lines;
    // The sink holds a reference to the local vector, so it is removed before the first ASSERT
    // that could return early and leave the reference dangling.
    Log::setSink([&](Log::Level, const std::string& line) { lines.push_back(line); });
    EXPECT_FALSE(d.setString("k", "w"));
    Log::setSink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Couldn't lock the preferences file " + d.path()), std::string::npos) << lines[0];
    // Opening a directory for writing fails with EISDIR, and the log line must carry that error's
    // text.
    EXPECT_NE(lines[0].find(std::strerror(EISDIR)), std::string::npos) << lines[0];
    EXPECT_EQ(d.string("k"), "v");
}

TEST(Defaults, FilesAreCreatedPrivate) {
    test::ScratchHome home;
    Defaults d = Defaults::standard();
    ASSERT_TRUE(d.setString("k", "v"));
    EXPECT_EQ(modeOf(d.path()), 0600u);
    EXPECT_EQ(modeOf(home.configHome() + "/NodletApp"), 0700u);
    // The write replaces the file; the new one is private as well.
    ASSERT_TRUE(d.setString("k", "w"));
    EXPECT_EQ(modeOf(d.path()), 0600u);
}

TEST(Defaults, AnotherProcessesWriteIsSeenAtOnce) {
    test::ScratchHome home;
    Defaults d = Defaults::standard();
    ASSERT_TRUE(d.setString("placement", "behindIcons"));
    // Reading the value first matters: if the object kept what it had read, the check after the
    // child's write would still see "behindIcons".
    EXPECT_EQ(d.string("placement"), "behindIcons");
    ASSERT_EQ(inChild([] { Defaults::standard().setString("placement", "floating"); }), 0);
    EXPECT_EQ(d.string("placement"), "floating");
}

// Every writer uses keys of its own, for example "k2-1-7" holding 7, so no write may legitimately
// replace another. An update based on a stale copy of the file would drop somebody's key, and the
// final count would fall short of 4 * 3 * 15 = 180.
TEST(Defaults, ConcurrentWritersFromSeveralProcessesAndThreadsLoseNothing) {
    test::ScratchHome home;
    constexpr int processes = 4, threads = 3, writes = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Threads start only after the fork, since a forked child carries over just the thread
            // that called fork.
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([p, t] {
                    Defaults d = Defaults::standard();
                    for (int i = 0; i < writes; ++i)
                        d.setNumber(
                            "k" + std::to_string(p) + "-" + std::to_string(t) + "-" + std::to_string(i), i);
                });
            for (auto& w : workers)
                w.join();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Defaults::standard().snapshot().size(), std::size_t(processes * threads * writes));
}

TEST(Defaults, AFailedWriteLeavesTheOldFile) {
    test::ScratchHome home;
    Defaults d = Defaults::standard();
    ASSERT_TRUE(d.setString("placement", "aboveIcons"));
    const std::string before = Files::readText(d.path());
    // A file-size limit makes the temporary file's write fail part-way (also for root, unlike modes).
    const int status = inChild([&] {
        // Passing the size limit raises SIGXFSZ, which by default ends the process. Ignored, it
        // lets the write fail with an error that the store can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // 64 bytes is far less than the 4096-character value needs. The limit is set in the child,
        // so the parent's later writes are unaffected.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(Defaults::standard().setString("big", std::string(4096, 'x')) ? 1 : 0);
    });
    // The child exits with 0 when setString returned false, so 0 stands for the refusal expected
    // here.
    EXPECT_EQ(status, 0) << "the oversized write should have been refused";
    EXPECT_EQ(Files::readText(d.path()), before);
    EXPECT_EQ(d.string("placement"), "aboveIcons");
}
