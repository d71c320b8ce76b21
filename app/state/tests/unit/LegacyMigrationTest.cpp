/*
 * Exercises the migration inside the test process, with a scratch home and a keyring held in
 * memory. A test fills the old domain and sometimes the standard one, runs the migration through
 * the fixture, and compares folders, preferences and keyring afterwards. The cases cover path
 * rewriting, the folder move, the two gates that stop copying, and the differing rules for
 * records, single keys and neck overrides. The last test calls the overload without arguments,
 * which finds domains and folders by itself.
 */
#include "state/LegacyMigration.hpp"
#include "pipeline/Keychain.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "state/NodletStore.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace nodlet;
using nlohmann::json;

namespace {
// Members are built in the order they are declared, so the scratch home and the memory keyring
// must come before the two domains that are opened afterwards.
struct Fixture {
    test::ScratchHome home;
    test::ScopedMemorySecretStore keyring;
    Defaults standard = Defaults::standard();
    Defaults old = Defaults::suite("NodlitAppDefaults");
    std::string oldFolder() const { return home.dataHome() + "/NodlitApp"; }
    std::string newFolder() const { return home.dataHome() + "/NodletApp"; }
    // The marker file shows after a run which of the two folders the contents came from.
    void makeFolder(const std::string& path, const std::string& marker) const {
        std::filesystem::create_directories(path + "/Models");
        Files::writeAtomically(path + "/Models/" + marker, std::string(marker));
    }
    void run() { LegacyMigration::run(standard, old, home.dataHome()); }
    // Dereferences the result unchecked, so the records passed in must have finite numbers and
    // UTF-8 text.
    std::vector<std::uint8_t> encoded(const std::vector<NodletRecord>& records) const {
        return *NodletStore::encode(records);
    }
};
} // namespace

// Checks a plain match first, then texts that must come back unchanged.
TEST(LegacyMigration, RewritesOnlyTheOldDataFolderPrefix) {
    const std::string home = "/home/u/.local/share";
    EXPECT_EQ(LegacyMigration::rewritePath(home + "/NodlitApp/Models/a/nodlet.glb", home),
              home + "/NodletApp/Models/a/nodlet.glb");
    EXPECT_EQ(LegacyMigration::rewritePath("blank", home), "blank");
    // The folder itself is not rewritten, because the searched text ends in a slash.
    EXPECT_EQ(LegacyMigration::rewritePath(home + "/NodlitApp", home), home + "/NodlitApp")
        << "no trailing slash";
    EXPECT_EQ(LegacyMigration::rewritePath("/elsewhere/NodlitApp/x", home), "/elsewhere/NodlitApp/x");
    EXPECT_EQ(LegacyMigration::rewritePath(home + "/nodlitapp/x", home), home + "/nodlitapp/x")
        << "letter case counts";
    // Two matches stand directly behind each other, which checks that the search goes on right
    // after the first one.
    EXPECT_EQ(LegacyMigration::rewritePath(home + "/NodlitApp/" + home + "/NodlitApp/", home),
              home + "/NodletApp/" + home + "/NodletApp/");
}

