/*
 * Holds the process-wide queue and a queue that runs its work on demand. In ManualMainQueue, work
 * flows from post straight into work_, or from postAfter into delayed_ until advance moves it
 * over; drain then runs it on the caller's thread. Each queue's state is guarded by its own
 * mutex_, and the shared pointer by sharedMutex.
 */
#include "platform/MainQueue.hpp"

#include <algorithm>

namespace nodlet {

namespace {
std::mutex sharedMutex;
// Callers must hold sharedMutex while they use the returned reference.
std::shared_ptr<MainQueue>& sharedSlot() {
    static std::shared_ptr<MainQueue> queue = std::make_shared<ManualMainQueue>();
    return queue;
}
} // namespace

std::shared_ptr<MainQueue> MainQueue::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedSlot();
}

void MainQueue::setShared(std::shared_ptr<MainQueue> queue) {
    std::lock_guard lock(sharedMutex);
    // A null queue is ignored, so shared() has a queue to return at any time.
    if (queue) sharedSlot() = std::move(queue);
}

void ManualMainQueue::post(std::function<void()> work) {
    if (!work) return;
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
}

void ManualMainQueue::postAfter(double seconds, std::function<void()> work) {
    if (!work) return;
    // Written as a negated comparison so that NaN also takes this branch. post locks mutex_
    // itself, so it has to be called before the lock below.
    if (!(seconds > 0.0) || !std::isfinite(seconds)) {
        post(std::move(work));
        return;
    }
    std::lock_guard lock(mutex_);
    delayed_.push_back({now_ + seconds, nextOrder_++, std::move(work)});
}

void ManualMainQueue::advance(double seconds) {
    std::lock_guard lock(mutex_);
    if (seconds > 0.0 && std::isfinite(seconds)) now_ += seconds;
    // With work due at 2 s posted before work due at 1 s, advance(2) queues the 1 s work first.
    // Equal due times fall back to the posting number.
    std::stable_sort(delayed_.begin(), delayed_.end(), [](const Delayed& a, const Delayed& b) {
        return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    // A whisker of slack, so a delay reached by adding up frame times is not missed by rounding.
    auto firstLater =
        std::find_if(delayed_.begin(), delayed_.end(), [&](const Delayed& d) { return d.due > now_ + 1e-9; });
    for (auto it = delayed_.begin(); it != firstLater; ++it)
        work_.push_back(std::move(it->work));
    delayed_.erase(delayed_.begin(), firstLater);
}

std::size_t ManualMainQueue::delayed() const {
    std::lock_guard lock(mutex_);
    return delayed_.size();
}

std::size_t ManualMainQueue::drain() {
    std::size_t ran = 0;
    for (;;) {
        // The item leaves the queue before it runs, so one that throws is not run again by the
        // next drain. Work that keeps posting itself keeps this loop going.
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty()) return ran;
            next = std::move(work_.front());
            work_.pop_front();
        }
        next(); // outside the lock: the work may post more
        ++ran;
    }
}

std::size_t ManualMainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return work_.size();
}

} // namespace nodlet
