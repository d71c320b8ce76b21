// The desktop application as its users meet it, under the test's X session: the real nodlet binary
// with a private home, driven by xdotool and read back with xprop.
#include "platform/Defaults.hpp"
#include "state/NodletStore.hpp"
#include "state/Prefs.hpp"
#include "support/Process.hpp"
#include "support/RunningProcess.hpp"
#include "support/ScratchHome.hpp"
#include "support/TempDir.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace nodlet {
namespace {

using namespace std::chrono_literals;

test::ProcessResult tool(const std::vector<std::string>& argv) {
    test::ProcessOptions options;
    options.environment = {{"DISPLAY", std::getenv("DISPLAY")}};
    options.timeLimit = 20s;
    std::vector<std::string> full = argv;
    full[0] = "/usr/bin/" + full[0];
    return test::runProcess(full, options);
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

Geometry geometry(const std::string& window) {
    Geometry g;
    for (const std::string& line : lines(tool({"xdotool", "getwindowgeometry", "--shell", window}).out)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

std::string property(const std::string& window, const std::string& name) {
    return tool({"xprop", "-id", window, name}).out;
}

// The colour on the screen at a point, as "#RRGGBB" (what the user sees, the compositor's output).
std::string pixel(int x, int y) {
    const std::string text =
        tool({"import", "-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
              "-depth", "8", "txt:-"})
            .out;
    const auto hash = text.find('#', text.find('\n'));
    return hash == std::string::npos ? "" : text.substr(hash, 7);
}

// The window that takes a click at the pointer (an input-transparent window lets it through).
std::string windowUnderPointer() {
    for (const std::string& line : lines(tool({"xdotool", "getmouselocation", "--shell"}).out))
        if (line.rfind("WINDOW=", 0) == 0) return line.substr(7);
    return "";
}

// The figure windows of a process: its visible windows that stay out of the taskbar.
std::vector<std::string> figureWindows(pid_t pid) {
    std::vector<std::string> figures;
    for (const std::string& window :
         lines(tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}).out)) {
        if (property(window, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos)
            figures.push_back(window);
    }
    return figures;
}

// The process's tray icon: a small window of its own that stays in the taskbar's tray, not a figure.
std::optional<std::string> trayIconWindow(pid_t pid) {
    for (const std::string& window :
         lines(tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}).out)) {
        const Geometry g = geometry(window);
        if (g.width <= 48 && g.height <= 48) return window;
    }
    return std::nullopt;
}

// Clicks the close button at the right end of the window's title bar, which the window manager draws.
void closeFromTitleBar(const std::string& window) {
    const std::string info = tool({"xwininfo", "-id", window}).out;
    const auto number = [&](const std::string& label) {
        const auto at = info.find(label);
        return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + label.size());
    };
    const int x = number("Absolute upper-left X:"), y = number("Absolute upper-left Y:");
    const int width = number("Width:");
    // _NET_FRAME_EXTENTS: left, right, top, bottom.
    const std::string extents = property(window, "_NET_FRAME_EXTENTS");
    int left = 0, right = 0, top = 0, bottom = 0;
    ASSERT_EQ(
        std::sscanf(extents.c_str() + extents.find('=') + 1, "%d, %d, %d, %d", &left, &right, &top, &bottom),
        4)
        << extents;
    tool({"xdotool", "mousemove", std::to_string(x + width + right - top / 2), std::to_string(y - top / 2),
          "click", "1"});
}

bool isViewable(const std::string& window) {
    return tool({"xwininfo", "-id", window}).out.find("Map State: IsViewable") != std::string::npos;
}

struct DesktopAppTest : ::testing::Test {
    test::ScratchHome home;
    test::TempDir scratch;
    std::string runtime = scratch.file("runtime");

    void SetUp() override {
        ASSERT_TRUE(std::getenv("DISPLAY")) << "runs inside scripts/x11-session.sh";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    }

