#pragma once
// The main thread's queue of asynchronous work. In the desktop application the event loop drains it; in
// the command line nothing drains it while a command runs, so work posted during a command never runs
// before the process ends. Tests use a ManualMainQueue and drain it themselves.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace nodlet {

class MainQueue {
  public:
    virtual ~MainQueue() = default;
    /// Queues work to run later on the main thread, in posting order. Safe from any thread. Never runs
    /// the work on the calling stack, even when called on the main thread.
    virtual void post(std::function<void()> work) = 0;

    /// The process-wide queue; until an application installs its own, a queue that nothing drains.
    static std::shared_ptr<MainQueue> shared();
    /// Installs the process-wide queue (the application does this once at start-up).
    static void setShared(std::shared_ptr<MainQueue> queue);
};

/// Holds posted work until someone calls drain().
class ManualMainQueue : public MainQueue {
  public:
    void post(std::function<void()> work) override;
    /// Runs everything queued so far, including work that the run itself posts, until the queue is
    /// empty; returns how many items ran.
    std::size_t drain();
    std::size_t pending() const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

} // namespace nodlet
