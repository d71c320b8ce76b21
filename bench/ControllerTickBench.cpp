// The shared 30 Hz tick of ten figures while nothing moves: the processor time the whole process spends
// in a real Qt event loop over a stretch of wall time, as a share of one core. The goal is under 1 %:
// one pointer query a round and no frames. The figure windows are stand-ins that do nothing, so only
// the controllers' own work is measured.
//   controller_tick_bench [--seconds N] [--figures N]
#include "shell/NodletController.hpp"
#include "shell/QtDesktopEnvironment.hpp"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

using namespace nodlet;

namespace {

class QueuedOnQt final : public MainQueue {
  public:
    void post(std::function<void()> work) override {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    }
    void postAfter(double seconds, std::function<void()> work) override {
        if (!(seconds > 0)) return post(std::move(work));
        QMetaObject::invokeMethod(
            qApp, [seconds, work = std::move(work)] { QTimer::singleShot(int(seconds * 1000), qApp, work); },
            Qt::QueuedConnection);
    }
};

class StillWindow final : public FigureWindow {
  public:
    void setFrame(const ScreenRect&) override {}
    void setLevel(WindowLevel) override {}
    void setClickThrough(bool c) override { clickThrough_ = c; }
    bool clickThrough() const override { return clickThrough_; }
    void orderFront() override {}
    void orderOut() override {}

  private:
    bool clickThrough_ = false;
};

class ClosedIntake final : public IntakePanel {
  public:
    IntakeModel& model() override { return model_; }
    void present(const ScreenRect&, bool) override {}
    void dismiss(const ScreenRect&) override {}

  private:
    IntakeModel model_;
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int figures = 10;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        if (!std::strcmp(argv[i], "--figures")) figures = std::atoi(argv[i + 1]);
    }
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    MainQueue::setShared(std::make_shared<QueuedOnQt>());

    auto environment = std::make_shared<QtDesktopEnvironment>();
    std::vector<std::shared_ptr<NodletController>> controllers;
    for (int i = 0; i < figures; ++i) {
        NodletRecord record;
        record.x = 40.0 + 150 * i;
        record.y = 40;
        NodletController::Parts parts;
        parts.environment = environment;
        parts.makeWindow = [](const ScreenRect&, NodletView&, CaptionModel&) {
            return std::make_unique<StillWindow>();
        };
        parts.makeIntake = [] { return std::make_unique<ClosedIntake>(); };
        auto c = NodletController::make(record, parts);
        c->ephemeral = true;
        c->show();
        c->load(std::nullopt, false);
        controllers.push_back(c);
    }

    // Let the loads land and the landing kicks die down (the stand-in windows draw nothing, so the
    // heads only move when the stage is stepped, which nothing does here).
    QTimer::singleShot(2000, [&] {
        const double startCpu = cpuSeconds();
        const auto startWall = std::chrono::steady_clock::now();
        QTimer::singleShot(int(seconds * 1000), [&, startCpu, startWall] {
            const double cpu = cpuSeconds() - startCpu;
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - startWall).count();
            std::printf("%d figures, %.1f s: %.3f s of processor time, %.3f %% of one core (goal < 1 %%)\n",
                        figures, wall, cpu, 100 * cpu / wall);
            app.quit();
        });
    });
    app.exec();
    for (auto& c : controllers)
        c->close();
    return 0;
}
