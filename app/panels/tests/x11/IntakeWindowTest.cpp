// The intake panel on a real X server: where it stands, what closes it, the keyboard, drops from a drag
// source, and how it looks.
#include "IntakeX11.hpp"

#include "panels/IntakeGeometry.hpp"
#include "support/QtApp.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

namespace nodlet {
namespace {

using namespace test;

// Shared set-up for the panel tests. Each test builds its own panel, so only process-wide or
// screen-wide state has to be put back between them: the application palette and the pointer.
class IntakeWindowTest : public ::testing::Test {
  protected:
    // The graphics API has to be chosen before the first Quick window sets up its scene graph, so
    // it is set once for the suite and not inside a test.
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void TearDown() override {
        // Runs even when an ASSERT leaves a test early, so a dark palette set by the screenshot
        // test does not carry over into the next one.
        QGuiApplication::setPalette(QPalette());
        xdotool({"mousemove", "5", "5"});
    }
};

std::string screenshotDir() {
    const QString dir = QStringLiteral(NODLET_BINARY_DIR "/tests/screenshots");
    // mkpath also succeeds when the directory already exists, so this can be called for every
    // picture.
    QDir().mkpath(dir);
    return dir.toStdString();
}

TEST_F(IntakeWindowTest, standsBesideItsFigureOnEitherSide) {
    struct Case {
        const char* name;
        ScreenRect figure;
        bool onLeft;
    };
    // The first figure spans x 900 to 1180 and leaves room on its left; the second spans 40 to
    // 320, so the panel has to go right. The third starts at y -150, which puts the visible-frame
    // checks below to work.
    const std::vector<Case> table{{"roomOnTheLeft", {900, 200, 280, 360}, true},
                                  {"nearTheLeftEdge", {40, 200, 280, 360}, false},
                                  {"nearTheBottom", {900, -150, 280, 360}, true}};
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        IntakeWindow panel;
        ASSERT_TRUE(presentAndSettle(panel, c.figure));
        const QSizeF size = panel.naturalSize();
        const ScreenRect expected =
            IntakeGeometry::place(c.figure, size.width(), size.height(), ScreenCoordinates::screens());
        // Compared exactly and in Qt's coordinates, while frame() below is in the same coordinates
        // as the figure.
        EXPECT_EQ(panel.cardGeometry(), ScreenCoordinates::toQt(expected));
        const ScreenRect f = panel.frame();
        // The panel overlaps its figure by 30: its right edge is expected at 930 for the figure
        // starting at 900, its left edge at 290 for the one ending at 320. One unit is allowed for
        // rounding.
        if (c.onLeft)
            EXPECT_NEAR(f.maxX(), c.figure.minX() + 30, 1);
        else
            EXPECT_NEAR(f.minX(), c.figure.maxX() - 30, 1);
        const ScreenRect visible = ScreenCoordinates::screens().front().visibleFrame;
        EXPECT_GE(f.minY(), visible.minY() - 1);
        EXPECT_LE(f.maxY(), visible.maxY() + 1);
        ASSERT_TRUE(dismissAndSettle(panel, c.figure));
    }
}

TEST_F(IntakeWindowTest, aClickOutsideCancelsOnceAndOneOnTheFigureDoesNot) {
    const ScreenRect figure{900, 200, 280, 360};
    IntakeWindow panel;
    int cancels = 0;
    panel.model().onCancel = [&] { ++cancels; };
    // The figure claims clicks on itself; the right press further down shows that this exemption
    // covers the left button only.
    panel.ignoreClicks = [figure](ScreenPoint p) { return figure.contains(p); };
    // Presented twice: still one watch, so one click is one cancel.
    ASSERT_TRUE(presentAndSettle(panel, figure));
    ASSERT_TRUE(presentAndSettle(panel, figure));
    // The rule reads where the pointer is when a button event arrives, so each click is let through
    // before the pointer moves on; a second monitor sees the same events.
    GlobalClickMonitor observer;
    int releases = 0;
    observer.onButton = [&](GlobalClickMonitor::Button, bool pressed, ScreenPoint) {
        // Only releases count, so once the number rises both halves of the click have been
        // delivered.
        releases += pressed ? 0 : 1;
    };
    observer.start();
    auto click = [&](ScreenPoint p, int button = 1) {
        // Read before clicking, so the wait is for this click's release and not satisfied by an
        // earlier one.
        const int before = releases;
        return clickAt(p, button) && waitFor([&] { return releases > before; });
    };

    ASSERT_TRUE(click({figure.midX(), figure.midY()}));
    EXPECT_EQ(cancels, 0);
    // x 1380 is right of the figure, which ends at 1180, and the panel stands on the figure's
    // left, so this point is outside both.
    ASSERT_TRUE(click({1380, 60}));
    EXPECT_EQ(cancels, 1);

    // A click on the panel itself is no outside click; after a dismiss nothing is watched.
    QQuickItem* title = part(panel, "title");
    ASSERT_TRUE(title);
    // Our own windows' clicks never reach the monitors: the figure's click after it shows it was handled.
    ASSERT_TRUE(clickItem(title));
    ASSERT_TRUE(click({figure.midX(), figure.midY()}));
    EXPECT_EQ(cancels, 1);
    // A right press outside the panel cancels even where the figure claims the click.
    ASSERT_TRUE(click({figure.midX(), figure.midY()}, 3));
    EXPECT_EQ(cancels, 2);

    ASSERT_TRUE(dismissAndSettle(panel, figure));
    // With the panel gone, neither a left nor a right click there may raise the count above 2.
    ASSERT_TRUE(click({1380, 60}));
    ASSERT_TRUE(click({1380, 60}, 3));
    EXPECT_EQ(cancels, 2);
    // The window manager answers a right click on the desktop with its menu; close it again.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
}

TEST_F(IntakeWindowTest, escapeCancelsAndReturnCreatesOnlyWithPhotos) {
    const ScreenRect figure{900, 200, 280, 360};
    TempDir dir;
    IntakeWindow panel;
    int cancels = 0;
    std::vector<std::vector<std::string>> created;
    panel.model().onCancel = [&] { ++cancels; };
    panel.model().onCreate = [&](const std::vector<std::string>& p) { created.push_back(p); };
    ASSERT_TRUE(presentAndSettle(panel, figure));

    // Return goes first on purpose. Keys arrive in order, so once Escape has been counted Return
    // has been handled too, and the empty list below proves something.
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
    EXPECT_TRUE(created.empty()); // no photo yet: Return does nothing

    const std::string photo = samplePhoto(dir, "a.png", Qt::darkCyan);
    // Cancelling only ran the callback, which does not dismiss here, so the same panel is still up
    // with the keyboard and takes the second Return.
    panel.model().add({photo});
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return !created.empty(); }));
    EXPECT_EQ(created, std::vector<std::vector<std::string>>{{photo}});
    ASSERT_TRUE(dismissAndSettle(panel, figure));
}

