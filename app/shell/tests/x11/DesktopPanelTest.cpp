// Figure windows on a real X server with a window manager and a compositor: what the window manager and
// the compositor are told (states, hints, visual, input shape), where clicks go, that a click on a figure
// takes no focus, how the figure looks over light and dark windows, and drops.
#include "shell/DesktopPanel.hpp"

#include "desktop/ScreenCoordinates.hpp"
#include "gfx/OffscreenRenderer.hpp"
#include "scene/SampleNodlethead.hpp"
#include "shell/tests/x11/PanelSession.hpp"
#include "support/QtApp.hpp"
#include "support/TempDir.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QRasterWindow>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <xcb/shape.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

// Records what the view asks of its host. Drag and tap calls share one list, so a test can check
// their order as well as their number; the drag distances and the flag of endWindowDrag are not
// kept.
struct Host : NodletViewHost {
    std::vector<std::string> calls;
    std::vector<std::vector<std::string>> intakes;
    // What restingGlow() answers. The drop test sets it to 0.35 and expects the stage's glow to
    // return to that value.
    float resting = 0.0f;
    void beginWindowDrag() override { calls.push_back("begin"); }
    void dragWindow(ScreenVector) override { calls.push_back("drag"); }
    void endWindowDrag(bool) override { calls.push_back("end"); }
    void openIntake(const std::vector<std::string>& prefill) override { intakes.push_back(prefill); }
    MenuSpec contextMenu() override { return {}; }
    void resize(double) override {}
    void didSpin(float) override {}
    void tapped() override { calls.push_back("tapped"); }
    float restingGlow() const override { return resting; }
};

/// A plain window of one colour that records the presses it gets.
class ColourWindow : public QRasterWindow {
  public:
    ColourWindow(QColor colour, QRect geometry) : colour_(colour) {
        setGeometry(geometry);
        // Frameless, so the window manager adds no title bar or border and the whole window shows
        // the test's colour.
        setFlags(Qt::Window | Qt::FramelessWindowHint);
    }
    int presses = 0;

  protected:
    // One flat, opaque fill, so a screenshot can be searched for the exact colour.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), colour_); }
    void mousePressEvent(QMouseEvent*) override { ++presses; }

  private:
    QColor colour_;
};

// Builds a new rig on each call, so the stage on screen and the offscreen reference stage never
// share one.
std::shared_ptr<NodletRig> sampleRig() {
    auto root = SampleNodlethead::make();
    return std::make_shared<NodletRig>(*root);
}

struct PanelFixture : ::testing::Test {
    // Runs once, before the first fixture and its members are built. Work posted to this queue
    // runs only while the Qt loop turns, which in these tests happens inside waitFor and settle.
    static void SetUpTestSuite() { MainQueue::setShared(std::make_shared<EventLoopQueue>()); }

    std::shared_ptr<NodletStage> stage = NodletStage::make();
    std::shared_ptr<Host> host = std::make_shared<Host>();
    NodletView view{stage, 3u};
    CaptionModel caption;
    std::vector<std::unique_ptr<ColourWindow>> others;
    std::unique_ptr<DesktopPanel> panel; // last: goes first

    void SetUp() override {
        stage->install(sampleRig(), 0.78);
        view.setHost(host);
    }
    void TearDown() override {
        panel.reset();
        others.clear();
        syncWithServer();
    }

