#pragma once
// Work run in order on one thread of its own, for calls that may hang (a keyring that never answers):
// the thread holds the queue's state itself, so the owner may go while a call is still inside the
// library, and a quit need not wait for it.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace nodlet {

class SerialWorker {
  public:
    /// Starts the thread.
    SerialWorker();
    /// finish(0): what is queued still runs, nothing waits for it.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    /// Queues `work` behind everything queued before; a write counts as pending until it has run.
    void post(std::function<void()> work, bool write = false);
    /// Waits up to `limit` until no write is queued or running (with `everything`, until nothing at all
    /// is); whether that came.
    bool settle(std::chrono::milliseconds limit, bool everything = false);
    /// Lets the thread end once the queue is empty, waiting up to `limit` for that: a thread that ended
    /// is joined, one still busy is left to finish on its own. Later posts never run. Whether it ended.
    bool finish(std::chrono::milliseconds limit);

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace nodlet