TEST(LegacyMigration, FolderMoveCases) {
    struct Case {
        const char* name;
        bool oldExists, newExists;
        bool oldAfter;
        // The marker expected in the new folder; null means that the new folder must not exist at
        // all.
        const char* markerInNew;
    };
    // When both folders exist, the old one stays and the new one keeps its own marker, so neither
    // is merged or overwritten.
    const Case cases[] = {
        {"old only: moved", true, false, false, "old"},
        {"both: nothing moved", true, true, true, "new"},
        {"new only: left alone", false, true, false, "new"},
        {"neither", false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, since the done flag left by one run would stop the next.
        Fixture f;
        if (c.oldExists) f.makeFolder(f.oldFolder(), "old");
        if (c.newExists) f.makeFolder(f.newFolder(), "new");
        // Set in every row, also where there is no old folder, to show that the path text is
        // rewritten independently of the move.
        f.old.setString("modelPath", f.oldFolder() + "/Models/old");
        f.run();
        EXPECT_EQ(Files::exists(f.oldFolder()), c.oldAfter);
        if (c.markerInNew)
            EXPECT_TRUE(Files::exists(f.newFolder() + "/Models/" + c.markerInNew));
        else
            EXPECT_FALSE(Files::exists(f.newFolder()));
        // The stored path is rewritten whether or not the folder moved.
        EXPECT_EQ(f.standard.string("modelPath"), f.newFolder() + "/Models/old");
        EXPECT_EQ(f.standard.boolean("migratedFromOldName"), true);
    }
}

// With the flag set beforehand, neither the folder step nor the copying may run.
TEST(LegacyMigration, DoneFlagMeansNothingIsTouched) {
    Fixture f;
    f.standard.setBoolean("migratedFromOldName", true);
    f.makeFolder(f.oldFolder(), "old");
    f.old.setString("placement", "floating");
    // Taken after the flag is stored, so the comparison covers the complete file and would reveal
    // any added key.
    const std::string before = Files::readText(f.standard.path());
    f.run();
    EXPECT_TRUE(Files::exists(f.oldFolder()));
    EXPECT_FALSE(Files::exists(f.newFolder()));
    EXPECT_EQ(Files::readText(f.standard.path()), before);
}

TEST(LegacyMigration, WithoutAnOldDomainOnlyTheFlagIsSet) {
    Fixture f;
    f.run();
    // Comparing the whole domain proves that no empty list, dictionary or default value was
    // written alongside the flag.
    EXPECT_EQ(f.standard.snapshot(), (json{{"migratedFromOldName", true}}));
    // Reading a missing domain must not create its file.
    EXPECT_FALSE(Files::exists(f.old.path()));
}

// A list already in the standard domain blocks every copy, yet the folder is still moved and the
// flag still set.
TEST(LegacyMigration, CurrentRecordsMeanOnlyTheFolderStepRuns) {
    Fixture f;
    f.makeFolder(f.oldFolder(), "old");
    const NodletRecord current;
    f.standard.setData("nodlets", f.encoded({current}));
    // This record gets its own random id, so if it replaced the current one the comparison below
    // would fail.
    f.old.setData("nodlits", f.encoded({NodletRecord{}}));
    f.old.setString("modelPath", "/m/x.glb");
    f.old.setString("placement", "floating");
    f.old.setDictionary("neckOverrides", json{{"blank", 0.6}});
    f.run();
    EXPECT_TRUE(Files::exists(f.newFolder() + "/Models/old"));
    EXPECT_EQ(NodletStore::decode(*f.standard.data("nodlets")), std::vector<NodletRecord>{current});
    EXPECT_FALSE(f.standard.contains("modelPath"));
    EXPECT_FALSE(f.standard.contains("placement"));
    EXPECT_FALSE(f.standard.contains("neckOverrides"));
    EXPECT_EQ(f.standard.boolean("migratedFromOldName"), true);
}

// Three records cover the three kinds of path: inside the old folder, absent, and outside the data
// home. The first also carries a position, a turn and a pending order, to show that nothing else
// in it changes.
TEST(LegacyMigration, RecordsAreCarriedWithTheirPathsRewritten) {
    Fixture f;
    NodletRecord inOld;
    inOld.modelPath = f.oldFolder() + "/Models/nodlet-1/nodlet.glb";
    inOld.x = 10;
    inOld.y = 20;
    inOld.height = 480;
    inOld.yaw = 0.75f;
    PaidOrder order;
    order.orderId = "ord_OLD";
    order.token = "OLDTOKEN";
    order.creationPending = false;
    inOld.pendingOrder = order;
    NodletRecord blank;
    NodletRecord elsewhere;
    elsewhere.modelPath = "/srv/figures/a.glb";
    // The earlier version kept the token in the record itself.
    auto list = json::array({inOld.toJson(), blank.toJson(), elsewhere.toJson()});
    // Put in by hand because toJson() leaves the token out.
    list[0]["pendingOrder"]["token"] = "OLDTOKEN";
    const std::string text = list.dump();
    f.old.setData("nodlits", std::vector<std::uint8_t>(text.begin(), text.end()));
    f.run();
    // Decoding fetches the token from the keyring again, so the equality check on the first record
    // covers the token as well.
    const auto carried = NodletStore::decode(*f.standard.data("nodlets"));
    ASSERT_TRUE(carried);
    ASSERT_EQ(carried->size(), 3u);
    // Differs from the original only in the model path.
    NodletRecord expected = inOld;
    expected.modelPath = f.newFolder() + "/Models/nodlet-1/nodlet.glb";
    EXPECT_EQ((*carried)[0], expected);
    EXPECT_EQ((*carried)[1], blank);
    EXPECT_FALSE((*carried)[1].modelPath);
    EXPECT_EQ((*carried)[2], elsewhere);
    // The carried token went to the keyring, not into the new preferences.
    const auto stored = f.standard.data("nodlets");
    // Searches the raw bytes, since a decoded record would show the token wherever it was kept.
    EXPECT_EQ(std::string(stored->begin(), stored->end()).find("OLDTOKEN"), std::string::npos);
    EXPECT_EQ(f.keyring->peek(Keychain::service, "order:ord_OLD"), "OLDTOKEN");
}

// The two parts use separate scopes, so the first fixture is gone before the second sets up its
// own home and keyring.
TEST(LegacyMigration, AnEmptyOldListIsCarriedAndAnUnreadableOneSkipped) {
    {
        Fixture f;
        f.old.setData("nodlits", std::vector<std::uint8_t>{'[', ']'});
        f.old.setArray("windowOrigin", json::array({5, 6}));
        f.run();
        // An empty list is a readable list, so it is written again as the same two bytes.
        EXPECT_EQ(f.standard.data("nodlets"), (std::vector<std::uint8_t>{'[', ']'}));
        // The first record then comes from the carried single-figure keys.
        const auto first = NodletStore::all();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].x, 5.0);
    }
    {
        Fixture f;
        // An array cut off after its first brace does not parse, so the records are skipped while
        // the run goes on.
        f.old.setData("nodlits", std::vector<std::uint8_t>{'[', '{'});
        f.old.setString("placement", "floating");
        f.run();
        EXPECT_FALSE(f.standard.contains("nodlets"));
        EXPECT_EQ(f.standard.string("placement"), "floating") << "the other keys are still carried";
    }
}