    /// A figure 280 x 360 points with its top left at (x, y) in Qt's coordinates.
    DesktopPanel& open(int x, int y, WindowLevel level, bool clickThrough, int height = 360) {
        // Uses the same 0.78 that SetUp gives the stage. A height of 360 gives 280.8, rounded to
        // 281; a height of 450 gives 351, the size the resize test asks for.
        const int width = int(std::lround(height * 0.78));
        panel = std::make_unique<DesktopPanel>(ScreenCoordinates::fromQt(QRectF(x, y, width, height)), view,
                                               caption);
        // Level and click-through are set before the window is shown, so the tests also cover
        // settings made while there is no mapped window yet.
        panel->setLevel(level);
        panel->setClickThrough(clickThrough);
        panel->orderFront();
        // EXPECT, because a gtest ASSERT cannot be used in a function that returns a value. After
        // a timeout the failure is recorded and the test carries on with the panel.
        EXPECT_TRUE(waitFor([&] { return panel->isExposed() && panel->framesDrawn() > 0; }));
        return *panel;
    }
    ColourWindow& other(QColor colour, QRect geometry) {
        // The vector holds pointers, so a reference returned earlier stays valid when a later
        // window makes the vector grow.
        others.push_back(std::make_unique<ColourWindow>(colour, geometry));
        ColourWindow& w = *others.back();
        w.show();
        EXPECT_TRUE(waitFor([&] { return w.isExposed(); }));
        return w;
    }

