/*
 * Checks that every generation run gets a folder of its own, named after its UTC second and
 * holding an empty "sources" folder. Most tests pass a fixed moment and a temporary place, so that
 * names can be compared exactly and clashes forced; the last one uses the defaults.
 */
#include "pipeline/ModelFolders.hpp"
#include "platform/Paths.hpp"
#include "support/ScratchHome.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

using namespace nodlet;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {
// 09:15:42.750 UTC on 1 March 2025.
system_clock::time_point moment() {
    // The extra 750 ms tell truncating from rounding: a rounded name would end in 15-43Z, not
    // 15-42Z.
    return system_clock::time_point(std::chrono::seconds(1740820542)) + std::chrono::milliseconds(750);
}
} // namespace

// Dashes stand where the time would have colons.
TEST(ModelFolders, NameIsTheUtcMomentInWholeSecondsWithDashes) {
    EXPECT_EQ(ModelFolders::name(moment()), "nodlet-2025-03-01T09-15-42Z");
    EXPECT_EQ(ModelFolders::name(system_clock::time_point{}), "nodlet-1970-01-01T00-00-00Z");
}

TEST(ModelFolders, CreateMakesTheModelsFolderTheModelFolderAndItsSources) {
    test::TempDir dir;
    // "deep" does not exist either, so create() has to make the missing parents too.
    const std::string models = dir.file("deep/Models");
    const std::string folder = ModelFolders::create(models, moment());
    EXPECT_EQ(folder, models + "/nodlet-2025-03-01T09-15-42Z");
    EXPECT_TRUE(fs::is_directory(folder + "/sources"));
    EXPECT_TRUE(fs::is_empty(folder + "/sources"));
}

TEST(ModelFolders, RunsInTheSameSecondGetFoldersOfTheirOwn) {
    // The fault guarded: a second run in the same second wrote into the first run's folder, so one
    // figure showed another's face.
    test::TempDir dir;
    const std::string models = dir.file("Models");
    const std::string first = ModelFolders::create(models, moment());
    const std::string second = ModelFolders::create(models, moment());
    const std::string third = ModelFolders::create(models, moment());
    // The first folder has no suffix, so numbering starts at 2.
    EXPECT_EQ(second, first + "-2");
    EXPECT_EQ(third, first + "-3");
    EXPECT_TRUE(fs::is_directory(third + "/sources"));

    // Many at once, from several threads: every one distinct.
    std::vector<std::string> made(12);
    // The vector of results has its full size before any thread starts, so the slot references
    // stay valid and each thread writes only its own element. The moment is one second later,
    // which gives the threads a base name not used above.
    std::vector<std::thread> threads;
    for (auto& slot : made)
        threads.emplace_back(
            [&slot, &models] { slot = ModelFolders::create(models, moment() + std::chrono::seconds(1)); });
    // Joining comes first; reading the slots earlier would race with the threads.
    for (auto& t : threads)
        t.join();
    // A set drops duplicates, so equal sizes mean twelve different folders.
    EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
}

TEST(ModelFolders, AFolderThatCannotBeMadeIsAFileError) {
    test::TempDir dir;
    // A regular file sits where the models folder should be, so no folder can be made beneath it.
    const std::string blocker = dir.write("Models", "not a folder");
    try {
        ModelFolders::create(blocker, moment());
        FAIL() << "no error";
    } catch (const Files::FileError& e) {
        // The message has to name the folder that could not be made.
        EXPECT_NE(std::string(e.what()).find(blocker + "/nodlet-2025-03-01T09-15-42Z"), std::string::npos)
            << e.what();
    }
}

TEST(ModelFolders, DefaultPlaceIsTheUsersModelsFolder) {
    test::ScratchHome home;
    const std::string folder = ModelFolders::create();
    // The name depends on the current time, so only its parent and prefix can be checked.
    EXPECT_EQ(fs::path(folder).parent_path().string(), Paths::modelsFolder());
    EXPECT_EQ(fs::path(folder).filename().string().rfind("nodlet-", 0), 0u);
}
