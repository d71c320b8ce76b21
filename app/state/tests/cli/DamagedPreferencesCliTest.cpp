// The real nodlet binary starts fresh from a preferences file that can't be read, keeps the file aside
// and says so on standard error.
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace nodlet;

TEST(DamagedPreferences, ACommandStartsFreshFromAHostilePreferencesFileAndSaysWhereItIsKept) {
    struct Case {
        const char* name;
        bool fifo;
    };
    for (const Case c : {Case{"nested 200,000 deep", false}, Case{"a FIFO", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir home;
        const std::string config = home.file("config");
        const std::string prefs = config + "/NodletApp/defaults.json";
        if (c.fifo) {
            home.write("config/NodletApp/placeholder", "");
            ASSERT_EQ(::mkfifo(prefs.c_str(), 0600), 0);
        } else {
            home.write("config/NodletApp/defaults.json",
                       "{\"placement\": " + std::string(200000, '[') + std::string(200000, ']') + "}");
        }
        test::ProcessOptions options;
        options.environment = {{"HOME", home.path()},
                               {"XDG_CONFIG_HOME", config},
                               {"XDG_DATA_HOME", home.file("data")},
                               {"LANG", "C.UTF-8"}};
        options.timeLimit = std::chrono::seconds(20);
        // A command that needs no display: the usage error of --snapshot, after the start's migration.
        const auto result = test::runProcess({test::nodletBinary(), "--snapshot"}, options);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_NE(result.err.find("error: --snapshot needs an output path"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("could not be read; kept it as " + prefs + ".unreadable"),
                  std::string::npos)
            << result.err;
        struct stat st {};
        ASSERT_EQ(::lstat((prefs + ".unreadable").c_str(), &st), 0);
        EXPECT_EQ(S_ISFIFO(st.st_mode), c.fifo);
        EXPECT_EQ(Defaults(prefs).boolean("migratedFromOldName"), true);
    }
}