    std::uint32_t id() const { return std::uint32_t(panel->winId()); }
    std::vector<std::uint32_t> states() const { return property32(id(), "_NET_WM_STATE"); }
    bool hasState(const char* name) const {
        // Read from the server on every call, so a waitFor around hasState sees changes the window
        // manager makes in the meantime.
        const auto s = states();
        return std::find(s.begin(), s.end(), atom(name)) != s.end();
    }
    /// The input shape's rectangles, in window pixels.
    std::vector<QRect> inputShape() const {
        // Stays empty both when the shape has no rectangles and when no reply comes.
        std::vector<QRect> rects;
        auto cookie = xcb_shape_get_rectangles(xcb(), id(), XCB_SHAPE_SK_INPUT);
        if (auto* reply = xcb_shape_get_rectangles_reply(xcb(), cookie, nullptr)) {
            const auto* r = xcb_shape_get_rectangles_rectangles(reply);
            for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply); ++i)
                rects.emplace_back(r[i].x, r[i].y, r[i].width, r[i].height);
            // The caller owns an xcb reply and frees it with free; the rectangles point into it,
            // so they are copied out first.
            std::free(reply);
        }
        return rects;
    }
    void click(QPoint global) {
        // Moves the session's real pointer, so the X server itself picks the window that gets the
        // click, from stacking order and input shape. With --sync the button is pressed only after
        // the pointer has arrived.
        const auto r = tool({"xdotool", "mousemove", "--sync", std::to_string(global.x()),
                             std::to_string(global.y()), "click", "1"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    /// A point on the figure's body, in Qt's global coordinates (the sample figure has legs apart).
    QPoint bodyPoint() const {
        // Searches from mid-height downwards in steps of 4 pixels, at each row from the centre
        // column outwards, and takes the first hit. The view counts y upwards, so in a window 360
        // high, row 200 is asked about as y = 160.
        for (int y = panel->height() / 2; y < panel->height(); y += 4)
            for (int dx : {0, -8, 8, -16, 16}) {
                const int x = panel->width() / 2 + dx;
                if (view.part({double(x), double(panel->height() - y)}) == NodletView::Part::body)
                    return panel->mapToGlobal(QPoint(x, y));
            }
        ADD_FAILURE() << "no body";
        return {};
    }
    bool onEveryDesktop() const {
        // Either the sticky state or the desktop number 0xFFFFFFFF, which means all desktops in
        // the window manager hints standard, is accepted.
        return hasState("_NET_WM_STATE_STICKY") ||
               property32(id(), "_NET_WM_DESKTOP") == std::vector<std::uint32_t>{0xFFFFFFFFu};
    }
};

} // namespace

using FigureWindowOnX11 = PanelFixture;

TEST_F(FigureWindowOnX11, TellsTheWindowManagerItsStatesHintsAndVisualAcrossLevelsAndRemaps) {
    open(200, 150, WindowLevel::belowIcons, false);
    // The window manager handles a newly shown window on its own schedule, so the test waits for
    // one state before it checks the others.
    ASSERT_TRUE(waitFor([&] { return hasState("_NET_WM_STATE_SKIP_TASKBAR"); }));
    for (const char* s : {"_NET_WM_STATE_BELOW", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_TRUE(hasState(s)) << s;
    EXPECT_TRUE(onEveryDesktop());
    EXPECT_FALSE(hasState("_NET_WM_STATE_ABOVE"));
    EXPECT_EQ(property32(id(), "_NET_WM_DESKTOP"), std::vector<std::uint32_t>{0xFFFFFFFFu});
    // The figure stands where it asked to be: the window manager places it nowhere else.
    auto* at = xcb_translate_coordinates_reply(
        xcb(), xcb_translate_coordinates(xcb(), id(), rootWindow(), 0, 0), nullptr);
    // Translated to root coordinates because a window manager may put the window inside a frame of
    // its own, and its own x and y would then be relative to that frame.
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(QPoint(at->dst_x, at->dst_y), QPoint(200, 150));
    std::free(at);

    // WM_HINTS: flags (bit 0: the input field is set), then input = false.
    const auto hints = property32(id(), "WM_HINTS");
    ASSERT_GE(hints.size(), 2u);
    EXPECT_TRUE(hints[0] & 1u);
    EXPECT_EQ(hints[1], 0u) << "a figure window never takes the keyboard focus";

    auto* geometry = xcb_get_geometry_reply(xcb(), xcb_get_geometry(xcb(), id()), nullptr);
    ASSERT_NE(geometry, nullptr);
    EXPECT_EQ(geometry->depth, 32) << "an ARGB visual, so the compositor sees the alpha";
    std::free(geometry);

    struct Case {
        WindowLevel level;
        const char* on;
        const char* off;
    };
    // Starting from belowIcons, the cases go up, down and up again, so each step has to set one
    // state and also clear its opposite. The aboveIcons level still counts as below for the window
    // manager.
    for (const Case c : {Case{WindowLevel::floating, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_BELOW"},
                         Case{WindowLevel::aboveIcons, "_NET_WM_STATE_BELOW", "_NET_WM_STATE_ABOVE"},
                         Case{WindowLevel::floating, "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_BELOW"}}) {
        SCOPED_TRACE(c.on);
        panel->setLevel(c.level);
        EXPECT_TRUE(waitFor([&] { return hasState(c.on) && !hasState(c.off); }));
        EXPECT_TRUE(onEveryDesktop());
    }

    // Unmapped, the window manager drops the states; shown again, the window has them back.
    panel->orderOut();
    ASSERT_TRUE(waitFor([&] { return !panel->isExposed(); }));
    // Changed while the window is hidden. The last level shown was floating, so a leftover ABOVE
    // state after orderFront would mean the new level was not applied.
    panel->setLevel(WindowLevel::belowIcons);
    panel->orderFront();
    EXPECT_TRUE(waitFor([&] {
        return panel->isExposed() && hasState("_NET_WM_STATE_BELOW") && !hasState("_NET_WM_STATE_ABOVE") &&
               hasState("_NET_WM_STATE_SKIP_PAGER") && onEveryDesktop();
    }));
}

TEST_F(FigureWindowOnX11, ClickThroughEmptiesTheInputShapeAndTheDefaultShapeFollowsResizes) {
    ColourWindow& below = other(QColor(40, 120, 60), QRect(100, 100, 500, 500));
    open(150, 120, WindowLevel::floating, true);
    const QRect inside(0, 0, panel->width(), panel->height());
    // Rectangles wholly outside the window are allowed, as they catch no clicks, and an empty list
    // passes too.
    for (const QRect& r : inputShape())
        EXPECT_FALSE(r.intersects(inside)) << "no part of the window takes input";

    // Uncovered, the window below takes clicks.
    click(QPoint(110, 580));
    // The point (110, 580) lies in the lower window but left of the figure, which starts at x =
    // 150. This first press shows that clicks are counted at all, so the counts of 2 and 3 below
    // can be put down to clicks through the figure.
    ASSERT_TRUE(waitFor([&] { return below.presses == 1; }));
    // A click on the figure's transparent corner, and even on the figure, reaches the window below.
    click(panel->mapToGlobal(QPoint(6, 6)));
    EXPECT_TRUE(waitFor([&] { return below.presses == 2; }));
    click(bodyPoint());
    EXPECT_TRUE(waitFor([&] { return below.presses == 3; }));
    EXPECT_TRUE(host->calls.empty());

    panel->setClickThrough(false);
    // Needs no wait when the shape request is already sent: the server handles the requests of one
    // connection in order, and this query uses Qt's own connection.
    EXPECT_EQ(inputShape(), std::vector<QRect>{QRect(0, 0, panel->width(), panel->height())});
    // Grown afterwards, the figure takes clicks over its whole new size.
    panel->setFrame(ScreenCoordinates::fromQt(QRectF(150, 120, 351, 450)));
    // The new size reaches Qt first and the input shape may follow later, so each has its own
    // wait.
    ASSERT_TRUE(waitFor([&] { return panel->width() == 351 && panel->height() == 450; }));
    EXPECT_TRUE(waitFor([&] { return inputShape() == std::vector<QRect>{QRect(0, 0, 351, 450)}; }));
    click(bodyPoint());
    EXPECT_TRUE(waitFor([&] { return host->calls.size() >= 3; }));
    // A press and release without movement starts and ends a window drag and then counts as a tap;
    // there is no "drag" between them.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"begin", "end", "tapped"}));
    // Still 3 from the click-through part, so this last click stopped at the figure.
    EXPECT_EQ(below.presses, 3);
}

TEST_F(FigureWindowOnX11, AClickOnTheFigureLeavesTheActiveWindowAlone) {
    // Stands to the right of the figure, which ends near x = 481, so the click cannot land on this
    // window and make it active by itself.
    ColourWindow& active = other(QColor(200, 200, 210), QRect(700, 100, 300, 300));
    active.requestActivate();
    ASSERT_TRUE(waitFor([&] { return activeWindow() == std::uint32_t(active.winId()); }));
    open(200, 150, WindowLevel::floating, false);
    ASSERT_EQ(activeWindow(), std::uint32_t(active.winId())) << "showing a figure takes no focus";

    click(bodyPoint());
    ASSERT_TRUE(waitFor([&] { return host->calls.size() >= 3; }));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"begin", "end", "tapped"}));
    // A focus change that should not happen cannot be waited for, so the window manager gets 200
    // ms in which it could still make one.
    settle(200);
    EXPECT_EQ(activeWindow(), std::uint32_t(active.winId()));
    EXPECT_FALSE(panel->isActive());
}

TEST_F(FigureWindowOnX11, ShowsTheFigureOverLightAndDarkWindowsWithoutAHalo) {
    // Without a compositing manager an ARGB window shows black where it is clear: nothing to compare.
    ASSERT_TRUE(waitFor([] { return compositorRuns(); }, 30000)) << "no compositing manager owns the screen";
    const QColor light(236, 232, 222), dark(22, 26, 44);
    const ColourWindow& left = other(light, QRect(100, 100, 300, 500));
    const ColourWindow& right = other(dark, QRect(400, 100, 300, 500));
    TempDir dir;
    const std::string shot = dir.file("root.png");
    const auto screen = [&] {
        if (tool({"import", "-window", "root", shot}).exitCode != 0) return QImage();
        return QImage(QString::fromStdString(shot)).convertToFormat(QImage::Format_RGB32);
    };
    // What lies below the figure, as the screen shows it: the window manager places the two windows and
    // the compositor paints them on their own schedule, so the test reads them back once the screen
    // shows each of them whole where the X server says it stands.
    const auto showsWhole = [](const QImage& image, const ColourWindow& w, QColor colour) {
        const QRect r = QRect(rootPosition(std::uint32_t(w.winId())), w.size()).intersected(image.rect());
        if (r.width() < w.width() / 2 || r.height() < w.height() / 2) return false;
        for (int y = r.top(); y <= r.bottom(); y += 8)
            for (int x = r.left(); x <= r.right(); x += 8)
                if (image.pixel(x, y) != colour.rgb()) return false;
        return true;
    };
    QImage below;
    ASSERT_TRUE(waitFor(
        [&] {
            below = screen();
            return !below.isNull() && showsWhole(below, left, light) && showsWhole(below, right, dark);
        },
        30000))
        << "the windows below never showed whole; the screenshot is " << shot;
    DesktopPanel& p = open(260, 150, WindowLevel::floating, false);
    // The figure comes to rest before it is compared with one drawn at rest.
    ASSERT_TRUE(waitFor([&] { return !view.isPlaying(); }, 30000));

    // What the figure should look like: the same figure drawn offscreen, laid over the same colours. The
    // offscreen context is EGL's, which may not be current on a thread that has the windows' GLX one.
    const int width = p.width(), height = p.height();
    const Image figure = std::async(std::launch::async, [&] {
                             if (!OffscreenRenderer::available()) return Image();
                             auto reference = NodletStage::make();
                             reference->install(sampleRig(), 0.78);
                             OffscreenRenderer offscreen;
                             offscreen.scene = reference->scene();
                             offscreen.pointOfView = reference->cameraNode();
                             return offscreen.snapshot(0.0, width, height, 4);
                         }).get();
    ASSERT_EQ(figure.width(), width) << "no offscreen renderer";

    // Where the X server has the figure's window, wherever the window manager put it.
    const QPoint origin = rootPosition(id());
    struct Stats {
        double meanDiff = 0;
        int worstEdge = 0;
        int worstClear = 0;
        int coverage = 0;
    };
    auto measure = [&] {
        Stats s;
        const QImage image = screen();
        if (image.isNull()) return s;
        double sum = 0;
        for (int y = 0; y < p.height(); ++y) {
            for (int x = 0; x < p.width(); ++x) {
                const std::uint8_t* f =
                    figure.bytes().data() + (std::size_t(y) * std::size_t(p.width()) + x) * 4;
                const QColor back(below.pixel(origin.x() + x, origin.y() + y));
                const double a = f[3] / 255.0;
                const int expected[3] = {int(std::lround(f[0] + back.red() * (1 - a))),
                                         int(std::lround(f[1] + back.green() * (1 - a))),
                                         int(std::lround(f[2] + back.blue() * (1 - a)))};
                const QRgb got = image.pixel(origin.x() + x, origin.y() + y);
                const int d =
                    std::max({std::abs(qRed(got) - expected[0]), std::abs(qGreen(got) - expected[1]),
                              std::abs(qBlue(got) - expected[2])});
                sum += d;
                if (f[3] == 0)
                    s.worstClear = std::max(s.worstClear, d);
                else if (f[3] < 250)
                    s.worstEdge = std::max(s.worstEdge, d);
                if (f[3] > 128) ++s.coverage;
            }
        }
        s.meanDiff = sum / (p.width() * p.height());
        return s;
    };
    Stats s;
    // The compositor repaints on its own schedule: look until it shows the figure's frame (a busy
    // machine delays that event, not changes it, so the bound is only a backstop).
    ASSERT_TRUE(waitFor(
        [&] {
            s = measure();
            return s.coverage > 0 && s.meanDiff < 1.0;
        },
        60000))
        << "mean difference " << s.meanDiff << "; the screenshot is " << shot;
    EXPECT_GT(s.coverage, p.width() * p.height() / 10) << "the figure is there";
    EXPECT_LE(s.worstClear, 2) << "the clear parts show the windows below unchanged";
    EXPECT_LE(s.worstEdge, 8) << "no dark fringe on light, no light fringe on dark";
    if (const char* keep = std::getenv("NODLET_KEEP_SHOTS")) {
        QImage(QString::fromStdString(shot)).copy(100, 100, 600, 500).save(QString::fromStdString(keep));
    }
}

TEST_F(FigureWindowOnX11, ImageFilesDroppedOnTheFigureReachTheHostAndOthersAreRefused) {
    DesktopPanel& p = open(200, 150, WindowLevel::floating, false);
    host->resting = 0.35f;
    auto mime = [](std::vector<const char*> paths) {
        // The events below keep only a raw pointer to this data, so each test value is held in a
        // local that outlives its events.
        auto* data = new QMimeData;
        QList<QUrl> urls;
        for (const char* path : paths)
            urls.push_back(QUrl::fromLocalFile(path));
        data->setUrls(urls);
        return std::unique_ptr<QMimeData>(data);
    };
    const QPointF at(p.width() / 2.0, p.height() / 2.0);

    const auto text = mime({"/tmp/notes.txt"});
    // Sent straight to the panel rather than dragged by the pointer, so only the panel's own
    // handling is tested here.
    QDragEnterEvent refused(at.toPoint(), Qt::CopyAction, text.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&p, &refused);
    EXPECT_FALSE(refused.isAccepted());
    EXPECT_FLOAT_EQ(stage->glowTarget(), 0.0f);

    const auto files = mime({"/tmp/me.png", "/tmp/notes.txt", "/tmp/me-too.JPG"});
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, files.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(&p, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // The source offers copy and move; the panel must settle on copy, so that the source does not
    // remove the user's files.
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    EXPECT_FLOAT_EQ(stage->glowTarget(), 0.6f);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, files.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&p, &drop);
    EXPECT_TRUE(drop.isAccepted());
    // One intake with both images in their dropped order: the text file is left out, and the
    // upper-case extension still counts as an image.
    EXPECT_EQ(host->intakes, (std::vector<std::vector<std::string>>{{"/tmp/me.png", "/tmp/me-too.JPG"}}));
    EXPECT_FLOAT_EQ(stage->glowTarget(), 0.35f) << "back to the glow of an open intake";
    EXPECT_TRUE(view.isPlaying());
}

TEST_F(FigureWindowOnX11, PointerMovesReachTheViewWithYUp) {
    DesktopPanel& p = open(200, 150, WindowLevel::floating, false);
    // A quarter of the way down the screen is three quarters of the way up for the view: in a
    // window 360 high, row 90 is y = 270.
    const QPoint head = p.mapToGlobal(QPoint(p.width() / 2, p.height() / 4));
    ASSERT_EQ(view.part({p.width() / 2.0, p.height() * 0.75}), NodletView::Part::head);
    auto xdo = [](std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        const auto r = tool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    // The button stays down when this call ends. The wait that follows makes sure the view has
    // seen the press before the pointer moves on.
    xdo({"mousemove", "--sync", std::to_string(head.x()), std::to_string(head.y()), "mousedown", "1"});
    ASSERT_TRUE(waitFor([&] { return view.isInteracting(); }));
    // 50 pixels up on the screen is +50 points in the figure's coordinates: the head tips back.
    xdo({"mousemove", "--sync", std::to_string(head.x()), std::to_string(head.y() - 50)});
    ASSERT_TRUE(waitFor([&] { return stage->physics().state().grabTarget.has_value(); }));
    // The sign is the point of the test: moving up the screen has to give a negative x here.
    EXPECT_NEAR(stage->physics().state().grabTarget->x, -0.3f, 1e-4f);
    EXPECT_TRUE(p.wantsFrame()) << "a figure being handled keeps drawing";
    // The button is held in the X server, not in the panel, so without this release it would stay
    // down for later tests.
    xdo({"mouseup", "1"});
    ASSERT_TRUE(waitFor([&] { return !view.isInteracting(); }));
    EXPECT_TRUE(host->calls.empty()) << "a head drag is no tap";

    // Once the head has come to rest the window stops drawing.
    EXPECT_TRUE(waitFor([&] { return !view.isPlaying() && !p.wantsFrame(); }, 20000));
    // wantsFrame() only tells what the panel intends; the frame count, unchanged over 300 ms of a
    // turning event loop, shows that it really draws nothing.
    const auto frames = p.framesDrawn();
    settle(300);
    EXPECT_EQ(p.framesDrawn(), frames);
}
