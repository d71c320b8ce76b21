/*
 * Checks that SerialWorker keeps its order, and what settle() and finish() answer in time and too
 * late. A promise holds the first job back, so what is still queued or hung at each check doesn't
 * depend on timing.
 */
#include "platform/SerialWorker.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using namespace nodlet;
using namespace std::chrono_literals;

TEST(SerialWorker, RunsInOrderAndSettlesOnceTheWritesAreDone) {
    SerialWorker worker;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<int> order;
    const auto note = [&](int n) {
        std::lock_guard lock(mutex);
        order.push_back(n);
    };
    worker.post([&, released] {
        released.wait();
        note(1);
    });
    worker.post([&] { note(2); }, true);
    EXPECT_FALSE(worker.settle(20ms)) << "a write is still queued";
    release.set_value();
    EXPECT_TRUE(worker.settle(10s));
    worker.post([&] { note(3); });
    // Job 3 was posted without the flag that job 2 carries; with true, settle() must have waited
    // for it too.
    EXPECT_TRUE(worker.settle(10s, true));
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialWorker, FinishingLeavesAHungCallBehindAndRunsNothingPostedLater) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Shared, because the thread left behind may outlive the block that posts the job.
    auto ranLater = std::make_shared<std::atomic<bool>>(false);
    {
        SerialWorker worker;
        worker.post([released] { released.wait(); }, true);
        EXPECT_FALSE(worker.finish(20ms)) << "the call still hangs: nothing waits for it";
        worker.post([ranLater] { ranLater->store(true); });
    }
    release.set_value(); // the thread left behind ends on its own
    SerialWorker done;
    done.post([] {});
    EXPECT_TRUE(done.finish(10s));
    EXPECT_FALSE(ranLater->load());
}
