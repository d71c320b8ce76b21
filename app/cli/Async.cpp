// The frame of the commands that wait on the network: the work runs on a worker thread while the
// calling thread waits, and a failure becomes its message on standard error.
#include "cli/CLI.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

namespace nodlet::CLI {

std::vector<std::string> urls(const std::string& text) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start)
            paths.push_back(std::filesystem::absolute(text.substr(start, comma - start)).string());
        start = comma + 1;
    }
    return paths;
}

void printLine(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A pipe is fully buffered; whoever reads the lines live must see each as it is written.
    std::fflush(stdout);
}

int runAsync(const std::function<void(std::stop_token)>& body) {
    int code = 0;
    std::string message;
    std::jthread worker([&](std::stop_token stop) {
        try {
            body(stop);
        } catch (const std::exception& e) {
            message = e.what();
            code = 1;
        } catch (...) {
            message = "unknown failure";
            code = 1;
        }
    });
    worker.join();
    return code == 0 ? 0 : fail(message);
}

} // namespace nodlet::CLI
