// A figure on an X server with a window manager and no compositing manager, where a translucent window's
// clear pixels show black: the window is cut to the figure's outline, so the window below shows around
// it; a compositing manager that starts makes it translucent again, and one that stops cuts it again.
// The log says once that none runs.
// Runs in `scripts/x11-session.sh --no-compositor`; it starts and stops its own compositor.
#include "shell/DesktopPanel.hpp"

#include "desktop/ScreenCoordinates.hpp"
#include "gfx/OffscreenRenderer.hpp"
#include "platform/Log.hpp"
#include "scene/SampleNodlethead.hpp"
#include "shell/DesktopApp.hpp"
#include "shell/tests/x11/PanelSession.hpp"
#include "support/QtApp.hpp"
#include "support/RunningProcess.hpp"
#include "support/TempDir.hpp"

#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRasterWindow>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <xcb/shape.h>

using namespace nodlet;
using namespace nodlet::test;

namespace {

struct Host : NodletViewHost {
    void beginWindowDrag() override {}
    void dragWindow(ScreenVector) override {}
    void endWindowDrag(bool) override {}
    void openIntake(const std::vector<std::string>&) override {}
    MenuSpec contextMenu() override { return {}; }
    void resize(double) override {}
    void didSpin(float) override {}
    void tapped() override {}
    float restingGlow() const override { return 0; }
};

class ColourWindow : public QRasterWindow {
  public:
    ColourWindow(QColor colour, QRect geometry) : colour_(colour) {
        setGeometry(geometry);
        setFlags(Qt::Window | Qt::FramelessWindowHint);
    }

  protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), colour_); }

  private:
    QColor colour_;
};

std::shared_ptr<NodletRig> sampleRig() {
    auto root = SampleNodlethead::make();
    return std::make_shared<NodletRig>(*root);
}

/// How the screen shows the figure against what it should look like.
struct Look {
    int worstClear = 0; ///< the largest difference from the window below where the figure is clear
    int worstSolid = 0; ///< the largest difference from the figure where it is opaque
    int worstEdge = 0;  ///< the largest difference from the blended figure on its soft edge
    int solid = 0;      ///< opaque pixels of the figure
};

struct OutlinedFigure : ::testing::Test {
    static void SetUpTestSuite() { MainQueue::setShared(std::make_shared<EventLoopQueue>()); }

    std::shared_ptr<NodletStage> stage = NodletStage::make();
    std::shared_ptr<Host> host = std::make_shared<Host>();
    NodletView view{stage, 3u};
    CaptionModel caption;
    TempDir dir;
    std::unique_ptr<ColourWindow> below;
    std::unique_ptr<DesktopPanel> panel;

    void SetUp() override {
        stage->install(sampleRig(), 0.78);
        view.setHost(host);
    }
    void TearDown() override {
        panel.reset();
        below.reset();
        settle(50);
    }

    QImage screen() const {
        const std::string shot = dir.file("root.png");
        if (tool({"import", "-window", "root", shot}).exitCode != 0) return QImage();
        return QImage(QString::fromStdString(shot)).convertToFormat(QImage::Format_RGB32);
    }
    /// Whether the X server cuts the window to a shape of its own.
    bool shapedOnServer() const {
        auto* reply = xcb_shape_query_extents_reply(
            xcb(), xcb_shape_query_extents(xcb(), std::uint32_t(panel->winId())), nullptr);
        const bool shaped = reply && reply->bounding_shaped;
        std::free(reply);
        return shaped;
    }

    /// Compares the screen with the figure drawn offscreen (premultiplied) over the colour below.
    Look look(const Image& figure, QColor back) const {
        Look l;
        const QImage image = screen();
        if (image.isNull()) return {-1, -1, -1, 0};
        const QPoint origin = panel->mapToGlobal(QPoint(0, 0));
        for (int y = 0; y < panel->height(); ++y) {
            for (int x = 0; x < panel->width(); ++x) {
                const std::uint8_t* f =
                    figure.bytes().data() + (std::size_t(y) * std::size_t(panel->width()) + x) * 4;
                const double a = f[3] / 255.0;
                const QRgb got = image.pixel(origin.x() + x, origin.y() + y);
                const auto difference = [&](double keep) {
                    return std::max({std::abs(qRed(got) - int(std::lround(f[0] + back.red() * keep))),
                                     std::abs(qGreen(got) - int(std::lround(f[1] + back.green() * keep))),
                                     std::abs(qBlue(got) - int(std::lround(f[2] + back.blue() * keep)))});
                };
                if (f[3] == 0) {
                    l.worstClear = std::max(l.worstClear, difference(1));
                } else if (f[3] == 255) {
                    l.worstSolid = std::max(l.worstSolid, difference(0));
                    ++l.solid;
                } else {
                    l.worstEdge = std::max(l.worstEdge, difference(1 - a));
                }
            }
        }
        return l;
    }
};

