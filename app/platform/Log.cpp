#include "platform/Log.hpp"

#include <mutex>
#include <syslog.h>

namespace nodlet::Log {

namespace {
void write(int priority, const std::string& message) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("nodlet", LOG_PID, LOG_USER); });
    ::syslog(priority, "%s", message.c_str());
}
} // namespace

void info(const std::string& message) { write(LOG_INFO, message); }
void error(const std::string& message) { write(LOG_ERR, message); }

} // namespace nodlet::Log
