#pragma once
// Time for polling loops: a monotonic "now" and a cancellable sleep. The real clock waits; the virtual
// clock moves its time forward at once, so tests run a deadline of an hour in microseconds.
#include "platform/Cancellation.hpp"

#include <atomic>
#include <chrono>
#include <stop_token>

namespace nodlet {

class Clock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    /// Waits for the duration (none when it is zero or negative). Throws Cancelled when a stop is
    /// requested before or during the wait; on the real clock it wakes at once.
    virtual void sleepFor(Duration duration, std::stop_token stop) = 0;

    /// The process's real clock (steady_clock), shared and safe to use from any thread.
    static Clock& real();
};

class RealClock final : public Clock {
  public:
    TimePoint now() const override;
    void sleepFor(Duration duration, std::stop_token stop) override;
};

/// Starts at the real clock's now() when made and moves only when slept on or advanced. Safe to use from
/// several threads.
class VirtualClock final : public Clock {
  public:
    VirtualClock();
    TimePoint now() const override;
    /// Moves the time forward by the duration and returns at once; throws Cancelled first when a stop has
    /// been requested.
    void sleepFor(Duration duration, std::stop_token stop) override;
    void advance(Duration duration);
    /// How many sleeps were asked for, and their total time.
    long sleepCount() const { return sleeps_.load(); }
    Duration totalSlept() const { return Duration(slept_.load()); }

  private:
    TimePoint start_;
    std::atomic<Duration::rep> offset_{0};
    std::atomic<Duration::rep> slept_{0};
    std::atomic<long> sleeps_{0};
};

} // namespace nodlet
