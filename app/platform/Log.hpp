#pragma once
// The system log (syslog, ident "nodlet"). Outside text is always an argument, never the format.
#include <string>

namespace nodlet::Log {

void info(const std::string& message);
void error(const std::string& message);

} // namespace nodlet::Log
