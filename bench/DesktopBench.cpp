// Figures on the desktop, in a real X session (run it through scripts/x11-session.sh):
//   1. three figures at rest for 10 s: frames drawn (none expected) and the process's CPU time, against
//      a goal of under 0.5 % of one core;
//   2. one playing sample figure 360 points high with the edge glow on: the time of one frame, drawing
//      and swapping, against a goal of 8 ms;
//   3. three playing figures with the glow together for 5 s: frames a second for each, against 60.
// Set NODLET_BENCH_SHOT to a PNG path to keep a screenshot of the three playing figures.
#include "desktop/ScreenCoordinates.hpp"
#include "platform/MainQueue.hpp"
#include "scene/SampleNodlethead.hpp"
#include "shell/DesktopPanel.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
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
        stage->install(std::make_shared<NodletRig>(*root), 0.78);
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

/// Mean and 95th percentile of `n` frames of one panel drawn back to back, milliseconds.
std::pair<double, double> timeFrames(DesktopPanel& panel, int n) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        t.start();
        panel.drawFrame(FramePump::shared().now());
        times.push_back(double(t.nsecsElapsed()) / 1e6);
        QCoreApplication::processEvents();
    }
    std::sort(times.begin(), times.end());
    double mean = 0;
    for (double t : times)
        mean += t;
    return {mean / double(times.size()), times[times.size() * 95 / 100]};
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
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
    const auto [plainMean, plainP95] = timeFrames(*one.panel, 120);
    std::printf("one playing figure without glow (%ld triangles): draw and swap %.2f ms mean, %.2f ms p95\n",
                one.panel->lastFrameStats().trianglesDrawn, plainMean, plainP95);
    one.play();
    run(500); // the glow technique is attached on the main queue, and its programs compile
    const auto [mean, p95] = timeFrames(*one.panel, 300);
    std::printf(
        "one playing figure with the edge glow (%s, %ld triangles): draw and swap %.2f ms mean, %.2f ms "
        "p95 (%s)\n",
        one.stage->glowTechnique() ? "glow attached" : "NO glow technique",
        one.panel->lastFrameStats().trianglesDrawn, mean, p95, verdict(mean <= 8.0));

    // 3. Three playing figures on the pump.
    for (auto& f : figures)
        f->play();
    figures[1]->caption->show(QStringLiteral("Sculpting in 3D\u2026 40%"), true);
    run(1000);
    std::vector<std::uint64_t> before;
    for (auto& f : figures)
        before.push_back(f->panel->framesDrawn());
    wall.restart();
    run(5000);
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    double worst = 1e9;
    std::printf("three playing figures, %.1f s:", seconds);
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const double fps = double(figures[i]->panel->framesDrawn() - before[i]) / seconds;
        worst = std::min(worst, fps);
        std::printf(" %.1f", fps);
    }
    std::printf(" frames a second (%s)\n", verdict(worst >= 59.0));
    if (const char* shot = std::getenv("NODLET_BENCH_SHOT"))
        QProcess::execute(QStringLiteral("import"),
                          {QStringLiteral("-window"), QStringLiteral("root"), QString(shot)});

    figures.clear();
    return 0;
}
