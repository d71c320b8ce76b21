/*
 * Implements a clock that blocks on a condition variable tied to the stop token, and one whose
 * sleeps only add to atomic counters.
 */
#include "platform/Clock.hpp"

#include <condition_variable>
#include <mutex>

namespace nodlet {

Clock& Clock::real() {
    static RealClock clock;
    return clock;
}

Clock::TimePoint RealClock::now() const {
    return std::chrono::steady_clock::now();
}

void RealClock::sleepFor(Duration duration, std::stop_token stop) {
    throwIfCancelled(stop);
    if (duration <= Duration::zero()) return;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nothing else notifies: the wait ends on the stop request or at the deadline.
    wake.wait_for(lock, stop, duration, [] { return false; });
    // The wait's result is the same for a deadline and a stop, so the token is asked again.
    throwIfCancelled(stop);
}

VirtualClock::VirtualClock() : start_(std::chrono::steady_clock::now()) {}

Clock::TimePoint VirtualClock::now() const {
    return start_ + Duration(offset_.load());
}

void VirtualClock::sleepFor(Duration duration, std::stop_token stop) {
    throwIfCancelled(stop);
    // Counted before the duration check: a sleep of zero raises sleepCount() but not totalSlept(),
    // and a cancelled one raises neither.
    sleeps_.fetch_add(1);
    if (duration <= Duration::zero()) return;
    slept_.fetch_add(duration.count());
    advance(duration);
}

void VirtualClock::advance(Duration duration) {
    // Ignoring negative durations keeps now() from running backwards.
    if (duration > Duration::zero()) offset_.fetch_add(duration.count());
}

} // namespace nodlet
