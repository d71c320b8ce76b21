// Figures on an X server with two monitors side by side (`scripts/x11-session.sh --two-monitors`: the
// primary DUMMY0 1280 x 800 at 0,0 and DUMMY1 960 x 540 at 1280,0, top edges level): a figure thrown on
// the second monitor meets that monitor's walls, one stored there comes back there, a new one stands on
// the main monitor whichever that is, one stays put when its monitor becomes the main one, and one whose
// monitor is gone, at start or while it runs, comes back on a screen that shows it.
#include "desktop/ScreenCoordinates.hpp"
#include "platform/Defaults.hpp"
#include "shell/DesktopPanel.hpp"
#include "shell/NodletController.hpp"
#include "shell/QtDesktopEnvironment.hpp"
#include "shell/tests/x11/FigureSession.hpp"
#include "shell/tests/x11/PanelSession.hpp"
#include "state/NodletStore.hpp"
#include "state/Prefs.hpp"
#include "support/QtApp.hpp"
#include "support/RunningProcess.hpp"
#include "support/ScratchHome.hpp"
#include "support/TempDir.hpp"

#include <QScreen>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

/// The second monitor in figure coordinates (points, y up from the primary's bottom): its bottom edge
/// stands 800 - 540 = 260 points above the primary's.
const ScreenRect second{1280, 260, 960, 540};