TEST_F(IntakeWindowTest, presentingRightAfterADismissKeepsThePanel) {
    const ScreenRect figure{900, 200, 280, 360};
    IntakeWindow panel;
    ASSERT_TRUE(presentAndSettle(panel, figure));
    panel.dismiss(figure);
    // The shrink must still be running at this point; otherwise the next call would be an ordinary
    // opening and the interrupted case would go untested.
    ASSERT_TRUE(panel.animating());
    panel.present(figure);
    ASSERT_TRUE(waitFor([&] { return !panel.animating(); }));
    // Checked after the motion has ended, so a hide left over from the interrupted dismiss would
    // show up here.
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(panel.shown());
    const QSizeF size = panel.naturalSize();
    // The interrupted panel has to end at the same place and size as one opened normally, not at
    // some size from midway.
    EXPECT_EQ(panel.cardGeometry(), ScreenCoordinates::toQt(IntakeGeometry::place(
                                        figure, size.width(), size.height(), ScreenCoordinates::screens())));
    ASSERT_TRUE(dismissAndSettle(panel, figure));
}

TEST_F(IntakeWindowTest, filesDraggedOntoASlotFillItAndTheNext) {
    const ScreenRect figure{900, 200, 280, 360};
    TempDir dir;
    const std::string a = samplePhoto(dir, "a.png", Qt::darkCyan);
    const std::string b = samplePhoto(dir, "b.jpg", Qt::darkMagenta);
    const std::string notes = dir.write("notes.txt", std::string("no photo"));
    IntakeWindow panel;
    // Slot 0 is taken beforehand, so the drop on slot 1 has slots 1 and 2 left to fill.
    panel.model().setPhoto(0, samplePhoto(dir, "first.png", Qt::darkYellow));
    ASSERT_TRUE(presentAndSettle(panel, figure));

    QQuickItem* slot = part(panel, "slot1");
    ASSERT_TRUE(slot);
    // Three files are dropped but the text file takes no slot: a lands in slot 1 and b in slot 2,
    // although notes comes first in the list.
    ASSERT_TRUE(dragFiles({notes, a, b}, slot));
    EXPECT_EQ(panel.model().photos()[1], a);
    EXPECT_EQ(panel.model().photos()[2], b);
    ASSERT_TRUE(dismissAndSettle(panel, figure));
}

