// The intake panel, the photo dialog and the keyboard on a real X server with a window manager: the
// dialog stands above the panel while open and gives the keyboard back to it once closed, whether a
// photo was picked or not; a panel that opens by itself leaves the keyboard where it is until clicked.
#include "IntakeX11.hpp"

#include "support/QtApp.hpp"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QRasterWindow>
#include <QTimer>

namespace nodlet {
namespace {

using namespace test;

const ScreenRect figure{900, 200, 280, 360};

/// The file dialog once it is up and the window manager stacks it; null when none shows in time.
QFileDialog* shownDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible() && d->windowHandle() &&
                                                     d->windowHandle()->isExposed() &&
                                                     stackingIndex(d->winId()) >= 0)
            return d;
    return nullptr;
}

class IntakeFocusTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void TearDown() override {
        if (panel.isVisible()) dismissAndSettle(panel, figure);
        xdotool({"mousemove", "5", "5"});
    }
    TempDir dir;
    IntakeWindow panel;
};

TEST_F(IntakeFocusTest, thePhotoDialogStandsAboveThePanelAndGivesTheKeyboardBack) {
    IntakeModel& m = panel.model();
    int creates = 0, cancels = 0;
    m.onCreate = [&](const std::vector<std::string>&) { ++creates; };
    m.onCancel = [&] { ++cancels; };
    const std::string photo = samplePhoto(dir, "face.png", Qt::darkCyan);
    ASSERT_TRUE(presentAndSettle(panel, figure));

    struct Seen {
        int dialog = -1, panel = -1;
        bool transient = false;
    };
    // The dialog runs its own event loop inside the click; what it shows is read from a timer there.
    auto whileOpen = [&](Seen& seen, const QString& keys) {
        auto* timer = new QTimer(&panel);
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [&seen, keys, timer, this] {
            QFileDialog* d = shownDialog();
            if (!d) return;
            timer->stop();
            timer->deleteLater();
            seen.dialog = stackingIndex(d->winId());
            seen.panel = stackingIndex(panel.winId());
            seen.transient = d->windowHandle()->transientParent() == &panel;
            QDir().mkpath(QStringLiteral(NODLET_BINARY_DIR "/tests/screenshots"));
            QProcess::execute(QStringLiteral("import"),
                              {"-window", "root",
                               QStringLiteral(NODLET_BINARY_DIR "/tests/screenshots/intake-dialog.png")});
            if (keys.isEmpty()) {
                xdotool({"key", "Escape"});
            } else {
                xdotool({"type", "--delay", "10", keys});
                xdotool({"key", "Return"});
            }
        });
        timer->start();
    };

    Seen picked;
    whileOpen(picked, QString::fromStdString(photo));
    ASSERT_TRUE(clickItem(part(panel, "slot0")));
    ASSERT_TRUE(waitFor([&] { return m.photos()[0] == photo; }, 30));
    EXPECT_TRUE(picked.transient);
    EXPECT_GE(picked.panel, 0);
    EXPECT_GT(picked.dialog, picked.panel) << "the dialog is above the panel";
    ASSERT_TRUE(waitFor([&] { return panel.isActive() && activeWindow() == panel.winId(); }));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitFor([&] { return creates == 1; }));

    Seen cancelled;
    whileOpen(cancelled, {});
    ASSERT_TRUE(clickItem(part(panel, "slot1")));
    ASSERT_TRUE(waitFor([&] { return cancelled.dialog >= 0 && !shownDialog(); }, 30));
    EXPECT_GT(cancelled.dialog, cancelled.panel);
    ASSERT_TRUE(waitFor([&] { return panel.isActive() && activeWindow() == panel.winId(); }));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
    EXPECT_EQ(m.photos()[1], std::nullopt);
}

/// A window that takes the keyboard and keeps what is typed into it.
class TypingWindow : public QRasterWindow {
  public:
    TypingWindow() { setGeometry(100, 100, 300, 200); }
    QString typed;

  protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), Qt::darkGray); }
    void keyPressEvent(QKeyEvent* e) override { typed += e->text(); }
};

TEST_F(IntakeFocusTest, aPanelOpenedUnaskedLeavesTheKeyboardUntilClicked) {
    TypingWindow other;
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitFor([&] { return other.isActive(); }));
    panel.present(figure, false);
    ASSERT_TRUE(waitFor([&] { return !panel.animating() && panel.isExposed(); }));
    ASSERT_TRUE(xdotool({"type", "--delay", "20", "still here"}));
    ASSERT_TRUE(waitFor([&] { return other.typed == "still here"; }));
    EXPECT_TRUE(other.isActive());
    EXPECT_FALSE(panel.isActive());

    ASSERT_TRUE(clickItem(part(panel, "title")));
    ASSERT_TRUE(waitFor([&] { return panel.isActive() && activeWindow() == panel.winId(); }));
    int cancels = 0;
    panel.model().onCancel = [&] { ++cancels; };
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitFor([&] { return cancels == 1; }));
    EXPECT_EQ(other.typed, "still here");
}

} // namespace
} // namespace nodlet
