// The program's entry and its installation, as users meet them: the real binary with no display, the
// installed tree and the Debian package made from the build.
#include "platform/Files.hpp"
#include "support/PixelFixtures.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace nodlet {
namespace {

using namespace std::chrono_literals;

// Runs real programs as child processes and judges them by exit code, output and the files they
// leave. One helper sets only a time limit, for the packaging tools; the other also points the
// home and XDG folders at a temporary folder, for runs of the program itself. Each test works in
// temporary folders of its own, so none needs another to have run first. Within a test the order
// matters: the install or packaging step comes first and is asserted, since the later checks read
// what it made.
test::ProcessOptions within(std::chrono::seconds limit) {
    test::ProcessOptions options;
    options.timeLimit = limit;
    return options;
}

// XDG_RUNTIME_DIR is the folder itself, so the single-instance guard's default place becomes
// folder/nodlet, where a test can look for it. No display variable is among those set here.
test::ProcessResult runIn(const std::string& folder, const std::vector<std::string>& argv,
                          std::chrono::seconds limit = 60s) {
    test::ProcessOptions options;
    options.environment = {{"HOME", folder},
                           {"XDG_CONFIG_HOME", folder + "/.config"},
                           {"XDG_DATA_HOME", folder + "/.local/share"},
                           {"XDG_RUNTIME_DIR", folder},
                           {"LANG", "C.UTF-8"}};
    options.workingDirectory = folder;
    options.timeLimit = limit;
    return test::runProcess(argv, options);
}

TEST(DesktopEntry, WithoutADisplayCommandsRunAndTheDesktopSaysWhyItCant) {
    test::TempDir home;
    const std::string in =
        home.write("in.png", test::paintPng(120, 160, [](int x, int y) -> test::Rgba {
                       // A disc of radius 40 around (60, 80), the centre of the 120 by 160
                       // picture. The comparison is strict: (60, 41) gives 1521 and is figure,
                       // while (60, 40) gives exactly 1600 and is background.
                       const bool figure = (x - 60) * (x - 60) + (y - 80) * (y - 80) < 40 * 40;
                       return figure ? test::Rgba{200, 60, 60, 255} : test::Rgba{235, 235, 235, 255};
                   }));
    const auto cutout =
        runIn(home.path(), {test::nodletBinary(), "--cutout", in, "--out", home.file("out.png")});
    EXPECT_EQ(cutout.exitCode, 0) << cutout.err;
    EXPECT_TRUE(Files::exists(home.file("out.png")));

    const auto desktop = runIn(home.path(), {test::nodletBinary()});
    EXPECT_EQ(desktop.exitCode, 1);
    EXPECT_NE(desktop.err.find("no display"), std::string::npos) << desktop.err;
    // Both runs share this home, so the check covers the command as well as the failed desktop
    // start.
    EXPECT_FALSE(Files::exists(home.file("nodlet"))) << "no instance claimed without a display";
}

TEST(Installation, AnInstalledTreeHasItsLauncherEntryIconAndResources) {
    test::TempDir prefix;
    const auto install = test::runProcess(
        {"/usr/bin/cmake", "--install", NODLET_BINARY_DIR, "--prefix", prefix.path()}, within(120s));
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    for (const char* path : {"bin/nodlet", "share/nodlet/installation.json", "share/nodlet/nodlet.svg",
                             "share/nodlet/generation/generation.json", "share/applications/nodlet.desktop",
                             "share/icons/hicolor/scalable/apps/nodlet.svg", "share/man/man1/nodlet.1.gz",
                             "share/doc/nodlet/copyright", "share/doc/nodlet/changelog.gz"})
        EXPECT_TRUE(Files::exists(prefix.file(path))) << path;
    const auto valid = test::runProcess(
        {"/usr/bin/desktop-file-validate", prefix.file("share/applications/nodlet.desktop")}, within(60s));
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    const std::string entry = Files::readText(prefix.file("share/applications/nodlet.desktop"));
    // The launcher starts this installation, whatever the user's PATH holds.
    EXPECT_NE(entry.find("\nExec=\"" + prefix.file("bin/nodlet") + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=nodlet\n"), std::string::npos);

    // The installed program reads the installation's settings from its own prefix: an order server
    // named only there is the one it reaches for (and, with nothing listening, fails to reach).
    Files::writeAtomically(prefix.file("share/nodlet/installation.json"),
                           std::string(R"({"NodletAPIBase": "http://127.0.0.1:9/"})"));
    // A home apart from the prefix, so the server's address can't come from the user's own
    // folders.
    test::TempDir home;
    const auto fetch = runIn(home.path(), {prefix.file("bin/nodlet"), "--fetch-order", "order-1", "token-1"});
    EXPECT_EQ(fetch.exitCode, 1);
    // The two checks belong together: the hint to set a server must be absent, which shows one was
    // configured, and an error must still be present, which shows the fetch failed later than
    // that.
    EXPECT_EQ(fetch.err.find("set NODLET_API_BASE"), std::string::npos) << fetch.err;
    EXPECT_NE(fetch.err.find("error: "), std::string::npos) << fetch.err;
}

TEST(Installation, TheDebianPackageNamesItsDependencies) {
    test::TempDir out;
    test::ProcessOptions options;
    options.workingDirectory = NODLET_BINARY_DIR;
    options.timeLimit = 280s;
    const auto pack = test::runProcess({"/usr/bin/cpack", "-G", "DEB", "-B", out.path()}, options);
    ASSERT_EQ(pack.exitCode, 0) << pack.out << pack.err;
    std::string deb;
    // The package is found by its extension, so the test needn't know the version or architecture
    // in its name.
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
        if (entry.path().extension() == ".deb") deb = entry.path().string();
    ASSERT_FALSE(deb.empty()) << pack.out;

    const auto info = test::runProcess({"/usr/bin/dpkg-deb", "--info", deb}, within(60s));
    ASSERT_EQ(info.exitCode, 0) << info.err;
    // The leading space is the indent dpkg-deb gives control fields. It also keeps "Pre-Depends: "
    // from matching, as a hyphen stands before "Depends" there.
    const auto depends = info.out.find(" Depends: ");
    ASSERT_NE(depends, std::string::npos) << info.out;
    // Cuts out this one field, so a package named elsewhere in the output doesn't count. With the
    // field at 400 and its newline at 460, 60 characters are taken.
    const std::string line = info.out.substr(depends, info.out.find('\n', depends) - depends);
    // Names are matched as substrings, so a version bound or a suffix such as t64 after the name
    // is accepted.
    for (const char* package : {"libc6", "libqt6widgets6", "libqt6gui6", "libcurl4", "qml6-module-qtquick"})
        EXPECT_NE(line.find(package), std::string::npos) << package << " in" << line;

    const auto contents = test::runProcess({"/usr/bin/dpkg-deb", "--contents", deb}, within(60s));
    for (const char* path : {"./usr/bin/nodlet", "./usr/share/applications/nodlet.desktop",
                             "./usr/share/icons/hicolor/scalable/apps/nodlet.svg",
                             "./usr/share/nodlet/installation.json", "./usr/share/man/man1/nodlet.1.gz",
                             "./usr/share/doc/nodlet/copyright", "./usr/share/doc/nodlet/changelog.gz"})
        EXPECT_NE(contents.out.find(path), std::string::npos) << path;

    // Debian's own checks: a stripped program, a machine-readable copyright file, a changelog, the
    // section, the manual page, the description's lines.
    const auto lint = test::runProcess({"/usr/bin/lintian", "--fail-on", "error,warning", deb}, within(280s));
    // With --fail-on, lintian exits non-zero for warnings as well as errors; the two searches
    // below check the printed tags too.
    EXPECT_EQ(lint.exitCode, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
    EXPECT_EQ(lint.out.find("W: "), std::string::npos) << lint.out;

    // The changelog's newest entry is the version the package carries.
    const auto fields = test::runProcess({"/usr/bin/dpkg-deb", "--field", deb, "Version"}, within(60s));
    const std::string changelog = Files::readText(std::string(NODLET_SOURCE_DIR) + "/share/doc/changelog");
    // rfind from position 0 can match only at the very start, hence the newest entry. The version
    // loses its trailing newline first: "1.2.3\n" becomes "nodlet (1.2.3) ", and the closing
    // bracket keeps 1.2 from matching 1.2.3.
    EXPECT_EQ(changelog.rfind("nodlet (" + fields.out.substr(0, fields.out.find('\n')) + ") ", 0), 0u)
        << fields.out << changelog;
}

} // namespace
} // namespace nodlet
