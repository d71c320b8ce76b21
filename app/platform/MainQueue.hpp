#pragma once
// The main thread's queue of asynchronous work. In the desktop application the event loop drains it; in
// the command line nothing drains it while a command runs, so work posted during a command never runs
// before the process ends. Tests use a ManualMainQueue and drain it themselves.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nodlet {

class MainQueue {
  public:
    virtual ~MainQueue() = default;
    /// Queues work to run later on the main thread, in posting order. Safe from any thread. Never runs
    /// the work on the calling stack, even when called on the main thread.
    virtual void post(std::function<void()> work) = 0;
    /// Queues work to run on the main thread once `seconds` have passed (0, less or not finite: as
    /// post). Safe from any thread.
    virtual void postAfter(double seconds, std::function<void()> work) = 0;

    /// The process-wide queue; until an application installs its own, a queue that nothing drains.
    static std::shared_ptr<MainQueue> shared();
    /// Installs the process-wide queue (the application does this once at start-up).
    static void setShared(std::shared_ptr<MainQueue> queue);
};

/// Holds posted work until someone calls drain(). Delayed work waits on the queue's own clock, which
/// moves only through advance().
class ManualMainQueue : public MainQueue {
  public:
    void post(std::function<void()> work) override;
    void postAfter(double seconds, std::function<void()> work) override;
    /// Moves the queue's clock forward by `seconds`; delayed work that comes due joins the queued work
    /// in the order it falls due (work due at the same moment in posting order).
    void advance(double seconds);
    /// Delayed work not yet due.
    std::size_t delayed() const;
    /// Runs everything queued so far, including work that the run itself posts, until the queue is
    /// empty; returns how many items ran.
    std::size_t drain();
    std::size_t pending() const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    struct Delayed {
        double due;
        std::uint64_t order;
        std::function<void()> work;
    };
    std::vector<Delayed> delayed_;
    double now_ = 0.0;
    std::uint64_t nextOrder_ = 0;
};

} // namespace nodlet