// The card done moving: slots popped in, the named parts faded in, the window fitted to the card.
bool atRest(IntakeWindow& panel, std::initializer_list<const char*> parts) {
    for (int i = 0; i < 3; ++i) {
        QQuickItem* slot = part(panel, ("slot" + std::to_string(i)).c_str());
        // The exact test on scale also rejects a slot that is momentarily larger than its final
        // size.
        if (!slot || slot->opacity() < 1.0 || slot->scale() != 1.0) return false;
    }
    for (const char* name : parts) {
        QQuickItem* item = part(panel, name);
        // A missing fade property reads as 0, so a part without one counts as not at rest and the
        // caller's wait runs out.
        if (!item || item->property("fade").toDouble() < 1.0) return false;
    }
    // The cast drops the fraction: a natural height of 412.6 matches a card 412 high. This keeps
    // the wait going while the card is still growing for new content.
    return !panel.animating() && panel.cardGeometry().height() == int(panel.naturalSize().height()) &&
           panel.geometry().contains(panel.cardGeometry());
}

void shoot(IntakeWindow& panel, const std::string& name) {
    // What the screen shows, composited, cut to the panel and a little around it.
    const QRect g = panel.cardGeometry().adjusted(-20, -20, 20, 20);
    const std::string out = screenshotDir() + "/" + name;
    // The crop is written as width, height, x, y: a 300 by 420 card at 600,180 becomes
    // 340x460+580+160 with its margin.
    QProcess import;
    import.start(QStringLiteral("import"),
                 {"-window", "root", "-crop",
                  QStringLiteral("%1x%2+%3+%4").arg(g.width()).arg(g.height()).arg(g.x()).arg(g.y()),
                  QString::fromStdString(out)});
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(import.waitForFinished(20000));
    // An image that cannot be loaded has width 0.
    EXPECT_TRUE(QImage(QString::fromStdString(out)).width() > 0);
}

