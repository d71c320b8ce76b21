#pragma once
// What the figure-window tests share: the Qt event loop as the main queue, bounded waits that keep the
// loop turning, X properties read back through Qt's own xcb connection (support/XProperties.hpp), and
// the session's command-line tools (xdotool, import) run with the session's display.
#include "platform/MainQueue.hpp"
#include "support/Process.hpp"
#include "support/XProperties.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPoint>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace nodlet::test {

/// Posted work runs on a later turn of the Qt event loop, delayed work on a timer.
class EventLoopQueue : public MainQueue {
  public:
    void post(std::function<void()> work) override {
        if (work) QTimer::singleShot(0, QCoreApplication::instance(), std::move(work));
    }
    void postAfter(double seconds, std::function<void()> work) override {
        if (!work) return;
        const int ms = seconds > 0 ? int(seconds * 1000.0 + 0.5) : 0;
        QTimer::singleShot(ms, QCoreApplication::instance(), std::move(work));
    }
};

/// Turns the event loop until `done` holds or a generous bound passes; returns `done()`.
inline bool waitFor(const std::function<bool()>& done, int boundMs = 10000) {
    QDeadlineTimer deadline(boundMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

/// Turns the event loop for a while (to let the server and the window manager catch up).
inline void settle(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

/// Turns the event loop, then makes a round trip to the X server: every request made so far (windows
/// destroyed, states set) has been handled by the server when it returns.
inline void syncWithServer() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::free(xcb_get_input_focus_reply(xcb(), xcb_get_input_focus(xcb()), nullptr));
}

/// A window's top left in the root window's pixels, as the X server has it now.
inline QPoint rootPosition(std::uint32_t window) {
    auto* at = xcb_translate_coordinates_reply(
        xcb(), xcb_translate_coordinates(xcb(), window, rootWindow(), 0, 0), nullptr);
    const QPoint p = at ? QPoint(at->dst_x, at->dst_y) : QPoint(-1, -1);
    std::free(at);
    return p;
}

/// True while a compositing manager owns the first screen's selection (_NET_WM_CM_S0).
inline bool compositorRuns() {
    auto* reply =
        xcb_get_selection_owner_reply(xcb(), xcb_get_selection_owner(xcb(), atom("_NET_WM_CM_S0")), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}

/// Runs one of the session's tools with the session's display.
inline ProcessResult tool(std::vector<std::string> argv) {
    ProcessOptions options;
    options.environment["DISPLAY"] = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    options.timeLimit = std::chrono::milliseconds(20000);
    argv[0] = "/usr/bin/" + argv[0];
    return runProcess(argv, options);
}

/// Runs xdotool on a worker thread while the event loop keeps turning, as the pointer's events must
/// reach the figure while they happen for its velocity to be real.
inline void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto done = std::async(std::launch::async, [args] { return tool(args); });
    ASSERT_TRUE(
        waitFor([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
    EXPECT_EQ(done.get().exitCode, 0);
}

/// xdotool's words for moving the pointer to `p`.
inline std::vector<std::string> at(QPoint p) {
    return {"mousemove", std::to_string(p.x()), std::to_string(p.y())};
}

} // namespace nodlet::test