    std::map<std::string, std::string> environment() const { return home.applicationEnvironment(runtime); }
    test::ProcessOptions options() const {
        test::ProcessOptions o;
        o.environment = environment();
        o.timeLimit = 30s;
        return o;
    }
    std::unique_ptr<test::RunningProcess> start(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{test::nodletBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<test::RunningProcess>(argv, environment(), scratch.file("nodlet.log"));
    }
    static std::vector<NodletRecord> stored() {
        return NodletStore::decode(*Defaults::standard().data("nodlets")).value();
    }
};

TEST_F(DesktopAppTest, StoredFiguresComeBackOnTheirLayerAndAMovedOneIsStoredAtSIGTERM) {
    Prefs::setLayer(DesktopLayer::floating);
    NodletRecord left, right;
    left.x = 200;
    left.y = 300;
    right.x = 800;
    right.y = 300;
    right.height = 300;
    // Exactly these two (a first save would add one built from the earlier single-figure keys).
    ASSERT_TRUE(Defaults::standard().setData("nodlets", NodletStore::encode({left, right}).value()));

    auto app = start();
    std::vector<std::string> figures;
    ASSERT_TRUE(waitFor([&] { return (figures = figureWindows(app->pid())).size() == 2; })) << app->output();
    // Screen points have y up from the bottom of the 900-point screen; X has y down.
    std::map<int, std::pair<std::string, Geometry>> byX;
    for (const std::string& w : figures) {
        EXPECT_NE(property(w, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
        const Geometry g = geometry(w);
        byX[g.x] = {w, g};
    }
    ASSERT_EQ(byX.size(), 2u);
    const std::string leftWindow = byX.begin()->second.first;
    const Geometry l = byX.begin()->second.second, r = byX.rbegin()->second.second;
    EXPECT_EQ(l.x, 200);
    EXPECT_EQ(l.y, 900 - 300 - 360);
    EXPECT_EQ(l.height, 360);
    EXPECT_EQ(r.x, 800);
    EXPECT_EQ(r.y, 900 - 300 - 300);
    EXPECT_EQ(r.height, 300);

    // Drag the left figure by its body 150 points right and 100 up, resting before the release so that
    // it isn't thrown.
    const int px = l.x + l.width / 2, py = l.y + l.height * 57 / 100; // the sample figure's chest
    const std::string background = pixel(2, 2);
    ASSERT_TRUE(waitFor([&] { return pixel(px, py) != background; })) << "the figure is drawn";
    tool({"xdotool", "mousemove", "2", "2"});
    const std::string desktop = windowUnderPointer();
    tool({"xdotool", "mousemove", std::to_string(px), std::to_string(py)});
    ASSERT_TRUE(waitFor([&] { return windowUnderPointer() != desktop; })) << "the figure takes the press";
    tool({"xdotool", "mousedown", "1"});
    for (int step = 1; step <= 10; ++step) {
        tool({"xdotool", "mousemove", std::to_string(px + 15 * step), std::to_string(py - 10 * step)});
        std::this_thread::sleep_for(30ms);
    }
    // The rest before the release counts from when the window has followed the last movement, however
    // late a busy application gets to it.
    ASSERT_TRUE(waitFor([&] {
        const Geometry g = geometry(leftWindow);
        return g.x == l.x + 150 && g.y == l.y - 100;
    })) << "the window follows the drag";
    std::this_thread::sleep_for(400ms);
    tool({"xdotool", "mouseup", "1"});

    EXPECT_EQ(app->stop(SIGTERM), 0) << app->output();
    const auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, left.id);
    EXPECT_NEAR(*records[0].x, 350, 2);
    EXPECT_NEAR(*records[0].y, 400, 2);
    EXPECT_EQ(records[0].height, 360);
    EXPECT_EQ(records[1].id, right.id);
    EXPECT_EQ(*records[1].x, 800);
    EXPECT_EQ(*records[1].y, 300);
    EXPECT_EQ(records[1].height, 300);
}

TEST_F(DesktopAppTest, EveryQuitSignalWritesEveryFigureBackWhateverAWorkerIsBusyWith) {
    // A model of nearly two million triangles, beside a plain figure: a worker is still reading and
    // simplifying it when the signal comes, and each quit signal ends the program without waiting for it,
    // with both records written back. (A file that blocks its reader for ever, a FIFO, is refused before
    // any library reads it, so a long load is what's left to stand in for a stuck one.)
    const std::string stuck = scratch.file("stuck.obj");
    {
        std::ofstream obj(stuck);
        constexpr int n = 970;
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j <= n; ++j)
                obj << "v " << double(i) / n << ' ' << double(j) / n << ' ' << ((i * j) % 7) / 700.0 << '\n';
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const int a = i * (n + 1) + j + 1, b = a + 1, c = a + n + 1, d = c + 1;
                obj << "f " << a << ' ' << b << ' ' << d << "\nf " << a << ' ' << d << ' ' << c << '\n';
            }
        ASSERT_TRUE(obj.good());
    }
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        NodletRecord plain, loading;
        plain.x = 200;
        plain.y = 300;
        loading.x = 700;
        loading.y = 300;
        loading.modelPath = stuck;
        ASSERT_TRUE(Defaults::standard().setData("nodlets", NodletStore::encode({plain, loading}).value()));
        auto app = start();
        ASSERT_TRUE(waitFor([&] { return figureWindows(app->pid()).size() == 2; })) << app->output();
        EXPECT_EQ(app->stop(signal), 0) << app->output();
        const auto records = stored();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].id, plain.id);
        EXPECT_EQ(records[1].id, loading.id);
        EXPECT_EQ(records[1].modelPath, stuck);
        EXPECT_EQ(*records[1].x, 700);
    }
}

