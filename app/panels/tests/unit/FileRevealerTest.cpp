// Showing the models folder: through the file manager's interface on a private session bus (this
// program stands in for the file manager, which does not run here), and through xdg-open when no file
// manager answers (a stand-in script on PATH records what it was given).
#include "panels/FileRevealer.hpp"
#include "platform/Files.hpp"
#include "support/QtApp.hpp"
#include "support/TempDir.hpp"

#include "../SettingsFixtures.hpp"

#include <QDBusConnection>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace nodlet;
using namespace nodlet::test;

class FileManagerStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
  public:
    QStringList shown;
    QString startupId;
    int calls = 0;

  public slots:
    Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString& startup) {
        shown = uris;
        startupId = startup;
        ++calls;
    }
};

namespace {

// One private session bus for the whole program; the revealer's connection is made on first use.
struct PrivateBus {
    QProcess daemon;
    QString address;
    PrivateBus() {
        daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (daemon.waitForStarted(10000) && daemon.waitForReadyRead(10000))
            address = QString::fromUtf8(daemon.readLine()).trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    }
    ~PrivateBus() {
        daemon.terminate();
        daemon.waitForFinished(5000);
    }
};

PrivateBus& bus() {
    static PrivateBus instance;
    return instance;
}

} // namespace

TEST(FileRevealer, AsksTheFileManagerToShowTheFolderSelected) {
    ASSERT_FALSE(bus().address.isEmpty()) << "no private session bus";
    auto fileManager = QDBusConnection::connectToBus(bus().address, "file-manager");
    FileManagerStandIn standIn;
    ASSERT_TRUE(fileManager.registerObject("/org/freedesktop/FileManager1", &standIn,
                                           QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(fileManager.registerService("org.freedesktop.FileManager1"));

    FileRevealer::desktop()->reveal("/tmp/My Files/NodletApp/Models");
    ASSERT_TRUE(waitUntil([&] { return standIn.calls > 0; }));
    EXPECT_EQ(standIn.shown, QStringList{"file:///tmp/My%20Files/NodletApp/Models"});
    EXPECT_EQ(standIn.calls, 1);

    fileManager.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("file-manager");
}

TEST(FileRevealer, OpensTheFolderWhenNoFileManagerAnswers) {
    ASSERT_FALSE(bus().address.isEmpty()) << "no private session bus";
    TempDir dir;
    const std::string record = dir.file("opened");
    const std::string script =
        dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + record + ".part'\nmv '" + record +
                                      ".part' '" + record + "'\n");
    ::chmod(script.c_str(), 0755);
    ScopedEnv path("PATH", dir.file("bin") + ":" + std::getenv("PATH"));

    FileRevealer::desktop()->reveal("/tmp/My Files/NodletApp/Models");
    ASSERT_TRUE(waitUntil([&] { return Files::exists(record); }));
    EXPECT_EQ(Files::readText(record), "file:///tmp/My%20Files/NodletApp/Models");
}

#include "FileRevealerTest.moc"
