/*
 * Checks the settings that Prefs reads and writes through Defaults, and the text forms of
 * DesktopLayer that one of them is stored in. Tests plant raw values, including wrong kinds, and
 * read them through the typed getters, or call a setter and look at the stored form. Each Prefs
 * test or table case works in its own scratch home, so values from one cannot turn up in another.
 * The last test covers the models folder, which is created as a side effect of asking for its
 * path.
 */
#include "state/Prefs.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "state/DesktopLayer.hpp"
#include "support/ScratchHome.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace nodlet;
using nlohmann::json;

TEST(DesktopLayer, RawValuesAndTitlesInCaseOrder) {
    // Fatal on purpose: the loop below indexes two arrays of three entries. A new layer needs an
    // entry in both and a higher loop bound.
    ASSERT_EQ(DesktopLayers::all.size(), 3u);
    const char* raw[] = {"behindIcons", "aboveIcons", "floating"};
    const char* titles[] = {"Behind Desktop Icons (lifts on hover)", "Above Desktop Icons",
                            "Float Above All Windows"};
    for (std::size_t i = 0; i < 3; ++i) {
        // The raw values are what the "placement" setting holds, so changing one would make
        // settings already stored read as the default layer.
        EXPECT_EQ(DesktopLayers::rawValue(DesktopLayers::all[i]), raw[i]);
        EXPECT_EQ(DesktopLayers::title(DesktopLayers::all[i]), titles[i]);
        EXPECT_EQ(DesktopLayers::fromRawValue(raw[i]), DesktopLayers::all[i]);
    }
    // Only an exact match counts: letter case, a trailing space and a shortened text each give no
    // layer.
    for (const char* other : {"", "Floating", "floating ", "behind"})
        EXPECT_FALSE(DesktopLayers::fromRawValue(other));
}

TEST(Prefs, WrongKindsReadAsDefaults) {
    struct Case {
        const char* name;
        std::map<std::string, json> stored;
        DesktopLayer layer;
        bool lookAtCursor;
        double windowHeight;
        bool hasOrigin;
    };
    // Nothing is converted between kinds: lookAtCursor stored as 0 or "false" still reads as true,
    // the default, and a height of "540" reads as 360. An origin needs an array of two numbers,
    // where whole and fractional ones may mix, as in [1.5, 2].
    const Case cases[] = {
        {"nothing stored", {}, DesktopLayer::behindIcons, true, 360, false},
        {"proper values",
         {{"placement", "floating"},
          {"lookAtCursor", false},
          {"windowHeight", 540},
          {"windowOrigin", json::array({1.5, 2})}},
         DesktopLayer::floating,
         false,
         540,
         true},
        {"other letter case and an empty layer text",
         {{"placement", "Floating"}},
         DesktopLayer::behindIcons,
         true,
         360,
         false},
        {"empty layer text", {{"placement", ""}}, DesktopLayer::behindIcons, true, 360, false},
        {"wrong kinds",
         {{"placement", 1},
          {"lookAtCursor", 0},
          {"windowHeight", "540"},
          {"windowOrigin", json{{"x", 1}, {"y", 2}}}},
         DesktopLayer::behindIcons,
         true,
         360,
         false},
        {"lookAtCursor as text", {{"lookAtCursor", "false"}}, DesktopLayer::behindIcons, true, 360, false},
        {"an origin of one number",
         {{"windowOrigin", json::array({1})}},
         DesktopLayer::behindIcons,
         true,
         360,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchHome home;
        Defaults prefs = Defaults::standard();
        for (const auto& [k, v] : c.stored)
            prefs.setValue(k, v);
        EXPECT_EQ(Prefs::layer(), c.layer);
        EXPECT_EQ(Prefs::lookAtCursor(), c.lookAtCursor);
        EXPECT_EQ(Prefs::windowHeight(), c.windowHeight);
        EXPECT_EQ(Prefs::windowOrigin().has_value(), c.hasOrigin);
    }
}

TEST(Prefs, SettersStoreTheStoredForms) {
    test::ScratchHome home;
    Prefs::setLayer(DesktopLayer::aboveIcons);
    EXPECT_EQ(Defaults::standard().string("placement"), "aboveIcons");
    EXPECT_EQ(Prefs::layer(), DesktopLayer::aboveIcons);
    Prefs::setLookAtCursor(false);
    // The default is true, so reading false shows that the setter really stored a value.
    EXPECT_EQ(Defaults::standard().boolean("lookAtCursor"), false);
    EXPECT_FALSE(Prefs::lookAtCursor());
}

TEST(Prefs, NeckOverridesSetClearAndIgnoreText) {
    test::ScratchHome home;
    EXPECT_FALSE(Prefs::neckOverride("blank"));
    Prefs::setNeckOverride(0.5f, "blank");
    Prefs::setNeckOverride(0.6f, "/m/a.glb");
    EXPECT_EQ(Prefs::neckOverride("blank"), 0.5f);
    EXPECT_EQ(Prefs::neckOverride("/m/a.glb"), 0.6f);
    // Clearing removes one entry; the override of the other model in the same dictionary has to
    // survive.
    Prefs::setNeckOverride(std::nullopt, "blank");
    EXPECT_FALSE(Prefs::neckOverride("blank"));
    EXPECT_EQ(Prefs::neckOverride("/m/a.glb"), 0.6f);
    // Clearing a key that is not there still writes the dictionary back.
    Defaults::standard().remove("neckOverrides");
    Prefs::setNeckOverride(std::nullopt, "blank");
    // An empty dictionary is expected here, not a missing key.
    EXPECT_EQ(Defaults::standard().dictionary("neckOverrides"), json::object());

    Defaults::standard().setDictionary("neckOverrides", json{{"blank", "0.5"}});
    EXPECT_FALSE(Prefs::neckOverride("blank"));
    // Now the whole setting is text instead of a dictionary. Reading gives no override, and the
    // next set must replace the text with a proper dictionary rather than fail on it.
    Defaults::standard().setString("neckOverrides", "blank");
    EXPECT_FALSE(Prefs::neckOverride("blank"));
    Prefs::setNeckOverride(0.25f, "blank");
    EXPECT_EQ(Prefs::neckOverride("blank"), 0.25f);
}

TEST(Prefs, ModelsDirectoryIsCreatedOnEveryReadAndReturnedEvenWhenItCannotBe) {
    test::ScratchHome home;
    const std::string expected = home.dataHome() + "/NodletApp/Models";
    EXPECT_EQ(Prefs::modelsDirectory(), expected);
    EXPECT_TRUE(Files::isDirectory(expected));
    // Removes the parent folders too, so the next read has to build the full path again and cannot
    // rely on having created it once.
    std::filesystem::remove_all(home.dataHome());
    EXPECT_EQ(Prefs::modelsDirectory(), expected);
    EXPECT_TRUE(Files::isDirectory(expected));

    // A file where a parent folder should be: nothing can be created (for root as well).
    const std::string blocked = home.root() + "/blocked";
    // A path cannot continue below a regular file, so creation fails whatever the user's rights,
    // which permission bits would not ensure for root.
    Files::writeAtomically(blocked, std::string("file"));
    ::setenv("XDG_DATA_HOME", blocked.c_str(), 1);
    // The changed variable takes effect at once, so the location is worked out on each call.
    // Callers get a path even when creation failed and must not take it as proof that the folder
    // exists.
    EXPECT_EQ(Prefs::modelsDirectory(), blocked + "/NodletApp/Models");
    EXPECT_FALSE(Files::isDirectory(blocked + "/NodletApp/Models"));
}
