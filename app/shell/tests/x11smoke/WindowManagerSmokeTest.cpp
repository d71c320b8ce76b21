// A figure under whatever window manager the session runs (openbox, mutter, kwin_x11, xfwm4), driven by
// xdotool through the real pointer: a press on a lifted figure reaches it and opens its menu, a drag past
// the screen's edge leaves the stored origin where the window really stands, a Shift+drag spins it and
// no window manager takes it, and a move the window manager makes is adopted, stored, and the body
// answers there.
#include "desktop/ScreenCoordinates.hpp"
#include "shell/DesktopPanel.hpp"
#include "shell/NodletController.hpp"
#include "shell/QtDesktopEnvironment.hpp"
#include "shell/tests/x11/FigureSession.hpp"
#include "shell/tests/x11/PanelSession.hpp"
#include "state/NodletStore.hpp"
#include "state/Prefs.hpp"
#include "support/QtApp.hpp"
#include "support/ScratchHome.hpp"

#include <QApplication>
#include <QMenu>
#include <future>
#include <gtest/gtest.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

struct SmokeFixture : ::testing::Test {
    static void SetUpTestSuite() { MainQueue::setShared(std::make_shared<EventLoopQueue>()); }

    ScratchHome home;
    int intakes = 0;
    int menusShown = 0;
    std::shared_ptr<QtDesktopEnvironment> environment = std::make_shared<QtDesktopEnvironment>();
    std::shared_ptr<NodletController> figure;

    void TearDown() override {
        tool({"xdotool", "mouseup", "1"});
        if (figure) figure->close();
        figure.reset();
        settle(100);
    }

    void open(DesktopLayer layer, double x, double y) {
        ASSERT_EQ(tool({"xdotool", "mousemove", "2", "2"}).exitCode, 0);
        Prefs::setLayer(layer);
        NodletRecord record;
        record.x = x;
        record.y = y;
        ASSERT_NO_FATAL_FAILURE(showFigure(
            figure, record, environment, [this] { return std::make_unique<NoIntake>(&intakes); }, 5));
        // The menu shows one item; once it is up it is counted and closed from inside its own loop.
        figure->menuProvider = [this] {
            QTimer::singleShot(0, [this] {
                ASSERT_TRUE(waitFor([] { return QApplication::activePopupWidget() != nullptr; }));
                if (QApplication::activePopupWidget()->isVisible()) ++menusShown;
                QApplication::activePopupWidget()->close();
            });
            MenuSpec spec;
            MenuItem item;
            item.title = "Bonk";
            spec.items.push_back(item);
            return spec;
        };
        // Let the landing kick die down and the window manager place the window.
        settle(400);
    }
    DesktopPanel& window() { return dynamic_cast<DesktopPanel&>(figure->window()); }

    /// Where the X window stands, asked of the server (Qt's coordinates).
    QPoint realTopLeft() { return rootPosition(std::uint32_t(window().winId())); }
    /// The pixels the screen shows in a rectangle (Qt's coordinates), as the compositor drew them.
    static std::vector<std::uint8_t> screenArea(QRect r) {
        std::vector<std::uint8_t> pixels;
        auto cookie =
            xcb_get_image(xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, rootWindow(), std::int16_t(r.x()),
                          std::int16_t(r.y()), std::uint16_t(r.width()), std::uint16_t(r.height()), ~0u);
        if (auto* reply = xcb_get_image_reply(xcb(), cookie, nullptr)) {
            const std::uint8_t* data = xcb_get_image_data(reply);
            pixels.assign(data, data + xcb_get_image_data_length(reply));
            std::free(reply);
        }
        return pixels;
    }
    /// The origin (bottom left, y up) of a window of the figure's size at that top left.
    ScreenPoint originAt(QPoint topLeft) const {
        const ScreenPoint p = ScreenCoordinates::fromQt(QPointF(topLeft));
        return {p.x, p.y - figure->frame().height};
    }

    /// The middle of the figure's body on its centre line, in X's coordinates.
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

    std::optional<NodletRecord> stored() const {
        for (const NodletRecord& r : NodletStore::all())
            if (r.id == figure->record().id) return r;
        return std::nullopt;
    }
    /// The frame, the stored origin and the X window all agree on where the figure stands.
    bool agreed() {
        const ScreenPoint real = originAt(realTopLeft());
        const auto record = stored();
        const ScreenRect& f = figure->frame();
        return record && record->x && record->y && std::abs(f.x - real.x) < 0.5 &&
               std::abs(f.y - real.y) < 0.5 && std::abs(*record->x - real.x) < 0.5 &&
               std::abs(*record->y - real.y) < 0.5;
    }
};

