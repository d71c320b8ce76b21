// The real nodlet binary carries the earlier name's data over before it looks at its command flags.
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace nodlet;
using nlohmann::json;

// Prepares an old data folder and an old preferences file on disk, runs the program once as a
// separate process, and then checks the folders and the new preferences file.
TEST(Migration, TheBinaryCarriesTheEarlierNamesFolderAndDomainOverEvenWithACommandFlag) {
    test::TempDir home;
    const std::string config = home.file("config"), data = home.file("data");
    home.write("data/NodlitApp/Models/nodlet-1/front.png", std::string("png"));
    const std::string oldModel = data + "/NodlitApp/Models/nodlet-1";
    // Height and yaw are required by the record decoder; without them the list would be refused
    // and nothing carried.
    const std::string records = json::array({{{"id", "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"},
                                              {"modelPath", oldModel},
                                              {"height", 400},
                                              {"yaw", 0.25}}})
                                    .dump();
    // Written under the same directory that the process later receives as XDG_CONFIG_HOME, which
    // is how the program finds this domain.
    Defaults old(config + "/NodlitAppDefaults/defaults.json");
    old.setData("nodlits", std::vector<std::uint8_t>(records.begin(), records.end()));
    old.setString("placement", "floating");

    test::ProcessOptions options;
    options.environment = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", config}, {"XDG_DATA_HOME", data}};
    options.timeLimit = std::chrono::seconds(20);
    // Only the time limit is asserted about the run itself; the checks that follow concern what it
    // left on disk.
    const auto result = test::runProcess({test::nodletBinary(), "--snapshot"}, options);
    ASSERT_FALSE(result.timedOut);

    EXPECT_TRUE(Files::exists(data + "/NodletApp/Models/nodlet-1/front.png"));
    EXPECT_FALSE(Files::exists(data + "/NodlitApp"));
    const Defaults standard(config + "/NodletApp/defaults.json");
    EXPECT_EQ(standard.boolean("migratedFromOldName"), true);
    EXPECT_EQ(standard.string("placement"), "floating");
    const auto stored = standard.data("nodlets");
    ASSERT_TRUE(stored);
    const auto list = json::parse(stored->begin(), stored->end());
    ASSERT_EQ(list.size(), 1u);
    // The stored path has no closing slash, but a slash follows the old folder name inside it, so
    // it is rewritten.
    EXPECT_EQ(list[0]["modelPath"], data + "/NodletApp/Models/nodlet-1");
    // The same id shows that the record was carried over, since a record built from the earlier
    // single-figure keys would have a random one.
    EXPECT_EQ(list[0]["id"], "0F8E1C2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
}
