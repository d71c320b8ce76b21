/*
 * Keeps one file per figure that exists only between begin() and end(); its existence is the
 * signal, its text only names the model. takeLeftOver() has to come before begin() for the same
 * figure, or it would report the new mark as a left-over one.
 */
#include "state/LoadMarks.hpp"

#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace nodlet::LoadMarks {

namespace {
std::string markPath(const Uuid& figure) {
    return folder() + "/" + figure.string();
}
} // namespace

std::string folder() {
    return Paths::dataFolder() + "/Loading";
}

void begin(const Uuid& figure, const std::string& modelPath) {
    try {
        if (!Paths::makeFolders(folder())) throw Files::FileError("Couldn't make the folder " + folder());
        Files::writeAtomically(markPath(figure), modelPath, 0600);
    } catch (const Files::FileError& e) {
        Log::error(std::string("couldn't mark the model load of a figure: ") + e.what());
    }
}

void end(const Uuid& figure) {
    const std::string path = markPath(figure);
    // A mark already gone is no error: begin() may have failed to write it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        Log::error("couldn't clear the model load mark " + path + ": " + std::strerror(errno));
}

std::optional<std::string> takeLeftOver(const Uuid& figure) {
    const std::string path = markPath(figure);
    if (!Files::isRegularFile(path)) return std::nullopt;
    std::string model;
    try {
        model = Files::readText(path, 1 << 16);
    } catch (const Files::FileError&) {
        // An unreadable mark still tells of an unfinished load, so the result must not be empty.
        model = "its model";
    }
    end(figure);
    return model;
}

} // namespace nodlet::LoadMarks
