#pragma once
// The application's place in the desktop's tray, where the desktop has one: its menu carries
// "Settings…" and "Quit Nodlet", and a click on the icon reopens the application (figures back on
// screen and to the front, the settings window on General). Without a tray the figures' own menus carry
// the same items, so nothing is out of reach.
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace nodlet {

class AppDelegate;

class TrayIcon {
  public:
    /// Shows the icon in the desktop's tray, now or once a tray appears.
    explicit TrayIcon(const std::shared_ptr<AppDelegate>& app);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

  private:
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

} // namespace nodlet
