#include "desktop/QtMainQueue.hpp"

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace nodlet {

QtMainQueue::QtMainQueue() : receiver_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(std::function<void()> work) {
    if (!work) return;
    // A queued call is an event for the receiver's thread: it never runs on the caller's stack, and
    // calls from one thread keep their order.
    QMetaObject::invokeMethod(
        receiver_.get(), [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

void QtMainQueue::postAfter(double seconds, std::function<void()> work) {
    if (!work) return;
    if (!(seconds > 0.0) || !std::isfinite(seconds)) {
        post(std::move(work));
        return;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    QObject* receiver = receiver_.get();
    // The timer must start on the GUI thread (timers belong to the thread that starts them), so the
    // start itself goes through the queue; the delay still counts from this call.
    QMetaObject::invokeMethod(
        receiver,
        [receiver, due, work = std::move(work)]() mutable {
            const double left = std::chrono::duration<double>(due - std::chrono::steady_clock::now()).count();
            // Qt timers count whole milliseconds in an int; anything longer than about 24 days waits that.
            const double ms = std::ceil(std::max(left, 0.0) * 1000.0);
            const int delay =
                ms >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(ms);
            QTimer::singleShot(delay, Qt::PreciseTimer, receiver, [work = std::move(work)] { work(); });
        },
        Qt::QueuedConnection);
}

} // namespace nodlet