TEST_F(DesktopAppTest, ASecondLaunchReopensTheFirstAndEnds) {
    auto app = start();
    ASSERT_TRUE(waitFor([&] { return figureWindows(app->pid()).size() == 1; })) << app->output();
    const auto settingsShown = [&] {
        return !tool({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(app->pid()),
                      "--name", "NodletApp Settings"})
                    .out.empty();
    };
    EXPECT_FALSE(settingsShown());

    const auto second = test::runProcess({test::nodletBinary()}, options());
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(waitFor(settingsShown)) << "the first instance reopened";
    EXPECT_EQ(figureWindows(app->pid()).size(), 1u);
    EXPECT_TRUE(app->running());

    // Ctrl+Q in the settings window quits the application, which ends as cleanly as from the menu.
    const std::string settings = lines(tool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                             std::to_string(app->pid()), "--name", "NodletApp Settings"})
                                           .out)
                                     .front();
    tool({"xdotool", "windowactivate", "--sync", settings});
    // Through the X test extension (`key --window` can leave keys down for the rest of the X session), and
    // again while Qt has yet to take in the focus the window manager gave.
    EXPECT_TRUE(waitFor([&] {
        tool({"xdotool", "key", "ctrl+q"});
        return waitFor([&] { return !app->running(); }, 2s);
    })) << "Ctrl+Q quits";
    // A key whose window is gone before its release can stay down for the rest of the X session.
    tool({"xdotool", "keyup", "ctrl+q"});
    EXPECT_EQ(app->stop(SIGTERM), 0) << app->output();
    EXPECT_EQ(stored().size(), 1u);

    // Its socket is gone with it; the next start is a first one again.
    auto next = start();
    EXPECT_TRUE(waitFor([&] { return figureWindows(next->pid()).size() == 1; })) << next->output();
    EXPECT_EQ(next->stop(SIGINT), 0);
}

