// The settings model's placement and login item, with a temporary XDG tree and an in-memory keyring.
#include "panels/SettingsModel.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "state/Prefs.hpp"
#include "support/MemorySecretStore.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include "../SettingsFixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace nodlet;
using namespace nodlet::test;

namespace {
using Call = RecordingFigure::Call;
}

// The scratch home comes first so that the preferences go to the temporary tree, and the
// preferences are set before the model, which reads them when it is built.
TEST(SettingsModel, StartsFromTheStoredPlacementAndLookAtCursor) {
    ScratchHome home;
    ScopedMemorySecretStore store;
    Prefs::setLayer(DesktopLayer::aboveIcons);
    Prefs::setLookAtCursor(false);
    SettingsModel model(Figures(1).list(), options(false, LoginItem(LoginItem::defaultEntryPath(), "")));
    EXPECT_EQ(model.placement(), DesktopLayer::aboveIcons);
    EXPECT_FALSE(model.lookAtCursor());
    EXPECT_EQ(model.tab(), SettingsTab::general);
    EXPECT_FALSE(model.openAtLogin());
    EXPECT_EQ(model.loginError(), std::nullopt);
}

// apply does not compare with the last values: two calls give each of the three figures two
// identical entries. A figure that has drifted from the settings is thus brought back by applying
// again.
TEST(SettingsModel, ApplyGivesEveryFigureBothValuesEvenWhenUnchanged) {
    ScratchHome home;
    ScopedMemorySecretStore store;
    Figures figures(3);
    SettingsModel model(figures.list(), options(false, LoginItem(LoginItem::defaultEntryPath(), "")));
    model.setPlacement(DesktopLayer::floating);
    model.setLookAtCursor(false);
    model.apply();
    model.apply();
    for (const auto& figure : figures.all)
        EXPECT_EQ(figure->calls,
                  (std::vector<Call>{{DesktopLayer::floating, false}, {DesktopLayer::floating, false}}));
    // The placement is stored as a word under its own key, so renaming that word would lose what
    // users have saved.
    EXPECT_EQ(Defaults::standard().string("placement"), "floating");
}

// Storing must not depend on the loop over the figures, or a choice made with none on screen would
// be lost.
TEST(SettingsModel, ApplyStoresThePlacementWithNoFigureOnScreen) {
    ScratchHome home;
    ScopedMemorySecretStore store;
    SettingsModel model(Figures(0).list(), options(false, LoginItem(LoginItem::defaultEntryPath(), "")));
    model.setPlacement(DesktopLayer::aboveIcons);
    model.apply();
    EXPECT_EQ(Prefs::layer(), DesktopLayer::aboveIcons);
}

// After each attempt the toggle shows what is on disk, not what was asked for, so a failed switch
// to on reads as off.
TEST(SettingsModel, TheLoginToggleShowsTheRealStateAndSaysWhyItFailed) {
    ScratchHome home;
    ScopedMemorySecretStore store;
    InstalledCopy installed;
    TempDir buildTree;
    const std::string entry = LoginItem::defaultEntryPath();

    SettingsModel fromBuild(Figures(1).list(),
                            options(false, LoginItem(entry, buildTree.write("build/nodlet", ""))));
    fromBuild.setOpenAtLogin(true);
    EXPECT_FALSE(fromBuild.openAtLogin());
    // A fixed sentence with the failure's own message in brackets; here the message comes from the
    // login item itself.
    EXPECT_EQ(fromBuild.loginError(), "Only works from the installed NodletApp (this copy is not installed)");
    EXPECT_FALSE(Files::exists(entry));

    // The autostart folder's place is taken by a file: the file system's reason is shown.
    std::filesystem::create_directories(home.configHome());
    Files::writeAtomically(home.configHome() + "/autostart", std::string("x"));
    // This model has an installed program, so the blocked folder is the one thing left that can
    // fail.
    SettingsModel model(Figures(1).list(), options(false, LoginItem(entry, installed.executable)));
    model.setOpenAtLogin(true);
    EXPECT_FALSE(model.openAtLogin());
    EXPECT_EQ(model.loginError(), "Only works from the installed NodletApp (Not a directory)");

    // A later change that works clears the line.
    std::filesystem::remove(home.configHome() + "/autostart");
    // The same model tries again, so neither the earlier error nor the earlier state may be held
    // on to.
    model.setOpenAtLogin(true);
    EXPECT_TRUE(model.openAtLogin());
    EXPECT_EQ(model.loginError(), std::nullopt);
    EXPECT_TRUE(Files::exists(entry));
    model.setOpenAtLogin(false);
    EXPECT_FALSE(model.openAtLogin());
    EXPECT_FALSE(Files::exists(entry));

    // A new model takes its first state from the disk, where the entry is gone, and so starts as
    // off.
    SettingsModel reopened(Figures(1).list(), options(false, LoginItem(entry, installed.executable)));
    EXPECT_FALSE(reopened.openAtLogin());
}
