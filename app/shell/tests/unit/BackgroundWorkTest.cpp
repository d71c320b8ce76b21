// Background work of the running application: a piece of work that never ends (a model load stuck in
// a reader library) holds up no other.
#include "shell/QtDesktopEnvironment.hpp"

#include <gtest/gtest.h>

#include <QThread>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

using namespace nodlet;

TEST(BackgroundWorkTest, WorkThatNeverEndsHoldsUpNoOtherWork) {
    QtDesktopEnvironment environment;
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    const auto gate = std::make_shared<Gate>();
    // More stuck loads than the machine has cores, so a pool of one thread a core would be full.
    const int stuck = QThread::idealThreadCount() + 2;
    for (int i = 0; i < stuck; ++i)
        environment.runInBackground([gate] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
        });
    const auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    environment.runInBackground([ran] { ran->set_value(); });
    // Generous: the work only has to be started; a full pool would never start it.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
}