TEST_F(DesktopAppTest, ASpoiledRuntimeFolderNeverLetsASecondCopyRun) {
    // The guard's fallback lives under the cache folder: a private one for this test.
    const std::string cache = scratch.file("cache");
    const auto options = [&] {
        test::ProcessOptions o = this->options();
        o.environment["XDG_CACHE_HOME"] = cache;
        return o;
    };
    const auto launch = [&] {
        auto env = environment();
        env["XDG_CACHE_HOME"] = cache;
        return std::make_unique<test::RunningProcess>(std::vector<std::string>{test::nodletBinary()}, env,
                                                      scratch.file("nodlet.log"));
    };
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"the instance folder a link to somewhere else",
         [&] {
             ASSERT_EQ(::mkdir(scratch.file("elsewhere").c_str(), 0700), 0);
             ASSERT_EQ(::symlink(scratch.file("elsewhere").c_str(), (runtime + "/nodlet").c_str()), 0);
         }},
        {"a folder in the socket's place",
         [&] {
             ASSERT_EQ(::unlink((runtime + "/nodlet").c_str()), 0);
             ASSERT_EQ(::mkdir((runtime + "/nodlet").c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((runtime + "/nodlet/desktop.sock").c_str(), 0700), 0);
             scratch.write("runtime/nodlet/desktop.sock/inside", "left over");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        auto app = launch();
        ASSERT_TRUE(waitFor([&] { return figureWindows(app->pid()).size() == 1; })) << app->output();
        const auto second = test::runProcess({test::nodletBinary()}, options());
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(figureWindows(app->pid()).size(), 1u);
        EXPECT_TRUE(app->running());
        EXPECT_EQ(app->stop(SIGTERM), 0) << app->output();
        EXPECT_EQ(stored().size(), 1u);
    }
}

TEST_F(DesktopAppTest, TheSettingsWindowComesBackHoweverItWasClosed) {
    auto app = start();
    ASSERT_TRUE(waitFor([&] { return figureWindows(app->pid()).size() == 1; })) << app->output();
    const auto reopen = [&] {
        const auto second = test::runProcess({test::nodletBinary()}, options());
        EXPECT_EQ(second.exitCode, 0) << second.err;
    };
    const auto settingsWindow = [&]() -> std::string {
        const auto found = lines(tool({"xdotool", "search", "--all", "--pid", std::to_string(app->pid()),
                                       "--name", "NodletApp Settings"})
                                     .out);
        for (const auto& w : found)
            if (isViewable(w)) return w;
        return found.empty() ? "" : found.front();
    };
    reopen();
    std::string window;
    ASSERT_TRUE(waitFor([&] { return isViewable(window = settingsWindow()); })) << app->output();

    // The window manager names the window active a little before Qt has taken the focus in, and a key
    // that comes in between goes to no widget; a user's key never comes that soon. So the key is pressed
    // again until the window goes, which still fails when Escape never closes it.
    const auto escape = [](const std::string& w) {
        for (int tries = 0; tries < 10 && isViewable(w); ++tries) {
            // Through the X test extension to the focused window, press and release alike: `key --window`
            // can leave the key down for the whole X session, closing every window that comes up later.
            tool({"xdotool", "key", "Escape"});
            waitFor([&] { return !isViewable(w); }, 2s);
        }
    };
    const auto closeButton = [](const std::string& w) { closeFromTitleBar(w); };
    // In this order: a title-bar close remakes the native window, and an Escape after that once left
    // every later show unmapped.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> closings = {
        {"the title bar's close", closeButton},
        {"Escape", escape},
        {"Escape, then a click where the close button was",
         [&](const std::string& w) {
             escape(w);
             closeFromTitleBar(w);
         }},
        {"the title bar's close again", closeButton},
        {"Escape again", escape},
        {"the title bar's close once more", closeButton},
        // Not closed but iconified: shown again all the same.
        {"minimized",
         [](const std::string& w) {
             tool({"xdotool", "windowminimize", "--sync", w});
         }},
    };
    for (const auto& [how, close] : closings) {
        SCOPED_TRACE(how);
        tool({"xdotool", "windowactivate", "--sync", window});
        close(window);
        ASSERT_TRUE(waitFor([&] { return !isViewable(window); }));
        reopen();
        EXPECT_TRUE(waitFor([&] { return isViewable(window = settingsWindow()); })) << "shown again";
        EXPECT_TRUE(waitFor([&] {
            return tool({"xdotool", "getactivewindow"}).out == window + "\n";
        })) << "raised and active";
    }
    EXPECT_EQ(app->stop(SIGTERM), 0) << app->output();
}

