#include "platform/Log.hpp"

#include <cerrno>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace nodlet::Log {

namespace {
std::mutex sinkMutex;
std::function<void(Level, const std::string&)> currentSink;

// The terminal's line: "nodlet: " once at the front, every line break inside turned into " | ".
std::string stderrLine(const std::string& message) {
    constexpr std::string_view ident = "nodlet: ";
    std::string line = message.starts_with(ident) ? std::string() : std::string(ident);
    line.reserve(line.size() + message.size() + 1);
    for (const char c : message) {
        if (c == '\n')
            line += " | ";
        else if (c != '\r')
            line += c;
    }
    line += '\n';
    return line;
}

// One write() a message, so that lines of several threads never interleave inside a line.
void writeStderr(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // no standard error (closed): syslog still has it
        done += std::size_t(n);
    }
}

void write(Level level, const std::string& message) {
    {
        std::lock_guard lock(sinkMutex);
        if (currentSink) {
            currentSink(level, message);
            return;
        }
    }
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("nodlet", LOG_PID, LOG_USER); });
    ::syslog(level == Level::error ? LOG_ERR : LOG_INFO, "%s", message.c_str());
    writeStderr(stderrLine(message));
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
