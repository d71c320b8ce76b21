#include "shell/TrayIcon.hpp"

#include "platform/Log.hpp"
#include "shell/AppDelegate.hpp"
#include "shell/DesktopApp.hpp"
#include "shell/MenuPopup.hpp"
#include "shell/Menus.hpp"

#include <QSystemTrayIcon>

namespace nodlet {

TrayIcon::TrayIcon(const std::shared_ptr<AppDelegate>& app) {
    // The icon is made even while no tray runs: at login the panel may start after us, and the icon
    // moves into the tray once one appears.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        Log::info("nodlet: no tray yet; each figure's menu carries Settings and Quit meanwhile");
    menu_ = MenuPopup::build(Menus::trayMenu(app));
    icon_ = std::make_unique<QSystemTrayIcon>(DesktopApp::appIcon());
    icon_->setToolTip("Nodlet");
    icon_->setContextMenu(menu_.get());
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                     [weak = std::weak_ptr<AppDelegate>(app)](QSystemTrayIcon::ActivationReason reason) {
                         if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
                             return;
                         if (const auto app = weak.lock()) app->reopen();
                     });
    icon_->show();
}

TrayIcon::~TrayIcon() {
    // The icon lets go of its menu before the menu goes.
    icon_.reset();
    menu_.reset();
}

} // namespace nodlet
