#pragma once
// The desktop application: what the process runs when no command flag is given. The QApplication is
// made here and only here, after the command flags have had their turn, so the headless commands never
// need a display.
#include <QIcon>
#include <memory>

namespace nodlet {
class WindowSystem;
}

namespace nodlet::DesktopApp {

/// Tells the log once that no compositing manager runs: at once when none does, else when the first
/// one stops. It listens for as long as the handle lives.
std::shared_ptr<void> noticeMissingCompositor(WindowSystem& windows);

/// The application's icon (the installation's own drawing, else the icon theme's "nodlet").
QIcon appIcon();

/// Keeps Mesa's software rasteriser to 8 threads on larger machines unless LP_NUM_THREADS is set; before
/// the first GL context (run does it).
void limitSoftwareRasterThreads();

/// Runs the desktop application until it quits (from a menu, the tray, Ctrl+Q in one of its windows,
/// or SIGTERM, SIGINT or SIGHUP, which all write every figure back first); the process's exit code.
/// A second launch asks the running instance to reopen and returns 0; "--demo" bypasses that.
int run(int argc, char** argv);

} // namespace nodlet::DesktopApp
