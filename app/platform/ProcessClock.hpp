#pragma once
// A monotonic time base that starts near zero: seconds since the process first asked. Frame times built
// on it keep their resolution as 32-bit floats however long the program runs (a system uptime would
// step by 1/16 s after a week).
namespace nodlet::ProcessClock {

/// Seconds (double) since the first call in this process; 0 on the first call, never decreasing.
double seconds();

} // namespace nodlet::ProcessClock
