// The demo of the real program on a real X server: `nodlet --demo <model>` shows one figure that plays a
// whole generation with its stages as captions and ends with the model revealed and greeted, with no
// service, no key and no network. The screen is read while the stages play and after the reveal (set
// NODLET_KEEP_DEMO_SHOTS to a folder to keep the screenshots).
#include "shell/tests/x11/PanelSession.hpp"
#include "support/Process.hpp"
#include "support/QtApp.hpp"
#include "support/RunningProcess.hpp"
#include "support/TempDir.hpp"

#include <QDir>
#include <QImage>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

using namespace nodlet;
using namespace nodlet::test;

namespace {

/// The window's rectangle on the root, in pixels.
std::optional<QRect> geometry(const std::string& window) {
    const auto r = tool({"xdotool", "getwindowgeometry", "--shell", window});
    if (r.exitCode != 0) return std::nullopt;
    std::istringstream lines(r.out);
    std::map<std::string, int> values;
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

/// The caption's band at the bottom of the figure's window, in window pixels.
constexpr int captionBand = 36;

/// The width of the caption bubble (its light fill against the desktop), 0 when none shows.
int bubbleWidth(const QImage& window) {
    int widest = 0;
    for (int y = window.height() - captionBand; y < window.height(); ++y) {
        int run = 0;
        for (int x = 0; x < window.width(); ++x) {
            run = qGray(window.pixel(x, y)) > 200 ? run + 1 : 0;
            widest = std::max(widest, run);
        }
    }
    return widest;
}

/// Whether a figure is drawn above the caption band: some of it differs from the desktop's colour.
bool drawn(const QImage& window) {
    const QRgb desktop = window.pixel(0, 0);
    int differing = 0, n = 0;
    for (int y = 0; y < window.height() - captionBand; y += 2)
        for (int x = 0; x < window.width(); x += 2, ++n)
            differing += std::abs(qGray(window.pixel(x, y)) - qGray(desktop)) > 30;
    return differing > n / 50;
}

/// Mean difference of the figure above the caption band, 0 to 255.
double figureDifference(const QImage& a, const QImage& b) {
    double sum = 0;
    int n = 0;
    for (int y = 0; y < a.height() - captionBand; y += 2)
        for (int x = 0; x < a.width(); x += 2, ++n) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                    std::abs(qBlue(p) - qBlue(q))) /
                   3.0;
        }
    return n ? sum / n : 0;
}

} // namespace

TEST(DemoRun, PlaysTheStagesAsCaptionsAndRevealsTheModelWithItsGreeting) {
    TempDir home;
    std::filesystem::create_directories(home.file("runtime"));
    std::filesystem::permissions(home.file("runtime"), std::filesystem::perms::owner_all);
    std::map<std::string, std::string> environment = {
        {"HOME", home.path()},
        {"XDG_CONFIG_HOME", home.file("config")},
        {"XDG_DATA_HOME", home.file("data")},
        {"XDG_RUNTIME_DIR", home.file("runtime")},
        {"DISPLAY", std::getenv("DISPLAY")},
        {"LANG", "C.UTF-8"},
    };
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) environment["XDG_CACHE_HOME"] = cache;
    const std::string model = std::string(NODLET_SOURCE_DIR) + "/tests/data/models/figure.glb";
    RunningProcess demo({nodletBinary(), "--demo", model}, environment, home.file("demo.log"));

    std::string window;
    ASSERT_TRUE(waitFor(
        [&] {
            const auto r = tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(demo.pid())});
            if (r.exitCode != 0 || r.out.empty()) return false;
            window = r.out.substr(0, r.out.find('\n'));
            return true;
        },
        30000))
        << demo.output();
    const auto frame = geometry(window);
    ASSERT_TRUE(frame);

    TempDir shots;
    // Waits for a look of the window; the demo's steps are timed, so a slow machine only takes longer.
    const auto lookFor = [&](const std::string& name, const std::function<bool(const QImage&)>& wanted) {
        const std::string file = shots.file(name + ".png");
        QImage root, seen;
        const bool found = waitFor(
            [&] {
                if (tool({"import", "-window", "root", file}).exitCode != 0) return false;
                root = QImage(QString::fromStdString(file));
                seen = root.copy(*frame).convertToFormat(QImage::Format_RGB32);
                return wanted(seen);
            },
            90000);
        if (const char* keep = std::getenv("NODLET_KEEP_DEMO_SHOTS"); keep && found) {
            QDir().mkpath(keep);
            root.save(QString(keep) + "/demo-" + QString::fromStdString(name) + ".png");
        }
        return found ? seen : QImage();
    };

    // The blank figure before the run.
    const QImage blank = lookFor("blank", [](const QImage& w) { return drawn(w); });
    ASSERT_FALSE(blank.isNull()) << demo.output();
    // The stages: the first caption is the widest ("Studying your photos…"). A bubble still springing
    // in is narrower than it will be, so the width counts once two looks in a row agree on it.
    int lastWidth = 0;
    const QImage stages = lookFor("stages", [&](const QImage& w) {
        const int width = bubbleWidth(w);
        const bool settled = width > 0 && width == lastWidth;
        lastWidth = width;
        return settled;
    });
    ASSERT_FALSE(stages.isNull()) << demo.output();
    const int stageBubble = bubbleWidth(stages);
    // The greeting: a short caption ("Hello, you.") under another figure than the blank one.
    const QImage greeted = lookFor("greeted", [&](const QImage& w) {
        const int bubble = bubbleWidth(w);
        return bubble > 0 && bubble < stageBubble * 0.68 && figureDifference(w, blank) > 8;
    });
    ASSERT_FALSE(greeted.isNull()) << "caption " << bubbleWidth(stages) << " px wide during the stages; "
                                   << demo.output();
    EXPECT_TRUE(demo.running());
    EXPECT_TRUE(demo.stop(SIGTERM).has_value());
}