// Fills all nine keys in the old domain, with two of them, "placement" and "apiBase", already set
// in the standard one. Those two must keep their values and the other seven must arrive unchanged.
TEST(LegacyMigration, NineKeysAreCopiedOnlyWhenAbsentWithTheirKinds) {
    Fixture f;
    f.old.setString("placement", "floating");
    f.old.setBoolean("lookAtCursor", false);
    f.old.setNumber("windowHeight", 500);
    f.old.setArray("windowOrigin", json::array({1, 2}));
    f.old.setNumber("modelYaw", 0.3);
    f.old.setString("openAIModel", "gpt-image-1");
    f.old.setString("meshProvider", "meshy");
    f.old.setData("falModel", {1, 2, 3}); // any kind is carried as it is
    f.old.setString("apiBase", "https://orders.example.test");
    // Not among the copied keys, so it must stay behind.
    f.old.setString("unrelated", "x");
    f.standard.setString("placement", "aboveIcons");
    f.standard.setString("apiBase", "https://mine.example.test");
    f.old.setString("modelPath", f.oldFolder() + "/Models/m.glb");
    // Set beforehand to show that this key follows another rule than the nine: the old value
    // replaces it.
    f.standard.setString("modelPath", "/mine.glb");
    f.run();
    EXPECT_EQ(f.standard.string("placement"), "aboveIcons");
    EXPECT_EQ(f.standard.boolean("lookAtCursor"), false);
    EXPECT_EQ(f.standard.number("windowHeight"), 500.0);
    EXPECT_EQ(f.standard.array("windowOrigin"), json::array({1, 2}));
    EXPECT_EQ(f.standard.number("modelYaw"), 0.3);
    EXPECT_EQ(f.standard.string("openAIModel"), "gpt-image-1");
    EXPECT_EQ(f.standard.string("meshProvider"), "meshy");
    EXPECT_EQ(f.standard.data("falModel"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(f.standard.string("apiBase"), "https://mine.example.test");
    EXPECT_FALSE(f.standard.contains("unrelated"));
    EXPECT_EQ(f.standard.string("modelPath"), f.newFolder() + "/Models/m.glb")
        << "modelPath always overwrites";
}

// Mixes a key without a path, one in the old folder, one outside, and a pair that meets after
// rewriting. For the pair, 0.1 under the old path gives way to 0.2 under the new one, so five
// entries become four.
TEST(LegacyMigration, NeckOverrideKeysAreRewrittenAndTheNewerCopyWinsACollision) {
    Fixture f;
    const std::string inOld = f.oldFolder() + "/Models/a/nodlet.glb";
    const std::string inNew = f.newFolder() + "/Models/a/nodlet.glb";
    const std::string twinOld = f.oldFolder() + "/Models/b.glb";
    const std::string twinNew = f.newFolder() + "/Models/b.glb";
    f.old.setDictionary(
        "neckOverrides",
        json{{"blank", 0.6}, {inOld, 0.4}, {"/srv/c.glb", 0.5}, {twinOld, 0.1}, {twinNew, 0.2}});
    // This entry is absent from the expected result because the carried dictionary replaces the
    // existing one as a whole.
    f.standard.setDictionary("neckOverrides", json{{"mine", 0.9}});
    f.run();
    EXPECT_EQ(f.standard.dictionary("neckOverrides"),
              (json{{"blank", 0.6}, {inNew, 0.4}, {"/srv/c.glb", 0.5}, {twinNew, 0.2}}));

    // An empty old dictionary still counts as present and therefore empties the standard one.
    Fixture empty;
    empty.old.setDictionary("neckOverrides", json::object());
    empty.standard.setDictionary("neckOverrides", json{{"mine", 0.9}});
    empty.run();
    EXPECT_EQ(empty.standard.dictionary("neckOverrides"), json::object());

    // A text under the key is not read as a dictionary, so the step returns early and the existing
    // entries stay.
    Fixture notADictionary;
    notADictionary.old.setString("neckOverrides", "blank");
    notADictionary.standard.setDictionary("neckOverrides", json{{"mine", 0.9}});
    notADictionary.run();
    EXPECT_EQ(notADictionary.standard.dictionary("neckOverrides"), (json{{"mine", 0.9}}));
}

// Goes through the overload without arguments, which opens its own domain objects, so values set
// through the fixture must reach it through the preferences files.
TEST(LegacyMigration, RunUsesTheUsersFoldersAndHappensOnce) {
    Fixture f;
    f.makeFolder(f.oldFolder(), "old");
    f.old.setString("placement", "floating");
    LegacyMigration::run();
    EXPECT_TRUE(Files::exists(f.newFolder() + "/Models/old"));
    EXPECT_EQ(Defaults::standard().string("placement"), "floating");
    // Later changes to the old domain are not carried again.
    f.old.setString("openAIModel", "late");
    // The second run stops at the flag before it looks at the old domain, so the key added in
    // between does not arrive.
    LegacyMigration::run();
    EXPECT_FALSE(Defaults::standard().contains("openAIModel"));
}
