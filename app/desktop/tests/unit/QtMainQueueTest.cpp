/*
 * Checks that work handed to the queue runs on the Qt application's thread, by due time, and only
 * while events are processed. The tests turn the event loop by hand, so the moment at which work
 * may run is under their control. One test mixes posts from the main thread and a worker; the
 * other destroys the queue with work still waiting.
 */
#include "desktop/QtMainQueue.hpp"

#include "support/QtApp.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace nodlet;

namespace {

// Gives up after 20 seconds, so lost work shows up as a failed expectation in the caller instead
// of a hang.
void runUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

TEST(QtMainQueue, RunsWorkOnTheGuiThreadInOrderAndNeverOnTheCallersStack) {
    QtMainQueue queue;
    std::mutex mutex;
    std::vector<int> ran;
    bool offThread = false;
    const auto record = [&](int n) {
        return [&, n] {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offThread = true;
            std::lock_guard lock(mutex);
            ran.push_back(n);
        };
    };
    queue.post(record(1));
    queue.postAfter(0, record(2));
    queue.postAfter(-1, record(3));
    // No events have been processed yet, so even the zero and negative delays must not have run.
    EXPECT_TRUE(ran.empty());
    std::thread worker([&] {
        queue.post(record(4));
        // Posted before 5 but due later: the order follows the delay, not the order of the calls.
        queue.postAfter(0.05, record(6));
        queue.postAfter(0.01, record(5));
    });
    worker.join();
    runUntil([&] {
        std::lock_guard lock(mutex);
        return ran.size() == 6;
    });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(offThread);
}

TEST(QtMainQueue, WorkStillWaitingWhenTheQueueGoesNeverRuns) {
    bool ran = false;
    {
        QtMainQueue queue;
        queue.postAfter(0.05, [&] { ran = true; });
        QCoreApplication::processEvents(); // starts its timer
        queue.post([&] { ran = true; });
    }
    QElapsedTimer timer;
    timer.start();
    // Waits five times the 0.05 s delay, long enough for a surviving timer to fire and be noticed.
    while (timer.elapsed() < 250)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(ran);
}
