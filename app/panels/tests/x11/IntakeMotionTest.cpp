// The panel's grow-in and shrink as the screen shows them, frame by frame: read back from the root
// window (what the compositor put on the screen) by a thread of its own while the panel animates. Every
// frame must show a whole card, rounded at all four corners, in the card's proportions: no part of a
// card, no square crop, no stray frame along its edges. The frames are kept under tests/screenshots.
#include "IntakeX11.hpp"

#include "desktop/WindowSystem.hpp"
#include "panels/IntakeGeometry.hpp"
#include "support/QtApp.hpp"

#include <QDir>
#include <atomic>
#include <mutex>
#include <thread>

namespace nodlet {
namespace {

using namespace test;

/// Reads a rectangle of the screen over and over on its own X connection until stopped.
class ScreenRecorder {
  public:
    explicit ScreenRecorder(QRect area) : area_(area) {
        connection_ = xcb_connect(nullptr, nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~ScreenRecorder() {
        stop();
        xcb_disconnect(connection_);
    }
    QImage grab() {
        auto* reply = xcb_get_image_reply(connection_,
                                          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                                                        std::int16_t(area_.x()), std::int16_t(area_.y()),
                                                        std::uint16_t(area_.width()),
                                                        std::uint16_t(area_.height()), ~0u),
                                          nullptr);
        if (!reply) return {};
        const QImage image(xcb_get_image_data(reply), area_.width(), area_.height(), area_.width() * 4,
                           QImage::Format_RGB32);
        QImage copy = image.copy();
        std::free(reply);
        return copy;
    }
    void start() {
        running_ = true;
        thread_ = std::thread([this] {
            while (running_) {
                QImage frame = grab();
                std::lock_guard lock(mutex_);
                frames_.push_back(std::move(frame));
            }
        });
    }
    std::vector<QImage> stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return std::move(frames_);
    }

  private:
    QRect area_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<QImage> frames_;
};

bool differs(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 60;
}

/// What is wrong with one frame against the screen without the panel; empty when it is clean.
std::string fault(const QImage& frame, const QImage& background, double aspect) {
    QRect box;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x)
            if (differs(frame.pixel(x, y), background.pixel(x, y))) box |= QRect(x, y, 1, 1);
    if (box.width() < 24 || box.height() < 24) return {}; // nothing, or too small to judge
    for (const QPoint corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
        const QPoint inside(corner.x() + (corner.x() == box.left() ? 1 : -1),
                            corner.y() + (corner.y() == box.top() ? 1 : -1));
        if (differs(frame.pixel(inside), background.pixel(inside)))
            return "a square corner at " + std::to_string(inside.x()) + "," + std::to_string(inside.y());
    }
    const double seen = double(box.width()) / box.height();
    if (std::abs(seen / aspect - 1) > 0.12)
        return "proportions " + std::to_string(box.width()) + "x" + std::to_string(box.height());
    return {};
}

/// A few more frames of the panel's, so that the screen has caught up with its last one.
void settleFrames(IntakeWindow& panel) {
    int frames = 0;
    auto c = QObject::connect(&panel, &QQuickWindow::frameSwapped, [&] { ++frames; });
    waitFor(
        [&] {
            panel.update();
            return frames >= 3 || !panel.isVisible();
        },
        2);
    QObject::disconnect(c);
    QDeadlineTimer pause(100); // the compositor's own frame after ours
    while (!pause.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class IntakeMotionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }
    void TearDown() override { xdotool({"mousemove", "5", "5"}); }
};

TEST_F(IntakeMotionTest, everyFrameOfTheGrowInAndTheShrinkShowsAWholeCard) {
    // Without a compositor the card is a shaped window whose shape and pixels reach the screen apart.
    if (!WindowSystem::shared().capabilities().compositing) GTEST_SKIP() << "no compositing manager";
    const QString dir = QStringLiteral(NODLET_BINARY_DIR "/tests/screenshots/motion");
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    struct Case {
        const char* name;
        ScreenRect figure;
    };
    const std::vector<Case> table{{"left", {900, 200, 280, 360}}, {"right", {40, 200, 280, 360}}};
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        IntakeWindow panel;
        const QSizeF size = panel.naturalSize();
        const QRect place = ScreenCoordinates::toQt(
            IntakeGeometry::place(c.figure, size.width(), size.height(), ScreenCoordinates::screens()));
        const QRect figure = ScreenCoordinates::toQt(c.figure);
        const QRect area = place.united(figure).adjusted(-20, -20, 20, 20) & QRect(0, 0, 1440, 900);
        // The card's own proportions, its shadow margin left out (the shadow is too faint to count).
        const double aspect = (size.width() - 36) / (size.height() - 36);
        ScreenRecorder recorder(area);
        const QImage background = recorder.grab();

        recorder.start();
        panel.present(c.figure);
        ASSERT_TRUE(waitFor([&] { return !panel.animating() && panel.isExposed(); }));
        settleFrames(panel);
        std::vector<QImage> growing = recorder.stop();
        recorder.start();
        panel.dismiss(c.figure);
        ASSERT_TRUE(waitFor([&] { return !panel.isVisible(); }));
        settleFrames(panel);
        std::vector<QImage> shrinking = recorder.stop();

        EXPECT_GE(growing.size(), 8u);
        EXPECT_GE(shrinking.size(), 6u);
        int n = 0;
        for (const auto* frames : {&growing, &shrinking}) {
            const QImage* last = nullptr;
            for (const QImage& frame : *frames) {
                if (last && frame == *last) continue; // the screen had not changed yet
                last = &frame;
                const std::string name = std::string(c.name) + "-" + std::to_string(n++) + ".png";
                frame.save(dir + "/" + QString::fromStdString(name));
                const std::string f = fault(frame, background, aspect);
                EXPECT_TRUE(f.empty()) << name << ": " << f;
            }
        }
    }
}

} // namespace
} // namespace nodlet