TEST_F(IntakeWindowTest, screenshotsInLightAndDark) {
    const ScreenRect figure{900, 150, 300, 400};
    TempDir dir;
    for (const bool dark : {false, true}) {
        QPalette palette;
        if (dark) {
            palette.setColor(QPalette::Window, QColor(45, 45, 48));
            palette.setColor(QPalette::WindowText, Qt::white);
            palette.setColor(QPalette::Base, QColor(30, 30, 32));
            palette.setColor(QPalette::Text, Qt::white);
            palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
        }
        // Set before the panel is built, so it starts out in these colours.
        QGuiApplication::setPalette(palette);
        IntakeWindow panel;
        IntakeModel& m = panel.model();
        ASSERT_TRUE(presentAndSettle(panel, figure));
        // Keeps hover effects out of the pictures.
        ASSERT_TRUE(xdotool({"mousemove", "5", "5"}));
        ASSERT_TRUE(waitFor([&] { return atRest(panel, {}); }));
        shoot(panel, dark ? "intake-dark-empty.png" : "intake-light-empty.png");
        // The third file has a photo's name but holds plain text, so it cannot be decoded as an
        // image.
        m.add({samplePhoto(dir, "a.png", QColor(90, 140, 200)),
               samplePhoto(dir, "b.png", QColor(200, 120, 90)),
               dir.write("holiday.jpg", std::string("text"))});
        m.setCanUsePromo(true);
        m.setPrice("€9.99");
        m.setNotice("That photo didn’t work. Try one with your face clearly visible.");
        ASSERT_TRUE(waitFor([&] { return atRest(panel, {"notice", "promoRow"}); }));
        shoot(panel, dark ? "intake-dark.png" : "intake-light.png");
        m.setPromoOpen(true);
        m.setPromoError("That code isn’t valid.");
        // Opening the promo part can change the natural height, so the card has to settle again
        // before the next picture.
        ASSERT_TRUE(waitFor([&] { return atRest(panel, {"notice", "promoRow"}); }));
        EXPECT_TRUE(showing(part(panel, "promoError")));
        shoot(panel, dark ? "intake-dark-promo.png" : "intake-light-promo.png");
        ASSERT_TRUE(dismissAndSettle(panel, figure));
    }
}

// The card's plain fill beside the photo row, as the window draws it.
QColor cardFill(IntakeWindow& panel) {
    QQuickItem* row = part(panel, "photoRow");
    // A point 30 to the left of the row at half its height, turned into scene coordinates. They
    // are then used as pixel positions, which assumes a device pixel ratio of 1.
    const QPointF p = row->mapToScene(QPointF(-30, row->height() / 2));
    // Grabbed from the window itself and not from the screen, because a composited picture would
    // no longer carry the fill's own alpha.
    return panel.grabWindow().pixelColor(p.toPoint());
}

TEST_F(IntakeWindowTest, theCardIsOpaqueUnlessTheCompositorBlursBehindIt) {
    const ScreenRect figure{900, 200, 280, 360};
    {
        IntakeWindow panel;
        ASSERT_TRUE(presentAndSettle(panel, figure));
        EXPECT_EQ(cardFill(panel).alpha(), 255) << "picom blurs nothing here";
        EXPECT_TRUE(property32(panel.winId(), "_KDE_NET_WM_BLUR_BEHIND_REGION").empty());
        ASSERT_TRUE(dismissAndSettle(panel, figure));
    }
    // What KWin's blur effect announces on the root window while it runs.
    const std::uint32_t none = 0;
    xcb_change_property(xcb(), XCB_PROP_MODE_REPLACE, rootWindow(), atom("_KDE_NET_WM_BLUR_BEHIND_REGION"),
                        XCB_ATOM_CARDINAL, 32, 1, &none);
    // Requests are buffered on the client side; without the flush the next panel could be built
    // before the server has the property.
    xcb_flush(xcb());
    {
        IntakeWindow panel;
        ASSERT_TRUE(presentAndSettle(panel, figure));
        const int alpha = cardFill(panel).alpha();
        // Translucent, but at least 180 of 255, about 70 percent opaque.
        EXPECT_LT(alpha, 255);
        EXPECT_GE(alpha, 180);
        // Four values are one rectangle: x, y, width and height.
        EXPECT_EQ(property32(panel.winId(), "_KDE_NET_WM_BLUR_BEHIND_REGION").size(), 4u);
        ASSERT_TRUE(dismissAndSettle(panel, figure));
    }
    // The root window outlives this test, so the announcement has to be withdrawn or later panels
    // would turn translucent as well.
    xcb_delete_property(xcb(), rootWindow(), atom("_KDE_NET_WM_BLUR_BEHIND_REGION"));
    xcb_flush(xcb());
}

} // namespace
} // namespace nodlet