TEST_F(SmokeFixture, APressOnTheLiftedFigureOpensItsMenu) {
    open(DesktopLayer::behindIcons, 300, 300);
    ASSERT_TRUE(figure->window().clickThrough());
    // Nothing a figure does asks for attention, whatever the window manager makes of its mapping.
    const auto attention = atom("_NET_WM_STATE_DEMANDS_ATTENTION");
    EXPECT_TRUE(waitFor([&] {
        const auto states = property32(std::uint32_t(window().winId()), "_NET_WM_STATE");
        return std::find(states.begin(), states.end(), attention) == states.end();
    })) << "no demands attention";
    const QRect area = window().geometry();
    const std::vector<std::uint8_t> unlifted = screenArea(area);
    // The pointer comes from outside: the click-through shape is gone only once the hover lifts it.
    std::vector<std::string> hover = at(body());
    hover.insert(hover.end(), {"sleep", "0.1", "mousemove_relative", "--", "2", "2"});
    xdotool(hover);
    ASSERT_TRUE(waitFor([&] { return figure->lifted(); }));
    ASSERT_FALSE(figure->window().clickThrough());
    // A compositing window manager may go on using the input region it saw at its last repaint: the
    // click comes once the screen shows the lifted figure.
    ASSERT_TRUE(waitFor([&] { return screenArea(area) != unlifted; })) << "the screen shows the lift";
    xdotool({"click", "3"});
    ASSERT_TRUE(waitFor([&] { return menusShown == 1; })) << "the first right press reached the figure";
    xdotool({"click", "1"});
    ASSERT_TRUE(waitFor([&] { return intakes == 1; })) << "and so does a left one";
}

TEST_F(SmokeFixture, ADragPastAnEdgeStoresWhereTheWindowStands) {
    // Dragged along one axis until the pointer meets the screen's edge, about half of the window past
    // it: KWin holds a window at the left edge, mutter at the top, others let it go.
    struct Edge {
        const char* name;
        QPoint direction;
    };
    for (const Edge& edge : {Edge{"left", {-1, 0}}, Edge{"top", {0, -1}}}) {
        SCOPED_TRACE(edge.name);
        open(DesktopLayer::floating, 150, environment->mainScreen().frame.height - 150 - 360);
        const QPoint before = realTopLeft();
        const QPoint grab = body();
        const int reach = edge.direction.x() ? grab.x() - 2 : grab.y() - 2;
        std::vector<std::string> drag = at(grab);
        drag.insert(drag.end(), {"sleep", "0.4", "mousedown", "1"});
        for (int i = 1; i <= 12; ++i) {
            const std::vector<std::string> step = at(grab + edge.direction * (reach * i / 12));
            drag.insert(drag.end(), step.begin(), step.end());
            drag.insert(drag.end(), {"sleep", "0.05"});
        }
        drag.insert(drag.end(), {"sleep", "0.3", "mouseup", "1"});
        xdotool(drag);
        ASSERT_TRUE(waitFor([&] { return !figure->view().isInteracting() && realTopLeft() != before; }));
        EXPECT_FALSE(figure->isFlinging());
        // The window manager may hold the window at the edge; whatever it did, all three agree.
        EXPECT_TRUE(waitFor([&] { return agreed(); }))
            << "frame " << figure->frame().x << "," << figure->frame().y << ", window at "
            << realTopLeft().x() << "," << realTopLeft().y();
        figure->close();
        figure.reset();
    }
}

TEST_F(SmokeFixture, AShiftDragSpinsTheFigureAndLeavesTheWindowWhereItIs) {
    open(DesktopLayer::floating, 300, 300);
    const QPoint before = realTopLeft();
    const float yaw = figure->stage()->modelYaw();
    const QPoint grab = body();
    std::vector<std::string> spin = at(grab);
    spin.insert(spin.end(), {"sleep", "0.3", "keydown", "shift", "mousedown", "1"});
    for (int i = 1; i <= 6; ++i) {
        const std::vector<std::string> step = at(grab + QPoint(15 * i, 0));
        spin.insert(spin.end(), step.begin(), step.end());
        spin.insert(spin.end(), {"sleep", "0.05"});
    }
    spin.insert(spin.end(), {"mouseup", "1", "keyup", "shift"});
    xdotool(spin);
    ASSERT_TRUE(waitFor([&] {
        return !figure->view().isInteracting() && figure->stage()->modelYaw() != yaw;
    })) << "the drag reached the figure as a spin";
    EXPECT_NEAR(figure->stage()->modelYaw(), yaw + 0.012f * 90, 0.05f);
    EXPECT_EQ(realTopLeft(), before) << "the window manager took no move from it";
}

TEST_F(SmokeFixture, AMoveByTheWindowManagerIsAdoptedAndTheBodyAnswersThere) {
    open(DesktopLayer::floating, 300, 300);
    const QPoint before = realTopLeft();
    const QPoint target = before + QPoint(220, -90);
    // A move the program never asked for, carried out by the window manager.
    xdotool({"windowmove", std::to_string(window().winId()), std::to_string(target.x()),
             std::to_string(target.y())});
    ASSERT_TRUE(waitFor([&] { return realTopLeft() != before; }));
    ASSERT_TRUE(waitFor([&] { return agreed(); })) << "the real place is adopted and stored";
    EXPECT_EQ(window().geometry().topLeft(), realTopLeft()) << "and the window stays there";

    std::vector<std::string> click = at(body());
    click.insert(click.end(), {"sleep", "0.3", "click", "1"});
    xdotool(click);
    ASSERT_TRUE(waitFor([&] { return intakes == 1; })) << "a tap on the body where it stands now";
}

} // namespace
