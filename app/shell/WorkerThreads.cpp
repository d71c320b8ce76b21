#include "shell/WorkerThreads.hpp"

#include "platform/Log.hpp"

#include <algorithm>
#include <exception>

namespace nodlet {

WorkerThreads::~WorkerThreads() {
    stopAll();
    workers_.clear(); // each jthread joins
}

std::stop_source WorkerThreads::start(std::function<void(std::stop_token)> work) {
    std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([work = std::move(work), done](std::stop_token stop) {
        try {
            work(stop);
        } catch (const std::exception& e) {
            // The work reports its own failures; one that escapes must not end the whole program.
            Log::error("background work failed: " + std::string(e.what()));
        }
        done->store(true);
    });
    std::stop_source source = thread.get_stop_source();
    workers_.push_back({std::move(done), std::move(thread)});
    return source;
}

void WorkerThreads::stopAll() {
    for (auto& w : workers_)
        w.thread.request_stop();
}

} // namespace nodlet
