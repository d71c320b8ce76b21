/*
 * Checks that posted work is held until drain(), which runs it on the calling thread and returns
 * how many pieces ran. Delayed work falls due through advance(), which moves the queue's own time,
 * so the delay test never sleeps. The shared queue comes as a MainQueue and is cast to the manual
 * kind before it is drained.
 */
#include "platform/MainQueue.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace nodlet;

TEST(ManualMainQueue, RunsInPostingOrderIncludingWorkPostedWhileDraining) {
    ManualMainQueue queue;
    std::vector<int> order;
    queue.post([&] {
        order.push_back(1);
        queue.post([&] { order.push_back(3); });
    });
    queue.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty()); // posting never runs anything
    EXPECT_EQ(queue.pending(), 2u);
    // Three, though two were pending: the first piece posts another during the drain, and it runs
    // in the same call behind those already queued.
    EXPECT_EQ(queue.drain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(ManualMainQueue, TakesWorkFromOtherThreads) {
    ManualMainQueue queue;
    // A plain int is enough: the threads only post, and the increments run here after the joins.
    int ran = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                queue.post([&] { ++ran; });
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(queue.drain(), 1000u);
    EXPECT_EQ(ran, 1000);
}

TEST(MainQueue, SharedQueueHoldsWorkUntilSomeoneDrainsIt) {
    bool ran = false;
    auto queue = MainQueue::shared();
    queue->post([&] { ran = true; });
    EXPECT_FALSE(ran); // the command line never drains it
    auto manual = std::dynamic_pointer_cast<ManualMainQueue>(queue);
    ASSERT_NE(manual, nullptr);
    manual->drain();
    EXPECT_TRUE(ran);
}

TEST(ManualMainQueue, DelayedWorkWaitsForItsTimeAndRunsInDueOrder) {
    ManualMainQueue queue;
    std::vector<int> ran;
    queue.postAfter(0.7, [&] { ran.push_back(3); });
    queue.postAfter(0.2, [&] { ran.push_back(1); });
    queue.postAfter(0.2, [&] { ran.push_back(2); });
    queue.postAfter(-1.0, [&] { ran.push_back(0); });
    queue.postAfter(std::nan(""), [&] { ran.push_back(0); }); // not finite: at once
    EXPECT_EQ(queue.drain(), 2u);
    EXPECT_EQ(queue.delayed(), 3u);
    // Advances add up: 0.19 misses the 0.2 delays, 0.20 reaches both, 0.69 misses 0.7 and 0.70
    // reaches it.
    queue.advance(0.19);
    EXPECT_EQ(queue.drain(), 0u);
    queue.advance(0.01);
    EXPECT_EQ(queue.drain(), 2u);
    queue.advance(0.49);
    EXPECT_EQ(queue.drain(), 0u);
    queue.advance(0.01);
    EXPECT_EQ(queue.drain(), 1u);
    EXPECT_EQ(ran, (std::vector<int>{0, 0, 1, 2, 3}));
}