bool setSecondMonitor(bool on) {
    const auto r = on ? tool({"xrandr", "--output", "DUMMY1", "--mode", "960x540", "--pos", "1280x0"})
                      : tool({"xrandr", "--output", "DUMMY1", "--off"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const qsizetype wanted = on ? 2 : 1;
    return waitFor([&] { return QGuiApplication::screens().size() == wanted; });
}

bool setPrimary(const char* output) {
    const auto r = tool({"xrandr", "--output", output, "--primary"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return waitFor([&] { return QGuiApplication::primaryScreen()->name() == QLatin1String(output); });
}

struct TwoMonitors : ::testing::Test {
    static void SetUpTestSuite() { MainQueue::setShared(std::make_shared<EventLoopQueue>()); }

    ScratchHome home;
    std::shared_ptr<QtDesktopEnvironment> environment = std::make_shared<QtDesktopEnvironment>();
    std::shared_ptr<NodletController> figure;

    void SetUp() override {
        ASSERT_EQ(QGuiApplication::screens().size(), 2) << "run in scripts/x11-session.sh --two-monitors";
        ASSERT_EQ(environment->screens().at(1).frame, second);
    }
    void TearDown() override {
        tool({"xdotool", "mouseup", "1"});
        if (figure) figure->close();
        figure.reset();
        // Whatever a test did to the monitors, the next one starts with both and the same primary.
        if (QGuiApplication::screens().size() != 2) {
            EXPECT_TRUE(setSecondMonitor(true));
        }
        if (QGuiApplication::primaryScreen()->name() != QStringLiteral("DUMMY0")) {
            EXPECT_TRUE(setPrimary("DUMMY0"));
        }
        settle(100);
    }

    void open(std::optional<double> x, std::optional<double> y) {
        ASSERT_EQ(tool({"xdotool", "mousemove", "2", "2"}).exitCode, 0);
        Prefs::setLayer(DesktopLayer::floating);
        NodletRecord record;
        record.x = x;
        record.y = y;
        record.height = 300;
        ASSERT_NO_FATAL_FAILURE(showFigure(
            figure, record, environment, [] { return std::make_unique<NoIntake>(); }, 5));
        settle(400);
    }
    DesktopPanel& window() { return dynamic_cast<DesktopPanel&>(figure->window()); }
    /// Where the X window stands on the root window.
    QPoint onRoot() { return rootPosition(std::uint32_t(window().winId())); }
    QPoint body() const {
        const ScreenRect& f = figure->frame();
        for (double y = f.height * 0.3; y < f.height * 0.7; y += 2)
            if (figure->view().part({f.width / 2, y}) == NodletView::Part::body)
                return ScreenCoordinates::toQt(ScreenPoint{f.x + f.width / 2, f.y + y}).toPoint();
        ADD_FAILURE() << "no body on the centre line";
        return {};
    }
};

TEST_F(TwoMonitors, AFigureThrownOnTheSecondMonitorMeetsItsWalls) {
    // Thrown right and down, fast, from a place where the drag itself stays well inside the second
    // monitor: the glide meets that monitor's right wall and its bottom, which lies 260 points above the
    // primary's. A release that a busy event loop sees late throws nothing, and a throw it samples slowly
    // may stop short, so a slow machine gets a few tries, each with a new figure.
    double rightmost = -1e9, lowest = 1e9, rightWall = 0;
    for (int attempt = 0; attempt < 4 && !(rightmost == rightWall && lowest == second.minY()); ++attempt) {
        if (figure) figure->close();
        open(1450, 460);
        ASSERT_EQ(figure->frame().origin(), (ScreenPoint{1450, 460}));
        rightWall = second.maxX() + 0.22 * figure->frame().width;
        rightmost = -1e9, lowest = 1e9;
        const QPoint from = body();
        std::vector<std::string> fling = at(from);
        fling.insert(fling.end(), {"sleep", "0.4", "mousedown", "1"});
        for (int i = 1; i <= 8; ++i) {
            const std::vector<std::string> step = at(from + QPoint(30 * i, 20 * i));
            fling.insert(fling.end(), step.begin(), step.end());
            fling.insert(fling.end(), {"sleep", "0.02"});
        }
        fling.insert(fling.end(), {"mouseup", "1"});
        xdotool(fling);
        ASSERT_TRUE(waitFor([&] { return !figure->view().isInteracting(); }));
        ASSERT_TRUE(waitFor(
            [&] {
                rightmost = std::max(rightmost, figure->frame().maxX());
                lowest = std::min(lowest, figure->frame().minY());
                return !figure->isFlinging();
            },
            20000));
    }
    EXPECT_DOUBLE_EQ(rightmost, rightWall) << "the second monitor's right wall";
    EXPECT_DOUBLE_EQ(lowest, second.minY()) << "the second monitor's bottom, not the primary's";
    const ScreenRect end = figure->frame();
    EXPECT_TRUE(end.intersects(second));
    ASSERT_TRUE(waitFor([&] { return window().geometry() == ScreenCoordinates::toQt(end); }));
    EXPECT_EQ(window().screen()->name(), QStringLiteral("DUMMY1"));
}

TEST_F(TwoMonitors, AFigureStoredOnTheSecondMonitorComesBackThere) {
    open(1700, 350);
    EXPECT_EQ(figure->frame().origin(), (ScreenPoint{1700, 350}));
    // y down from the top of the virtual screen: 800 - 350 - 300.
    EXPECT_TRUE(waitFor([&] { return onRoot() == QPoint(1700, 150); }))
        << onRoot().x() << "," << onRoot().y();
    EXPECT_EQ(window().screen()->name(), QStringLiteral("DUMMY1"));
}

TEST_F(TwoMonitors, AFigureWhoseMonitorIsGoneComesBackOnTheOneLeft) {
    ASSERT_TRUE(setSecondMonitor(false));
    open(1700, 350);
    const ScreenInfo main = environment->mainScreen();
    EXPECT_EQ(figure->frame().origin(), NodletController::defaultOrigin(figure->frame().width, 300, main));
    EXPECT_TRUE(figure->frame().intersects(main.visibleFrame));
    EXPECT_TRUE(waitFor([&] { return window().geometry() == ScreenCoordinates::toQt(figure->frame()); }));
    EXPECT_EQ(window().screen()->name(), QStringLiteral("DUMMY0"));
}

TEST_F(TwoMonitors, TheDefaultPlaceIsOnTheMainMonitorWhicheverThatIs) {
    // Bottom right of the primary: 60 from its right edge, 30 above its bottom.
    open(std::nullopt, std::nullopt);
    EXPECT_TRUE(waitFor([&] { return onRoot() == QPoint(1280 - 60 - 234, 800 - 30 - 300); }))
        << onRoot().x() << "," << onRoot().y();
    figure->close();
    figure.reset();
    ASSERT_TRUE(setPrimary("DUMMY1"));
    open(std::nullopt, std::nullopt);
    EXPECT_TRUE(waitFor([&] { return onRoot() == QPoint(2240 - 60 - 234, 540 - 30 - 300); }))
        << onRoot().x() << "," << onRoot().y();
    EXPECT_EQ(window().screen()->name(), QStringLiteral("DUMMY1"));
}

// The application itself, through xdotool as for any other program, with a figure stored on the second
// monitor. It comes back there; when the second monitor becomes the main one (screen points then start
// at its bottom) the window stays where it stands and its place is stored in the new points; when that
// monitor goes away, the figure comes back to its default place on the one left.
struct TwoMonitorsApp : ::testing::Test {
    ScratchHome home;
    TempDir scratch;
    std::unique_ptr<RunningProcess> app;

    void SetUp() override {
        ASSERT_EQ(QGuiApplication::screens().size(), 2);
        const std::string runtime = scratch.file("runtime");
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        Prefs::setLayer(DesktopLayer::floating);
        NodletRecord record;
        record.x = 1700;
        record.y = 350;
        record.height = 300;
        ASSERT_TRUE(Defaults::standard().setData("nodlets", NodletStore::encode({record}).value()));
        app = std::make_unique<RunningProcess>(std::vector<std::string>{nodletBinary()},
                                               home.applicationEnvironment(runtime),
                                               scratch.file("nodlet.log"));
    }
    void TearDown() override {
        app.reset();
        if (QGuiApplication::screens().size() != 2) {
            EXPECT_TRUE(setSecondMonitor(true));
        }
        if (QGuiApplication::primaryScreen()->name() != QStringLiteral("DUMMY0")) {
            EXPECT_TRUE(setPrimary("DUMMY0"));
        }
    }

    /// The figure's window on the root window.
    std::optional<QRect> figureWindow() const {
        std::istringstream ids(tool({"xdotool", "search", "--onlyvisible", "--pid",
                                     std::to_string(app->pid()), "--name", "^Nodlet$"})
                                   .out);
        std::string id;
        if (!std::getline(ids, id) || id.empty()) return std::nullopt;
        std::istringstream shell(tool({"xdotool", "getwindowgeometry", "--shell", id}).out);
        std::map<std::string, int> g;
        for (std::string line; std::getline(shell, line);)
            if (const auto eq = line.find('='); eq != std::string::npos)
                g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        return QRect(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
    }
    bool standsAt(QPoint p) const {
        const auto w = figureWindow();
        return w && std::abs(w->x() - p.x()) <= 1 && w->y() == p.y();
    }
    std::string where() const {
        const auto w = figureWindow();
        return w ? std::to_string(w->x()) + "," + std::to_string(w->y()) : "none";
    }
    NodletRecord storedAtQuit() const {
        EXPECT_EQ(app->stop(SIGTERM), 0) << app->output();
        const auto stored = NodletStore::decode(*Defaults::standard().data("nodlets")).value();
        EXPECT_EQ(stored.size(), 1u);
        return stored.empty() ? NodletRecord{} : stored[0];
    }
};

TEST_F(TwoMonitorsApp, AFigureStaysPutWhenItsMonitorBecomesTheMainOne) {
    // y down from the top of the virtual screen: 800 - 350 - 300.
    ASSERT_TRUE(waitFor([&] { return standsAt({1700, 150}); }, 30000)) << where() << app->output();
    ASSERT_TRUE(setPrimary("DUMMY1"));
    settle(500);
    EXPECT_TRUE(standsAt({1700, 150})) << where();
    const NodletRecord stored = storedAtQuit();
    EXPECT_EQ(stored.x, 1700);
    EXPECT_EQ(stored.y, 540 - 150 - 300) << "in points from the new main monitor's bottom";
}

TEST_F(TwoMonitorsApp, AFigureOnAMonitorThatGoesAwayComesBackToTheDefaultPlace) {
    ASSERT_TRUE(waitFor([&] { return standsAt({1700, 150}); }, 30000)) << where() << app->output();
    ASSERT_TRUE(setSecondMonitor(false));
    // Bottom right of the 1280 x 800 primary: 60 from the right, 30 above the bottom.
    EXPECT_TRUE(waitFor([&] { return standsAt({1280 - 60 - 234, 800 - 30 - 300}); }, 30000)) << where();
    EXPECT_LT(*storedAtQuit().x, 1280) << "stored where it came back";
}

} // namespace
