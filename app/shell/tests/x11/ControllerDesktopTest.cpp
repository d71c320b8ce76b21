// Figures on a real X server with a window manager and a compositor, driven by xdotool through the
// real pointer: a drag moves the window by the pointer's offset, a throw glides within the walls, and
// both end with the origin stored; a click on a transparent corner of a click-through figure reaches the
// window below; hovering lifts a figure that sits behind the icons so that it takes clicks.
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
#include "support/ScratchHome.hpp"

#include <QPainter>
#include <QRasterWindow>
#include <algorithm>
#include <future>
#include <gtest/gtest.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

/// A plain window of one colour that counts the presses it gets.
class ColourWindow : public QRasterWindow {
  public:
    explicit ColourWindow(QRect geometry) {
        setGeometry(geometry);
        setFlags(Qt::Window | Qt::FramelessWindowHint);
    }
    int presses = 0;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(QRect(QPoint(), size()), QColor(40, 90, 160));
    }
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

struct DesktopFixture : ::testing::Test {
    static void SetUpTestSuite() { MainQueue::setShared(std::make_shared<EventLoopQueue>()); }

    ScratchHome home;
    int intakes = 0;
    std::shared_ptr<QtDesktopEnvironment> environment = std::make_shared<QtDesktopEnvironment>();
    std::vector<std::unique_ptr<ColourWindow>> others;
    std::shared_ptr<NodletController> figure;

    void TearDown() override {
        tool({"xdotool", "mouseup", "1"});
        if (figure) figure->close();
        figure.reset();
        others.clear();
        syncWithServer();
    }

    void open(DesktopLayer layer, double x, double y) {
        // The pointer starts far from where the figure will stand, wherever an earlier test left it.
        ASSERT_EQ(tool({"xdotool", "mousemove", "2", "2"}).exitCode, 0);
        Prefs::setLayer(layer);
        NodletRecord record;
        record.x = x;
        record.y = y;
        ASSERT_NO_FATAL_FAILURE(showFigure(
            figure, record, environment, [this] { return std::make_unique<NoIntake>(&intakes); }, 5));
        // The window stands where the controller put it (the head may still nod: nothing here depends on
        // its pose but the body's, which stays put).
        ASSERT_TRUE(waitFor([&] {
            return rootPosition(std::uint32_t(window().winId())) ==
                   ScreenCoordinates::toQt(figure->frame()).topLeft();
        }));
    }
    DesktopPanel& window() { return dynamic_cast<DesktopPanel&>(figure->window()); }

    /// The middle of the figure's body on its centre line, in X's coordinates (pixels from the top
    /// left): well inside, so that a pixel of rounding or the lift's growth cannot miss it.
    QPoint body() const {
        const ScreenRect& f = figure->frame();
        double bestFrom = 0, bestTo = -1, from = -1;
        for (double y = 2; y < f.height; y += 2) {
            const bool hit = figure->view().part({f.width / 2, y}) == NodletView::Part::body;
            if (hit && from < 0) from = y;
            if ((!hit || y + 2 >= f.height) && from >= 0) {
                if (y - from > bestTo - bestFrom) bestFrom = from, bestTo = y;
                from = -1;
            }
        }
        EXPECT_GT(bestTo - bestFrom, 20) << "a body on the centre line";
        return ScreenCoordinates::toQt(ScreenPoint{f.x + f.width / 2, f.y + (bestFrom + bestTo) / 2})
            .toPoint();
    }
    QPoint corner() const {
        const ScreenRect& f = figure->frame();
        EXPECT_FALSE(figure->view().part({4, f.height - 4}));
        return ScreenCoordinates::toQt(ScreenPoint{f.x + 4, f.y + f.height - 4}).toPoint();
    }

    /// Moves the pointer to a point and waits until the figure has seen it there: over the figure it
    /// takes clicks, over its transparent parts it lets them through.
    void pointAt(QPoint p, bool onFigure) {
        xdotool(at(p));
        ASSERT_TRUE(waitFor([&] { return figure->window().clickThrough() != onFigure; }))
            << (onFigure ? "the figure takes clicks under the pointer" : "the corner lets clicks through");
    }

    std::optional<NodletRecord> stored() const {
        for (const NodletRecord& r : NodletStore::all()) {
            if (r.id == figure->record().id) return r;
        }
        return std::nullopt;
    }
};

