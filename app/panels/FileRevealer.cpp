#include "panels/FileRevealer.hpp"

#include "platform/Log.hpp"
#include "platform/Workspace.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QUrl>

#include <thread>

namespace nodlet {

namespace {

// The file manager cannot select the item this way, but the user still sees it. xdg-open may take a
// while to hand over (it waits for some file managers), so it never runs on the GUI thread; a file URL
// is one argument that xdg-open cannot take for an option.
void openWithXdgOpen(const std::string& uri) {
    std::thread([uri] {
        if (!Workspace::openURL(uri)) Log::error("The file manager could not be opened on " + uri);
    }).detach();
}

class DesktopFileRevealer : public FileRevealer {
  public:
    void reveal(const std::string& path) override {
        const QString uri = QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded);
        const std::string uriText = uri.toStdString();
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            openWithXdgOpen(uriText);
            return;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1", "ShowItems");
        call << QStringList{uri} << QString();
        // Asynchronous, so a file manager that is slow to start never holds up the window.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, uriText] {
            if (watcher->isError()) {
                Log::info("No file manager answered on the session bus (" +
                          watcher->error().name().toStdString() + "); opening the folder instead.");
                openWithXdgOpen(uriText);
            }
            watcher->deleteLater();
        });
    }
};

} // namespace

std::shared_ptr<FileRevealer> FileRevealer::desktop() {
    return std::make_shared<DesktopFileRevealer>();
}

} // namespace nodlet
