#include "pipeline/ModelFolders.hpp"

#include "platform/Paths.hpp"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <system_error>

namespace nodlet::ModelFolders {

namespace {

// The folders hold the user's photos of their face: readable by the user alone.
constexpr mode_t folderMode = 0700;
// Far more runs than can start in one second; past it something else is wrong with the folder.
constexpr int maxSuffix = 1000;

Files::FileError creationError(const std::string& path, int error) {
    return Files::FileError("Couldn\u2019t create the folder " + path + ": " +
                            std::system_category().message(error) + ".");
}

} // namespace

std::string name(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "nodlet-%Y-%m-%dT%H-%M-%SZ", &utc);
    return std::string(text, length);
}

std::string create(const std::string& modelsFolder, std::chrono::system_clock::time_point moment) {
    Paths::makeFolders(modelsFolder);
    const std::string base = modelsFolder + "/" + name(moment);
    std::string folder = base;
    for (int suffix = 2;; ++suffix) {
        // mkdir fails with EEXIST when another run (in this process or another) took the name first.
        if (::mkdir(folder.c_str(), folderMode) == 0) break;
        if (errno != EEXIST || suffix > maxSuffix) throw creationError(folder, errno);
        folder = base + "-" + std::to_string(suffix);
    }
    const std::string sources = folder + "/sources";
    if (::mkdir(sources.c_str(), folderMode) != 0 && errno != EEXIST) throw creationError(sources, errno);
    return folder;
}

std::string create() {
    return create(Paths::modelsFolder(), std::chrono::system_clock::now());
}

} // namespace nodlet::ModelFolders
