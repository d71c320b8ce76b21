/*
 * Writes log lines either to a replaceable function or to syslog. info and error both go through
 * write, which checks currentSink under sinkMutex and falls back to syslog when it is empty.
 */
#include "platform/Log.hpp"

#include <mutex>
#include <syslog.h>

namespace nodlet::Log {

namespace {
std::mutex sinkMutex;
std::function<void(Level, const std::string&)> currentSink;

void write(Level level, const std::string& message) {
    {
        std::lock_guard lock(sinkMutex);
        if (currentSink) {
            // The sink runs with sinkMutex held, so it must not log or call setSink itself: the
            // mutex is not recursive.
            currentSink(level, message);
            return;
        }
    }
    static std::once_flag opened;
    // openlog may keep the pointer to its ident, so it must outlive the call; a literal does.
    std::call_once(opened, [] { ::openlog("nodlet", LOG_PID, LOG_USER); });
    ::syslog(level == Level::error ? LOG_ERR : LOG_INFO, "%s", message.c_str());
}
} // namespace

void info(const std::string& message) {
    write(Level::info, message);
}
void error(const std::string& message) {
    write(Level::error, message);
}

void setSink(std::function<void(Level, const std::string&)> sink) {
    std::lock_guard lock(sinkMutex);
    currentSink = std::move(sink);
}

} // namespace nodlet::Log
