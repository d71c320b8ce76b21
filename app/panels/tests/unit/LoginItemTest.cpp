// The autostart entry that opens the program at login, on a temporary config home.
#include "panels/LoginItem.hpp"
#include "platform/Files.hpp"
#include "support/ScratchHome.hpp"
#include "support/TempDir.hpp"

#include "../SettingsFixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace nodlet;
using namespace nodlet::test;

// Two layers of escaping apply in turn. First the argument is put in double quotes, with a
// backslash before a quote, backtick, dollar sign or backslash; then the entry format doubles each
// backslash. So a$b becomes a\$b and then a\\$b, and a single backslash ends up as four.
TEST(LoginItem, ExecQuotesReservedCharactersAndEscapesForTheEntryFormat) {
    // A percent sign is doubled because it starts a field code in Exec, but needs no quotes. A
    // line break is written as backslash and n, since a real one would end the key's line.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/nodlet", "/usr/bin/nodlet"},
        {"/opt/My Programs/bin/nodlet", R"("/opt/My Programs/bin/nodlet")"},
        {"/opt/100%/bin/nodlet", "/opt/100%%/bin/nodlet"},
        {"/opt/a$b/nodlet", R"("/opt/a\\$b/nodlet")"},
        {"/opt/say\"hi\"/nodlet", R"("/opt/say\\"hi\\"/nodlet")"},
        {"/opt/back\\slash/nodlet", R"("/opt/back\\\\slash/nodlet")"},
        {"/opt/tick`/nodlet", R"("/opt/tick\\`/nodlet")"},
        {"/opt/it's;(x)/nodlet", R"("/opt/it's;(x)/nodlet")"},
        {"/opt/line\nbreak/nodlet", R"("/opt/line\nbreak/nodlet")"},
    };
    for (const auto& [program, exec] : cases)
        EXPECT_EQ(LoginItem::execValue(program), exec) << program;
}

// The prefix is the folder above bin, and it counts only when the program's resources are there as
// well.
TEST(LoginItem, OnlyAnInstalledExecutableHasAPrefix) {
    InstalledCopy installed;
    EXPECT_EQ(LoginItem::installationPrefix(installed.executable), installed.prefix);
    TempDir buildTree;
    const auto built = buildTree.write("build/nodlet", "");
    EXPECT_EQ(LoginItem::installationPrefix(built), std::nullopt);
    // A folder named bin is not enough: without resources under the prefix this is still no
    // installation.
    const auto binWithoutResources = buildTree.write("prefix/bin/nodlet", "");
    EXPECT_EQ(LoginItem::installationPrefix(binWithoutResources), std::nullopt);
    // A relative path is refused, as an autostart entry must work from any working directory.
    EXPECT_EQ(LoginItem::installationPrefix("bin/nodlet"), std::nullopt);
}

// The new entry keeps the installed one's type, names, comment and icon, translations included.
// TryExec, Categories and the action group are left out, and Exec is replaced by this program's
// full path without %U.
TEST(LoginItem, TurningOnWritesTheEntryFromTheInstalledOneAndOffRemovesIt) {
    ScratchHome home;
    InstalledCopy installed;
    installed.dir.write("My Programs/share/applications/nodlet.desktop",
                        "[Desktop Entry]\nType=Application\nName=Nodlet\nName[de]=Nodlet\nComment=Little "
                        "figures on your desktop\nIcon=nodlet\nExec=nodlet %U\nTryExec=nodlet\n"
                        "Categories=Amusement;\n\n[Desktop Action New]\nName=Something else\n");
    // The scratch home has to exist before this call, because the default entry path is taken from
    // the config home in force.
    LoginItem item(LoginItem::defaultEntryPath(), installed.executable);
    EXPECT_EQ(item.entryPath(), home.configHome() + "/autostart/nodlet.desktop");
    EXPECT_FALSE(item.isEnabled());

    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    // The path is quoted because the prefix, My Programs, contains a space.
    EXPECT_EQ(
        Files::readText(item.entryPath()),
        "[Desktop Entry]\nType=Application\nName=Nodlet\nName[de]=Nodlet\nComment=Little figures on your "
        "desktop\nIcon=nodlet\nExec=\"" +
            installed.executable + "\"\nX-GNOME-Autostart-enabled=true\n");

    item.setEnabled(false);
    EXPECT_FALSE(Files::exists(item.entryPath()));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_NO_THROW(item.setEnabled(false)) << "an entry that is already gone is no failure";
}

// With no installed entry to copy from, turning on still succeeds and writes a minimal entry
// without icon or comment.
TEST(LoginItem, WithoutAnInstalledEntryTheApplicationNameIsUsed) {
    ScratchHome home;
    InstalledCopy installed;
    LoginItem item(LoginItem::defaultEntryPath(), installed.executable);
    item.setEnabled(true);
    EXPECT_EQ(Files::readText(item.entryPath()),
              "[Desktop Entry]\nType=Application\nName=NodletApp\nExec=\"" + installed.executable +
                  "\"\nX-GNOME-Autostart-enabled=true\n");
}

// A missing key means on; only Hidden=true or the GNOME key set to false switches the entry off.
// Keys in another group do not count, so Hidden=true under [Other] leaves it on.
TEST(LoginItem, AnEntryCountsAsOnUnlessHiddenOrSwitchedOff) {
    ScratchHome home;
    const std::pair<std::string, bool> cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", true},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=x\n[Other]\nHidden=true\n", true},
    };
    // One item serves all cases, so isEnabled has to read the file anew on each call. The entries
    // run x rather than this program, which does not affect the answer.
    LoginItem item(LoginItem::defaultEntryPath(), "/usr/bin/nodlet");
    std::filesystem::create_directories(home.configHome() + "/autostart");
    for (const auto& [text, on] : cases) {
        Files::writeAtomically(item.entryPath(), text);
        EXPECT_EQ(item.isEnabled(), on) << text;
    }
}

// Both failures arrive as LoginItem::Failure, whether the program is not installed or the file
// system refuses.
TEST(LoginItem, FailuresSayWhyAndLeaveNoEntry) {
    ScratchHome home;
    TempDir buildTree;
    LoginItem built(LoginItem::defaultEntryPath(), buildTree.write("build/nodlet", ""));
    // Caught by hand because the message is checked too: the settings show it to the user.
    try {
        built.setEnabled(true);
        FAIL() << "a build tree's binary was registered";
    } catch (const LoginItem::Failure& e) {
        EXPECT_STREQ(e.what(), "this copy is not installed");
    }
    EXPECT_FALSE(Files::exists(built.entryPath()));

    InstalledCopy installed;
    std::filesystem::create_directories(home.configHome());
    // A plain file where the autostart folder belongs makes creating the entry impossible,
    // whatever rights the user running the test has.
    Files::writeAtomically(home.configHome() + "/autostart", std::string("a file, not a folder"));
    LoginItem blocked(LoginItem::defaultEntryPath(), installed.executable);
    EXPECT_THROW(blocked.setEnabled(true), LoginItem::Failure);
    // Asking for the state must not throw here: an entry that cannot be reached counts as off.
    EXPECT_FALSE(blocked.isEnabled());
}