TEST_F(DesktopFixture, DragsAndThrowsEndWhereTheyShouldAndAreStored) {
    open(DesktopLayer::floating, 300, 300);
    const ScreenRect start = figure->frame();
    const QPoint grab = body();

    // A slow drag with a rest before the release: the window follows the pointer exactly, no glide. The
    // rest counts from when the figure has followed the last movement, however late a busy loop gets
    // to it.
    pointAt(grab, true);
    std::vector<std::string> drag = {"mousedown", "1"};
    for (int i = 1; i <= 10; ++i) {
        const std::vector<std::string> step = at(grab + QPoint(10 * i, -5 * i));
        drag.insert(drag.end(), step.begin(), step.end());
        drag.insert(drag.end(), {"sleep", "0.05"});
    }
    xdotool(drag);
    ASSERT_TRUE(waitFor([&] { return figure->frame().x == start.x + 100; })) << "the window follows";
    xdotool({"sleep", "0.3", "mouseup", "1"});
    ASSERT_TRUE(waitFor([&] { return !figure->view().isInteracting(); }));
    EXPECT_FALSE(figure->isFlinging());
    EXPECT_NEAR(figure->frame().x, start.x + 100, 1e-9);
    EXPECT_NEAR(figure->frame().y, start.y + 50, 1e-9) << "y up: the pointer went up the screen";
    auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->x, figure->frame().x);
    EXPECT_EQ(record->y, figure->frame().y);

    // Fast throws: they glide, meet a wall and come to rest within the walls. A release that a busy
    // event loop sees more than 0.08 s after the last movement counts as a rest and throws nothing,
    // so a slow machine gets a few tries, back and forth.
    double rightmost = -1e9, leftmost = 1e9;
    bool glided = false;
    for (int attempt = 0; attempt < 4 && !glided; ++attempt) {
        const int direction = attempt % 2 == 0 ? 1 : -1;
        const QPoint from = body();
        pointAt(from, true);
        std::vector<std::string> fling = {"mousedown", "1"};
        // About 1500 points a second, in steps far enough apart in time that a busy event loop still
        // sees them one by one.
        for (int i = 1; i <= 12; ++i) {
            const std::vector<std::string> step = at(from + QPoint(direction * 30 * i, 0));
            fling.insert(fling.end(), step.begin(), step.end());
            fling.insert(fling.end(), {"sleep", "0.02"});
        }
        fling.insert(fling.end(), {"mouseup", "1"});
        xdotool(fling);
        ASSERT_TRUE(waitFor([&] { return !figure->view().isInteracting(); }));
        glided = figure->isFlinging();
        ASSERT_TRUE(waitFor(
            [&] {
                rightmost = std::max(rightmost, figure->frame().maxX());
                leftmost = std::min(leftmost, figure->frame().minX());
                return !figure->isFlinging();
            },
            20000));
    }
    EXPECT_TRUE(glided) << "a throw glides on after the release";
    const ScreenRect end = figure->frame();
    const ScreenRect visible = environment->screenAt({end.midX(), end.midY()}).visibleFrame;
    EXPECT_LE(rightmost, visible.maxX() + 0.22 * end.width + 1e-9) << "the right wall holds it";
    EXPECT_GE(leftmost, visible.minX() - 0.22 * end.width - 1e-9) << "and the left one";
    EXPECT_GE(end.y, visible.minY());
    record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->x, end.x);
    EXPECT_EQ(record->y, end.y);
    // The X window stands where the controller says, to the pixel.
    ASSERT_TRUE(waitFor([&] { return window().geometry() == ScreenCoordinates::toQt(end); }));
}

TEST_F(DesktopFixture, ClickOnATransparentCornerReachesTheWindowBelow) {
    open(DesktopLayer::floating, 300, 300);
    const QRect area = ScreenCoordinates::toQt(figure->frame());
    others.push_back(std::make_unique<ColourWindow>(area.adjusted(-40, -40, 40, 40)));
    others.back()->show();
    ASSERT_TRUE(waitFor([&] { return others.back()->isExposed(); }));
    figure->window().orderFront();
    // The window manager stacks the figure above the window it stands over.
    const auto stackedAbove = [&] {
        const auto order = property32(rootWindow(), "_NET_CLIENT_LIST_STACKING"); // bottom first
        const auto at = [&](std::uint32_t w) {
            return std::find(order.begin(), order.end(), w) - order.begin();
        };
        const auto below = at(std::uint32_t(others.back()->winId())),
                   above = at(std::uint32_t(window().winId()));
        return below < std::ptrdiff_t(order.size()) && above < std::ptrdiff_t(order.size()) && above > below;
    };
    ASSERT_TRUE(waitFor(stackedAbove));

    pointAt(corner(), false);
    xdotool({"click", "1"});
    ASSERT_TRUE(waitFor([&] { return others.back()->presses == 1; })) << "the corner lets the click through";
    EXPECT_TRUE(figure->window().clickThrough());

    pointAt(body(), true);
    xdotool({"click", "1"});
    ASSERT_TRUE(waitFor([&] { return intakes == 1; })) << "a tap on the blank figure opens its intake";
    EXPECT_EQ(others.back()->presses, 1) << "the body takes its own click";
}

TEST_F(DesktopFixture, HoverLiftsAFigureBehindTheIcons) {
    open(DesktopLayer::behindIcons, 300, 300);
    EXPECT_FALSE(figure->lifted());
    EXPECT_TRUE(figure->window().clickThrough());
    const auto below = atom("_NET_WM_STATE_BELOW");
    const auto states = property32(std::uint32_t(window().winId()), "_NET_WM_STATE");
    EXPECT_NE(std::find(states.begin(), states.end(), below), states.end());

    xdotool(at(body()));
    ASSERT_TRUE(waitFor([&] { return figure->lifted(); }));
    EXPECT_FALSE(figure->window().clickThrough()) << "a lifted figure takes clicks";
    EXPECT_EQ(window().level(), WindowLevel::aboveIcons);
    EXPECT_EQ(figure->caption().text(), QStringLiteral("Click to make it you"));
    xdotool({"click", "1"});
    ASSERT_TRUE(waitFor([&] { return intakes == 1; }));
    figure->closeIntake();

    xdotool(at(corner() + QPoint(-200, 0)));
    ASSERT_TRUE(waitFor([&] { return !figure->lifted(); }));
    EXPECT_TRUE(figure->window().clickThrough());
    EXPECT_EQ(window().level(), WindowLevel::belowIcons);
}

} // namespace
