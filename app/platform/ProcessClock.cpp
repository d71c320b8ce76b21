/*
 * Reports elapsed time as the difference of two steady-clock readings, so changes to the wall
 * clock don't affect it.
 */
#include "platform/ProcessClock.hpp"

#include <chrono>

namespace nodlet::ProcessClock {

double seconds() {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point start = Clock::now();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace nodlet::ProcessClock
