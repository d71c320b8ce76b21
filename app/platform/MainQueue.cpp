#include "platform/MainQueue.hpp"

namespace nodlet {

namespace {
std::mutex sharedMutex;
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
    if (queue) sharedSlot() = std::move(queue);
}

void ManualMainQueue::post(std::function<void()> work) {
    if (!work) return;
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
}

std::size_t ManualMainQueue::drain() {
    std::size_t ran = 0;
    for (;;) {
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
