#pragma once
// Blocking work of one figure (a generation, a billing refresh, a promo check) on threads of its own,
// each with a stop token. The owner stops and joins them all when it goes, so no thread outlives the
// figure; every piece of work must end soon after its stop is requested (requests and pauses take the
// token). Main thread only.
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace nodlet {

class WorkerThreads {
  public:
    WorkerThreads() = default;
    /// Stops every thread still running and waits for it.
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    /// Runs the work on a new thread; the returned source stops that work alone. Threads that have
    /// finished are collected here.
    std::stop_source start(std::function<void(std::stop_token)> work);
    /// Asks every running piece of work to stop (without waiting).
    void stopAll();

  private:
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Worker> workers_;
};

} // namespace nodlet
