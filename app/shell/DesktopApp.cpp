#include "shell/DesktopApp.hpp"

#include "desktop/QtMainQueue.hpp"
#include "desktop/ScreenCoordinates.hpp"
#include "desktop/WindowSystem.hpp"
#include "panels/IntakeWindow.hpp"
#include "panels/PhotoDrop.hpp"
#include "platform/Installation.hpp"
#include "platform/Log.hpp"
#include "shell/AppDelegate.hpp"
#include "shell/DesktopPanel.hpp"
#include "shell/KeyringAccess.hpp"
#include "shell/QtDesktopEnvironment.hpp"
#include "shell/SingleInstance.hpp"
#include "shell/TrayIcon.hpp"

#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QScreen>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace nodlet::DesktopApp {

namespace {

// The signals that end the application arrive on a self-pipe, so that the quit
// (and the writing back of every figure) runs on the GUI thread, never inside
// the handler.
int signalPipe[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

class QuitSignals {
  public:
    explicit QuitSignals(std::function<void()> quit) {
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            Log::error("nodlet: no pipe for the quit signals; SIGTERM ends the "
                       "process without saving");
            return;
        }
        notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [quit = std::move(quit)] {
            char buffer[32];
            while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            quit();
        });
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(signal, &action, nullptr);
    }
    ~QuitSignals() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(signal, &action, nullptr);
        notifier_.reset();
        for (int& fd : signalPipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The application's own shortcuts, wherever one of its windows has the keyboard
// (the settings window and the intake card; figure windows never take it):
// Ctrl+Q quits, Ctrl+, opens the settings.
class AppShortcuts : public QObject {
  public:
    AppShortcuts(std::function<void()> quit, std::function<void()> settings)
        : quit_(std::move(quit)), settings_(std::move(settings)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
            if (modifiers == Qt::ControlModifier && key->key() == Qt::Key_Q) {
                quit_();
                return true;
            }
            if (modifiers == Qt::ControlModifier && key->key() == Qt::Key_Comma) {
                settings_();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> quit_;
    std::function<void()> settings_;
};

/// Monitors that come, go, change size or take over as the main one reach the figures, for as long as
/// `context` lives. Qt reports a screen before it is gone from the list and a geometry before the work
/// area follows, so the figures are looked at on a later turn of the loop; several reports of one change
/// move the origin only once.
void watchScreens(QObject& context, const std::shared_ptr<MainQueue>& queue,
                  const std::shared_ptr<AppDelegate>& delegate) {
    const auto bottom = std::make_shared<double>(ScreenCoordinates::primaryBottom());
    const auto changed = [queue, bottom, weak = std::weak_ptr<AppDelegate>(delegate)] {
        queue->post([bottom, weak] {
            const double now = ScreenCoordinates::primaryBottom();
            const double moved = now - *bottom;
            *bottom = now;
            if (const auto d = weak.lock()) d->screensChanged(moved);
        });
    };
    const auto watch = [&context, changed](QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, &context, changed);
        QObject::connect(screen, &QScreen::availableGeometryChanged, &context, changed);
    };
    for (QScreen* screen : QGuiApplication::screens())
        watch(screen);
    QObject::connect(qGuiApp, &QGuiApplication::screenAdded, &context, [watch, changed](QScreen* screen) {
        watch(screen);
        changed();
    });
    QObject::connect(qGuiApp, &QGuiApplication::screenRemoved, &context, changed);
    QObject::connect(qGuiApp, &QGuiApplication::primaryScreenChanged, &context, changed);
}

} // namespace

std::shared_ptr<void> noticeMissingCompositor(WindowSystem& windows) {
    // Only X11 runs without one: a Wayland session's compositor is its display server.
    const WindowSystem::Capabilities capabilities = windows.capabilities();
    const auto tell = [told = std::make_shared<bool>(!capabilities.outline)](bool compositing) {
        if (compositing || *told) return;
        *told = true;
        Log::info("nodlet: no compositing manager runs, so the figures are cut out with hard edges; "
                  "start one (picom, or the desktop's own) for smooth, translucent edges");
    };
    auto watch = windows.watchCompositing(tell);
    tell(capabilities.compositing);
    return watch;
}

QIcon appIcon() {
    if (const auto path = Installation::resource("nodlet.svg")) return QIcon(QString::fromStdString(*path));
    return QIcon::fromTheme("nodlet");
}

namespace {

bool hasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

void limitSoftwareRasterThreads() {
    // WORKAROUND: Mesa llvmpipe: it starts a rasteriser thread for every core and wakes them all for
    // each frame, yet a figure's window spans only a few dozen of its 64-pixel tiles; past 8 threads the
    // waking and waiting cost more processor time than they save in wall time. The user's own choice
    // stands, and other drivers never read it.
    constexpr unsigned maxThreads = 8;
    if (!hasEnv("LP_NUM_THREADS") && std::thread::hardware_concurrency() > maxThreads)
        ::setenv("LP_NUM_THREADS", std::to_string(maxThreads).c_str(), 1);
}

int run(int argc, char** argv) {
    const CLI::Arguments args(argv, argv + argc);
    const bool demo = AppDelegate::demoPath(args).has_value();

    // Wayland lets no client place its windows, keep them below others or read
    // the pointer, so the figures live on X11, also under XWayland, unless the
    // user chose a platform.
    if (!hasEnv("QT_QPA_PLATFORM")) {
        if (hasEnv("DISPLAY")) {
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        } else if (!hasEnv("WAYLAND_DISPLAY")) {
            std::fputs("nodlet: no display; start Nodlet in an X11 or Wayland "
                       "session, or give it a command "
                       "such as --snapshot out.png\n",
                       stderr);
            return 1;
        }
    }

    limitSoftwareRasterThreads();

    // One desktop instance per user; a demo run stands beside it and never takes
    // its place.
    std::unique_ptr<SingleInstance> instance;
    if (!demo) {
        instance = std::make_unique<SingleInstance>();
        switch (instance->claim()) {
        case SingleInstance::Claim::primary:
            break;
        case SingleInstance::Claim::secondary:
            if (instance->askToReopen(std::chrono::seconds(5))) return 0;
            std::fputs("nodlet: Nodlet is already running but doesn't answer\n", stderr);
            return 1;
        case SingleInstance::Claim::unguarded:
            // A second copy would show every figure twice and write the same preferences: refuse.
            std::fputs("nodlet: can't make sure that Nodlet runs only once (see the lines above), so it "
                       "doesn't start\n",
                       stderr);
            return 1;
        }
    }

    // Dropped photos a run that ended early never let go of (the demo run leaves them to the instance).
    if (instance) PhotoDrop::removeStale(std::chrono::hours(24));

    // Every figure view draws with the same shaders and textures: one GL share
    // group for all of them.
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName("nodlet");
    QGuiApplication::setDesktopFileName("nodlet");
    QApplication::setWindowIcon(appIcon());
    // No main window: the application runs until it is asked to quit, whatever
    // windows close.
    QApplication::setQuitOnLastWindowClosed(false);

    const auto queue = std::make_shared<QtMainQueue>();
    MainQueue::setShared(queue);
    KeyringAccess::install();

    const auto compositorNotice = noticeMissingCompositor(WindowSystem::shared());

    const auto environment = std::make_shared<QtDesktopEnvironment>();
    const auto delegate = AppDelegate::make({
        .parts =
            [environment] {
                return NodletController::Parts{.environment = environment,
                                               .makeWindow = DesktopPanel::factory(),
                                               .makeIntake = IntakeWindow::factory(),
                                               .viewSeed = std::nullopt};
            },
        .quit = [] { QCoreApplication::quit(); },
        .queue = queue,
    });
    QObject::connect(&application, &QCoreApplication::aboutToQuit,
                     [weak = std::weak_ptr<AppDelegate>(delegate)] {
                         if (const auto d = weak.lock()) d->terminate();
                     });

    QuitSignals quitSignals([] { QCoreApplication::quit(); });
    AppShortcuts shortcuts([] { QCoreApplication::quit(); },
                           [weak = std::weak_ptr<AppDelegate>(delegate)] {
                               if (const auto d = weak.lock()) d->showSettings(SettingsTab::general);
                           });
    application.installEventFilter(&shortcuts);

    try {
        delegate->launch(args);
    } catch (const std::exception& error) {
        // A figure that can't be put on the screen at all (no OpenGL 3.3 here).
        Log::error(std::string("nodlet: ") + error.what());
        std::fprintf(stderr, "nodlet: %s\n", error.what());
        return 1;
    }
    if (instance) {
        instance->onReopen = [weak = std::weak_ptr<AppDelegate>(delegate)] {
            if (const auto d = weak.lock()) d->reopen();
        };
        instance->listen();
    }
    TrayIcon tray(delegate);
    // Gone before the application, which drops its screens as it goes.
    QObject screenWatch;
    watchScreens(screenWatch, queue, delegate);

    const int code = QApplication::exec();
    // Every figure is written back by now; the socket's notifier goes while the application still exists.
    instance.reset();
    // What is left holds nothing the user could lose but keyring writes already asked for (a saved key,
    // an order's token), which get a second at most between them. The rest is teardown that can take
    // long or never end: a worker inside a library load that doesn't return, the thread pool's wait for
    // it, a keyring that doesn't answer, every figure's GL. The process ends here instead.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const auto left = [until] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          until - std::chrono::steady_clock::now()));
    };
    delegate->settle(left());
    if (const auto keyring = KeyringAccess::installed()) keyring->settle(left());
    std::fflush(nullptr);
    ::_exit(code);
}

} // namespace nodlet::DesktopApp