TEST_F(DesktopAppTest, AFreshHomeStartsWithOneBlankFigure) {
    auto app = start();
    std::vector<std::string> figures;
    ASSERT_TRUE(waitFor([&] { return (figures = figureWindows(app->pid())).size() == 1; })) << app->output();
    const Geometry g = geometry(figures[0]);
    EXPECT_EQ(g.height, 360);
    // Behind the desktop icons by default: below every other window.
    EXPECT_NE(property(figures[0], "_NET_WM_STATE").find("_NET_WM_STATE_BELOW"), std::string::npos);
    EXPECT_EQ(app->stop(SIGHUP), 0) << app->output();
    const auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].modelPath);
    EXPECT_EQ(records[0].height, 360);
    ASSERT_TRUE(records[0].x && records[0].y);
    EXPECT_NEAR(*records[0].x, g.x, 1);
    EXPECT_NEAR(*records[0].y, 900 - g.y - g.height, 1);
}

TEST_F(DesktopAppTest, TheTrayIconReopensTheApplicationAndQuitsIt) {
    auto app = start();
    ASSERT_TRUE(waitFor([&] { return figureWindows(app->pid()).size() == 1; })) << app->output();
    // The panel with the tray starts after the application, as it may at login.
    test::RunningProcess tray({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype",
                               "request", "--height", "32", "--SetDockType", "true", "--transparent",
                               "false"},
                              {{"DISPLAY", std::getenv("DISPLAY")}}, scratch.file("trayer.log"));
    std::optional<std::string> icon;
    ASSERT_TRUE(waitFor([&] { return (icon = trayIconWindow(app->pid())).has_value(); })) << app->output();
    // The icon is clickable where it ends up: once trayer has embedded it and grown its panel to the
    // right edge, the icon lies inside the panel. Read before that, a busy machine can leave the
    // pointer on the icon's first, unembedded place.
    Geometry g;
    ASSERT_TRUE(waitFor([&] {
        g = geometry(*icon);
        for (const std::string& panel :
             lines(tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(tray.pid())}).out)) {
            const Geometry p = geometry(panel);
            if (p.x + p.width == 1440 && g.x >= p.x && g.x + g.width <= p.x + p.width && g.y >= p.y &&
                g.y + g.height <= p.y + p.height)
                return true;
        }
        return false;
    })) << "the tray icon never settled in the panel";

    // A click reopens: the settings window comes up. The tray takes the icon in and lays it out on its
    // own schedule, so a click that lands before the icon stands where it was read goes again, to where
    // the icon stands then.
    const auto settingsShown = [&] {
        return !tool({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(app->pid()),
                      "--name", "NodletApp Settings"})
                    .out.empty();
    };
    std::string x, y;
    bool reopened = false;
    for (int attempt = 0; attempt < 6 && !reopened; ++attempt) {
        g = geometry(*icon);
        x = std::to_string(g.x + g.width / 2), y = std::to_string(g.y + g.height / 2);
        tool({"xdotool", "mousemove", x, y, "click", "1"});
        reopened = waitFor(settingsShown, 5s);
    }
    // An application that has ended by then says so, with its exit status.
    const auto ended = [&]() -> std::string {
        if (app->running()) return "";
        return "; the application has ended with status " + std::to_string(app->stop(SIGTERM).value_or(-1));
    };
    EXPECT_TRUE(reopened) << "a click on the tray icon reopens" << ended() << "\n" << app->output();

    // Its menu's "Quit Nodlet" (the last item) ends the application cleanly, once the menu shows.
    const auto shown = [&] {
        return lines(tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid())}).out)
            .size();
    };
    const std::size_t before = shown();
    tool({"xdotool", "mousemove", x, y, "click", "3"});
    ASSERT_TRUE(waitFor([&] { return shown() > before; })) << "the tray menu opens" << ended() << "\n"
                                                           << app->output();
    tool({"xdotool", "key", "Up", "Return"});
    EXPECT_TRUE(waitFor([&] { return !app->running(); })) << "quit from the tray";
    EXPECT_EQ(app->stop(SIGTERM), 0) << app->output();
    EXPECT_EQ(stored().size(), 1u);
}

} // namespace
} // namespace nodlet
