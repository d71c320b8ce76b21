#pragma once
// The system log (syslog, ident "nodlet"). Outside text is always an argument, never the format.
#include <functional>
#include <string>

namespace nodlet::Log {

enum class Level { info, error };

void info(const std::string& message);
void error(const std::string& message);

/// Sends every following line to the function instead of the system log (tests read the lines this way);
/// an empty function restores the system log. Safe against lines written from other threads.
void setSink(std::function<void(Level, const std::string&)> sink);

} // namespace nodlet::Log