TEST_F(OutlinedFigure, CutToItsOutlineWithoutACompositorAndTranslucentWithOne) {
    ASSERT_FALSE(WindowSystem::shared().capabilities().compositing)
        << "run in scripts/x11-session.sh --no-compositor";
    std::vector<std::string> logged;
    Log::setSink([&](Log::Level, const std::string& line) { logged.push_back(line); });
    const auto notice = DesktopApp::noticeMissingCompositor(WindowSystem::shared());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("no compositing manager"), std::string::npos) << logged[0];
    const QColor light(236, 232, 222);
    below = std::make_unique<ColourWindow>(light, QRect(150, 100, 500, 560));
    below->show();
    ASSERT_TRUE(waitFor([&] { return below->isExposed(); }));
    const int height = 360, width = int(std::lround(height * 0.78));
    panel = std::make_unique<DesktopPanel>(ScreenCoordinates::fromQt(QRectF(260, 150, width, height)), view,
                                           caption);
    panel->setLevel(WindowLevel::floating);
    panel->orderFront();
    ASSERT_TRUE(waitFor([&] { return panel->isExposed() && !panel->outline().empty() && shapedOnServer(); }));
    EXPECT_TRUE(panel->outlined());
    EXPECT_GT(panel->outline().size(), 10u) << "the outline follows the figure, not its box";

    // What the figure should look like: its own stage drawn offscreen, while the window draws nothing
    // (the loop waits). The offscreen context is EGL's, which may not be current on a thread that has
    // the windows' GLX one.
    const auto reference = [&] {
        return std::async(std::launch::async,
                          [&] {
                              if (!OffscreenRenderer::available()) return Image();
                              OffscreenRenderer offscreen;
                              offscreen.scene = stage->scene();
                              offscreen.pointOfView = stage->cameraNode();
                              return offscreen.snapshot(0.0, width, height, 4);
                          })
            .get();
    };
    Image figure = reference();
    ASSERT_EQ(figure.width(), width) << "no offscreen renderer";
    const auto keep = [&](const char* name) {
        if (const char* folder = std::getenv("NODLET_KEEP_SHOTS"))
            QImage(QString::fromStdString(dir.file("root.png")))
                .copy(150, 100, 500, 560)
                .save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    };

    // Cut: around the figure the window below shows unchanged (no black box), the figure itself shows
    // its own colours. Its soft edge is cut hard, so it is not compared.
    Look l;
    // The screen shows the cut figure: the window below unchanged around it, the figure's own colours.
    const auto cutLooksRight = [&] {
        l = look(figure, light);
        return l.solid > 0 && l.worstClear <= 2 && l.worstSolid <= 8;
    };
    ASSERT_TRUE(waitFor(cutLooksRight, 15000)) << "clear " << l.worstClear << ", solid " << l.worstSolid;
    EXPECT_GT(l.solid, width * height / 10);
    keep("outlined");

    // A hop moves the head for a while: the outline follows a few times a second, not every frame, and
    // once the figure rests it fits the last picture again.
    const std::uint64_t framesBefore = panel->framesDrawn(), outlinesBefore = panel->outlinesSent();
    QElapsedTimer hopping;
    hopping.start();
    view.hop();
    ASSERT_TRUE(waitFor([&] { return !panel->wantsFrame(); }, 15000));
    figure = reference(); // where the hop left it
    const double seconds = hopping.elapsed() / 1000.0;
    const std::uint64_t frames = panel->framesDrawn() - framesBefore;
    const std::uint64_t outlines = panel->outlinesSent() - outlinesBefore;
    EXPECT_GE(outlines, 2u) << "the outline followed the moving head";
    EXPECT_LE(double(outlines), seconds * 10 + 2) << frames << " frames in " << seconds << " s";
    EXPECT_LT(outlines, frames);
    ASSERT_TRUE(waitFor(cutLooksRight, 15000))
        << "after the hop: clear " << l.worstClear << ", solid " << l.worstSolid;

    // A compositing manager starts: the window is whole again, blended with soft edges.
    std::optional<RunningProcess> compositor;
    compositor.emplace(
        std::vector<std::string>{"/usr/bin/picom", "--config", "/dev/null", "--backend", "xrender",
                                 "--no-fading-openclose", "--no-fading-destroyed-argb"},
        std::map<std::string, std::string>{{"DISPLAY", std::getenv("DISPLAY")}}, dir.file("picom.log"));
    ASSERT_TRUE(waitFor([&] { return !panel->outlined() && !shapedOnServer(); }, 15000))
        << compositor->output();
    ASSERT_TRUE(waitFor(
        [&] {
            l = look(figure, light);
            return l.solid > 0 && l.worstClear <= 2 && l.worstSolid <= 8 && l.worstEdge <= 8;
        },
        15000))
        << "clear " << l.worstClear << ", solid " << l.worstSolid << ", edge " << l.worstEdge;
    keep("translucent");

    // It stops: cut again, with no black box.
    ASSERT_TRUE(compositor->stop(SIGTERM).has_value());
    compositor.reset();
    ASSERT_TRUE(waitFor([&] { return panel->outlined() && shapedOnServer(); }, 15000));
    ASSERT_TRUE(waitFor(cutLooksRight, 15000)) << "clear " << l.worstClear << ", solid " << l.worstSolid;
    keep("outlined-again");
    EXPECT_EQ(logged.size(), 1u) << "said once, not again when the compositor goes";
    Log::setSink({});
}

} // namespace
