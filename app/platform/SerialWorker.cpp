/*
 * Runs posted closures one after another on a single thread, in the order they were queued. One
 * mutex guards the shared state, and one condition variable serves both sides: it wakes the thread
 * for new work or a stop, and wakes callers waiting in settle or finish. The thread's lambda owns
 * a share of the state, so a detached thread can go on using it after the worker is gone.
 */
#include "platform/SerialWorker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace nodlet {

struct SerialWorker::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool busy = false;
    int writes = 0; // queued or running
    bool stopping = false;
    bool finished = false;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || !queue.empty(); });
            // An empty queue here means stopping is set; work queued before the stop is run first.
            if (queue.empty()) break;
            auto work = std::move(queue.front());
            queue.pop_front();
            busy = true;
            // The lock must be free during the work: a write's wrapper takes the same mutex
            // afterwards to lower the count.
            lock.unlock();
            work();
            lock.lock();
            busy = false;
            changed.notify_all();
        }
        finished = true;
        changed.notify_all();
    }
};

SerialWorker::SerialWorker()
    : state_(std::make_shared<State>()), thread_([state = state_] { state->run(); }) {}

SerialWorker::~SerialWorker() {
    finish(std::chrono::milliseconds(0));
}

void SerialWorker::post(std::function<void()> work, bool write) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        if (write) ++state_->writes;
        // A raw pointer, because a shared one stored in the state's own queue would form an
        // ownership cycle.
        state_->queue.push_back([state = state_.get(), work = std::move(work), write] {
            work();
            if (!write) return;
            std::lock_guard done(state->mutex);
            --state->writes;
        });
    }
    state_->changed.notify_all();
}

bool SerialWorker::settle(std::chrono::milliseconds limit, bool everything) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this, everything] {
        return state_->writes == 0 && (!everything || (state_->queue.empty() && !state_->busy));
    });
}

bool SerialWorker::finish(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->changed.notify_all();
    const bool finished = state_->changed.wait_for(lock, limit, [this] { return state_->finished; });
    lock.unlock();
    if (finished)
        thread_.join();
    else
        thread_.detach();
    return finished;
}

} // namespace nodlet
