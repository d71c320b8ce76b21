#pragma once
// The system log (syslog, ident "nodlet") and standard error, so that a user who starts the program from
// a terminal, or a machine without syslog, sees every message: on standard error one line a message,
// "nodlet: " in front (once) and line breaks inside shown as " | ". Outside text is always an argument,
// never the format.
#include <functional>
#include <string>

namespace nodlet::Log {

enum class Level { info, error };

void info(const std::string& message);
void error(const std::string& message);

/// Sends every following line to the function instead of the system log and standard error (tests read the
/// lines this way); an empty function restores both. Safe against lines written from other threads.
void setSink(std::function<void(Level, const std::string&)> sink);

} // namespace nodlet::Log
