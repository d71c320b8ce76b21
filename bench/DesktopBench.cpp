// Figures on the desktop, in a real X session (run it through scripts/x11-session.sh):
//   1. three figures at rest for 10 s: frames drawn (none expected) and the process's CPU time, against
//      a goal of under 0.5 % of one core;
//   2. one playing sample figure 360 points high with the edge glow on: the time of one frame, drawing
//      and swapping, against a goal of 8 ms;
//   3. three playing figures with the glow together for 5 s: frames a second for each, against 60.
// Frame times are wall time and the process's CPU time (llvmpipe draws on several threads), and the
// machine's load is printed beside them. Set NODLET_BENCH_SHOT to a PNG path to keep a screenshot of
// the three playing figures, and NODLET_BENCH_POSE_SHOT to keep one of a fourth figure driven on a
// fixed clock (thinking, glowing, 2.5 s in 1/60 s steps), whose pose and glow are the same from one
// build to the next, to compare them.
#include "desktop/ScreenCoordinates.hpp"
#include "platform/MainQueue.hpp"
#include "scene/SampleNodlethead.hpp"
#include "shell/DesktopApp.hpp"
#include "shell/DesktopPanel.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPalette>
#include <QProcess>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using namespace nodlet;

namespace {

class EventLoopQueue : public MainQueue {
  public:
    void post(std::function<void()> work) override { QTimer::singleShot(0, qApp, std::move(work)); }
    void postAfter(double seconds, std::function<void()> work) override {
        QTimer::singleShot(int(std::max(0.0, seconds) * 1000.0 + 0.5), qApp, std::move(work));
    }
};

struct Figure {
    std::shared_ptr<NodletStage> stage = NodletStage::make();
    std::unique_ptr<NodletView> view;
    std::unique_ptr<CaptionModel> caption = std::make_unique<CaptionModel>();
    std::unique_ptr<DesktopPanel> panel;

