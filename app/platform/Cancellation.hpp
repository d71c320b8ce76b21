#pragma once
// Cancellation of blocking work. Every long wait (a request, a poll's pause) takes a std::stop_token and
// ends with Cancelled soon after a stop is requested.
#include "platform/Error.hpp"

#include <stop_token>

namespace nodlet {

class Cancelled : public Error {
  public:
    Cancelled() : Error("The operation was cancelled.") {}
};

/// Throws Cancelled when a stop has been requested.
inline void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw Cancelled();
}

} // namespace nodlet
