#include "scene/ModelFolder.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace nodlet {

namespace {

// A reference that stays inside the folder: relative, no "..", no scheme, no NUL.
bool isContained(const std::string& reference) {
    if (reference.empty() || reference.find('\0') != std::string::npos) return false;
    if (reference.front() == '/' || reference.front() == '\\') return false;
    // "scheme:" of a URI (http:, file:, ...) and Windows drive letters ("C:") alike.
    const auto colon = reference.find(':');
    if (colon != std::string::npos) {
        const auto firstSeparator = reference.find_first_of("/\\");
        if (firstSeparator == std::string::npos || colon < firstSeparator) return false;
    }
    if (reference.find("://") != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= reference.size()) {
        const auto end = reference.find_first_of("/\\", start);
        const std::string component =
            reference.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "..") return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

} // namespace

ModelFolder::ModelFolder(const std::string& modelPath) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(modelPath, ec);
    if (ec) p = modelPath;
    p = p.lexically_normal();
    model_ = p.string();
    folder_ = p.parent_path().string();
    if (folder_.empty()) folder_.push_back('/');
}

std::optional<std::string> ModelFolder::resolve(const std::string& reference) const {
    if (!isContained(reference)) {
        refused_.push_back(reference);
        return std::nullopt;
    }
    std::string full = prefix();
    for (char c : reference) full.push_back(c == '\\' ? '/' : c);
    if (!safe(full, reference)) return std::nullopt;
    return full;
}

// A file that is not there passes (the reader then reports it missing); one that is there must be a
// regular file whose resolved path lies inside the resolved folder.
bool ModelFolder::safe(const std::string& fullPath, const std::string& reference) const {
    struct stat st {};
    if (::lstat(fullPath.c_str(), &st) != 0) return true;
    const auto refuse = [&](const std::string& why) {
        const std::string entry = reference + ", which " + why;
        if (std::find(unsafe_.begin(), unsafe_.end(), entry) == unsafe_.end()) unsafe_.push_back(entry);
        return false;
    };
    char resolved[PATH_MAX];
    if (!::realpath(fullPath.c_str(), resolved)) return refuse("is a link that leads nowhere");
    char folder[PATH_MAX];
    if (!::realpath(folder_.c_str(), folder)) return refuse("lies in a folder that can't be resolved");
    std::string inside(folder);
    if (inside.back() != '/') inside.push_back('/');
    if (std::string(resolved).compare(0, inside.size(), inside) != 0)
        return refuse("is a link that leads outside the model's folder");
    if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("is not a regular file");
    return true;
}

std::string ModelFolder::prefix() const {
    std::string p = folder_;
    if (p.empty() || p.back() != '/') p.push_back('/');
    return p;
}

bool ModelFolder::allows(const std::string& fullPath) const {
    if (fullPath == model_) return true;
    const std::string prefix = this->prefix();
    // Paths elsewhere are readers' other guesses (tinygltf also tries the working directory): no
    // reference of the file's, so not worth naming in an error.
    if (fullPath.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string reference = fullPath.substr(prefix.size());
    if (!isContained(reference)) {
        refused_.push_back(reference);
        return false;
    }
    return safe(fullPath, reference);
}

} // namespace nodlet
