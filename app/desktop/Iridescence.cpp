/*
 * Derives a border's angle from the system clock, storing nothing between calls.
 */
#include "desktop/Iridescence.hpp"

#include <chrono>
#include <cmath>

namespace nodlet::Iridescence {

double wallClockAngle(double degreesPerSecond) {
    // 2001-01-01T00:00:00Z in Unix time.
    constexpr double referenceDate = 978307200.0;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        referenceDate;
    // At 120 a second, 7 s gives 840, which folds to 120.
    return std::fmod(now * degreesPerSecond, 360.0);
}

} // namespace nodlet::Iridescence