    Figure(int x, int y) {
        auto root = SampleNodlethead::make();
        auto rig = std::make_shared<NodletRig>(*root);
        rig->buildDetailLevels(); // as the desktop's figures get them
        stage->install(rig, 0.78);
        view = std::make_unique<NodletView>(stage, 1u);
        panel = std::make_unique<DesktopPanel>(ScreenCoordinates::fromQt(QRectF(x, y, 281, 360)), *view,
                                               *caption);
        panel->setLevel(WindowLevel::floating);
        panel->orderFront();
    }
    ~Figure() { panel.reset(); }
    void play() {
        stage->setThinking(true);
        stage->setGlowTarget(1.0f);
        view->ensurePlaying();
    }
};

/// Runs the event loop for `ms`, sleeping whenever nothing is due.
void run(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct FrameTimes {
    double mean = 0, p95 = 0; ///< wall milliseconds a frame drawn
    double cpu = 0;           ///< CPU milliseconds of the whole process a frame drawn
};

/// `n` frames of one panel drawn back to back, each forced (whatever the panel would skip), timed.
FrameTimes timeFrames(DesktopPanel& panel, int n) {
    std::vector<double> times;
    const double cpu0 = cpuSeconds();
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        panel.drawFrame(FramePump::shared().now(), true);
        times.push_back(double(t.nsecsElapsed()) / 1e6);
        QCoreApplication::processEvents();
    }
    const double cpu = (cpuSeconds() - cpu0) * 1000.0 / double(n);
    std::sort(times.begin(), times.end());
    double mean = 0;
    for (double t : times)
        mean += t;
    return {mean / double(times.size()), times[times.size() * 95 / 100], cpu};
}

std::string load() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    char text[64] = {};
    if (f) {
        if (!std::fgets(text, sizeof text, f)) text[0] = 0;
        std::fclose(f);
    }
    std::string s(text);
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

const char* verdict(bool met) {
    return met ? "goal met" : "goal MISSED";
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "DesktopBench needs an X session: scripts/x11-session.sh %s\n", argv[0]);
        return 2;
    }
    DesktopApp::limitSoftwareRasterThreads(); // as the application does
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    MainQueue::setShared(std::make_shared<EventLoopQueue>());

    std::vector<std::unique_ptr<Figure>> figures;
    for (int i = 0; i < 3; ++i)
        figures.push_back(std::make_unique<Figure>(120 + i * 320, 200));
    run(1500); // shown, exposed, drawn once each

    // 1. At rest.
    auto frames = [&] {
        std::uint64_t n = 0;
        for (auto& f : figures)
            n += f->panel->framesDrawn();
        return n;
    };
    const std::uint64_t restFrames = frames();
    const double restCpu = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    run(10000);
    const double restShare = (cpuSeconds() - restCpu) / (double(wall.nsecsElapsed()) / 1e9) * 100.0;
    const std::uint64_t drawnAtRest = frames() - restFrames;
    std::printf("three figures at rest, 10 s: %llu frames drawn, %.3f %% of one core (%s)\n",
                static_cast<unsigned long long>(drawnAtRest), restShare,
                verdict(drawnAtRest == 0 && restShare < 0.5));

    // 2. One playing figure with the edge glow: frames drawn back to back, each timed.
    Figure& one = *figures[0];
    one.stage->setThinking(true);
    one.view->ensurePlaying();
    std::printf("load average %s\n", load().c_str());
    const FrameTimes plain = timeFrames(*one.panel, 120);
    std::printf("one playing figure without glow (%ld triangles): draw and swap %.2f ms mean, %.2f ms p95, "
                "%.2f ms CPU\n",
                one.panel->lastFrameStats().trianglesDrawn, plain.mean, plain.p95, plain.cpu);
    one.play();
    run(500); // the glow technique is attached on the main queue, and its programs compile
    const FrameTimes glowing = timeFrames(*one.panel, 300);
    std::printf(
        "one playing figure with the edge glow (%s, %ld triangles): draw and swap %.2f ms mean, %.2f ms "
        "p95, %.2f ms CPU (%s)\n",
        one.stage->glowTechnique() ? "glow attached" : "NO glow technique",
        one.panel->lastFrameStats().trianglesDrawn, glowing.mean, glowing.p95, glowing.cpu,
        verdict(glowing.mean <= 8.0));

    // 3. Three playing figures on the pump.
    for (auto& f : figures)
        f->play();
    figures[1]->caption->show(QStringLiteral("Sculpting in 3D\u2026 40%"), true);
    run(1000);
    std::vector<std::uint64_t> before;
    for (auto& f : figures)
        before.push_back(f->panel->framesDrawn());
    wall.restart();
    const double playCpu = cpuSeconds();
    run(5000);
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    const double playCores = (cpuSeconds() - playCpu) / seconds;
    double worst = 1e9;
    std::printf("three playing figures, %.1f s:", seconds);
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const double fps = double(figures[i]->panel->framesDrawn() - before[i]) / seconds;
        worst = std::min(worst, fps);
        std::printf(" %.1f", fps);
    }
    std::printf(" frames a second, %.2f cores (%s)\n", playCores, verdict(worst >= 59.0));
    std::printf("load average %s\n", load().c_str());
    if (const char* shot = std::getenv("NODLET_BENCH_SHOT"))
        QProcess::execute(QStringLiteral("import"),
                          {QStringLiteral("-window"), QStringLiteral("root"), QString(shot)});

    if (const char* shot = std::getenv("NODLET_BENCH_POSE_SHOT")) {
        for (auto& f : figures)
            f->panel->orderOut();
        // A grey backdrop under the figure, so that the picture does not depend on the root window's.
        QWidget backdrop(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
        backdrop.setAutoFillBackground(true);
        backdrop.setPalette(QPalette(QColor(128, 128, 128)));
        backdrop.setGeometry(0, 0, 700, 700);
        backdrop.show();
        Figure fixed(120, 200);
        run(1500);
        fixed.stage->setThinking(true);
        fixed.stage->setGlowTarget(1.0f);
        fixed.view->ensurePlaying();
        fixed.stage->attachGlow();
        // Only these frames, at these times: no event is handled until the picture is taken, so the
        // pump draws nothing in between.
        for (int i = 0; i <= 150; ++i)
            fixed.panel->drawFrame(100.0 + double(i) / 60.0, true);
        const auto take = [](const QString& file) {
            QProcess::execute(
                QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("sleep 0.5; import -window root -crop 281x360+120+200 +repage '%1'")
                     .arg(file)});
        };
        take(QString::fromLocal8Bit(shot));
        // The same figure without the glow, swaying as it does while a figure is made, drawn as the
        // pump draws it (frames that would look the same skipped, only the head's region redrawn where
        // nothing else moved); then the same moment drawn whole, to compare with it.
        if (const char* region = std::getenv("NODLET_BENCH_REGION_SHOT")) {
            fixed.stage->setGlowTarget(0.0f);
            double t = 103.0;
            for (int i = 0; i < 300; ++i, t = 103.0 + double(i) / 60.0)
                fixed.panel->drawFrame(t, false);
            // The glow has eased out: its technique is taken off on the main queue.
            QCoreApplication::processEvents();
            const std::uint64_t before = fixed.panel->framesDrawn();
            long regions = 0, pixels = 0;
            for (int i = 0; i < 150; ++i, t += 1.0 / 60.0) {
                const std::uint64_t n = fixed.panel->framesDrawn();
                fixed.panel->drawFrame(t, false);
                if (fixed.panel->framesDrawn() > n && fixed.panel->lastFrameStats().regionPixels > 0) {
                    ++regions;
                    pixels += fixed.panel->lastFrameStats().regionPixels;
                }
            }
            std::printf("swaying without glow: %llu of 150 frames drawn, %ld of them only the head's region "
                        "(%.0f %% of the window on average)\n",
                        static_cast<unsigned long long>(fixed.panel->framesDrawn() - before), regions,
                        regions ? 100.0 * double(pixels) / double(regions) / (281.0 * 360.0) : 0.0);
            take(QString::fromLocal8Bit(region) + QStringLiteral("-pump.png"));
            fixed.panel->drawFrame(t - 1.0 / 60.0, true);
            take(QString::fromLocal8Bit(region) + QStringLiteral("-whole.png"));
        }
    }

    figures.clear();
    return 0;
}
