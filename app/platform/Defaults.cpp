#include "platform/Defaults.hpp"

#include "platform/Files.hpp"
#include "platform/Json.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nodlet {

namespace {
// A preferences file is a handful of keys and a few figure records; anything far larger is damage.
constexpr std::uint64_t maxFileBytes = 16u << 20;
// An object with this as its only key and a string as its value stands for bytes.
constexpr const char* dataKey = "$data";

// A bare file name lies in the current folder, so "defaults.json" gives ".".
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// JSON has no NaN or infinity and the library would write them as null, so setValue() refuses a
// value that holds one at any depth.
bool allFinite(const nlohmann::json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_array() || v.is_object()) {
        for (const auto& e : v)
            if (!allFinite(e)) return false;
    }
    return true;
}

// nullopt: the file exists but is no JSON object; an empty object when it is missing.
// A FIFO or device in the file's place is unreadable (Files::read never waits on one), and so is JSON
// nested too deep to write back.
std::optional<nlohmann::json> readDomain(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return nlohmann::json::object();
    try {
        const std::string text = Files::readText(path, maxFileBytes);
        if (!Json::withinDepth(text)) return std::nullopt;
        auto parsed = nlohmann::json::parse(text);
        if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The damaged file under a name of its own: an earlier kept-aside copy is never replaced.
std::optional<std::string> keepAside(const std::string& path) {
    const std::string base = path + ".unreadable";
    for (int n = 1; n <= 1000; ++n) {
        const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Writers in one process take this as well: a flock belongs to the open file description, so two threads
// of one process with their own descriptors would still exclude each other, but the mutex keeps the
// folder and lock-file set-up out of each other's way too.
std::mutex& processLock() {
    static std::mutex m;
    return m;
}

struct LockFile {
    int fd = -1;
    int error = 0;
    explicit LockFile(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = errno;
            return;
        }
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error = errno;
                ::close(fd);
                fd = -1;
                return;
            }
        }
    }
    ~LockFile() {
        if (fd >= 0) ::close(fd); // closing releases the lock
    }
};
} // namespace

Defaults Defaults::standard() {
    return suite("NodletApp");
}

Defaults Defaults::suite(const std::string& name) {
    return Defaults(Paths::configHome() + "/" + name + "/defaults.json");
}

nlohmann::json Defaults::snapshot() const {
    return readDomain(path_).value_or(nlohmann::json::object());
}

std::optional<nlohmann::json> Defaults::value(const std::string& key) const {
    const auto domain = readDomain(path_);
    if (!domain) return std::nullopt;
    const auto it = domain->find(key);
    // A null in the file counts as missing, in keeping with setValue(), which refuses to store
    // one.
    if (it == domain->end() || it->is_null()) return std::nullopt;
    return *it;
}

std::optional<std::string> Defaults::string(const std::string& key) const {
    const auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> Defaults::boolean(const std::string& key) const {
    const auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<double> Defaults::number(const std::string& key) const {
    const auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::vector<std::uint8_t>> Defaults::data(const std::string& key) const {
    const auto v = value(key);
    // The form has to be checked first: at() throws on a missing key and get_ref() on a value that
    // is not a string.
    if (!v || !isStoredData(*v)) return std::nullopt;
    return Text::base64Decode(v->at(dataKey).get_ref<const std::string&>());
}

std::optional<nlohmann::json> Defaults::array(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->is_array()) return std::nullopt;
    return v;
}

std::optional<nlohmann::json> Defaults::dictionary(const std::string& key) const {
    auto v = value(key);
    // Stored bytes are JSON objects too. Leaving them out here and in setDictionary() keeps one
    // value from reading as both kinds.
    if (!v || !v->is_object() || isStoredData(*v)) return std::nullopt;
    return v;
}

nlohmann::json Defaults::storedData(const std::vector<std::uint8_t>& bytes) {
    return nlohmann::json{{dataKey, Text::base64Encode(std::string_view(
                                        reinterpret_cast<const char*>(bytes.data()), bytes.size()))}};
}

bool Defaults::isStoredData(const nlohmann::json& value) {
    // The size check leaves an object with further keys beside this one an ordinary dictionary.
    if (!value.is_object() || value.size() != 1) return false;
    const auto it = value.find(dataKey);
    return it != value.end() && it->is_string();
}

bool Defaults::setValue(const std::string& key, const nlohmann::json& value) {
    // A discarded value is what the library's non-throwing parse returns for malformed text.
    if (value.is_null() || value.is_discarded() || !allFinite(value)) return false;
    return update([&](nlohmann::json& domain) {
        domain[key] = value;
        return true;
    });
}

bool Defaults::setString(const std::string& key, std::string_view value) {
    return setValue(key, nlohmann::json(std::string(value)));
}
bool Defaults::setBoolean(const std::string& key, bool value) {
    return setValue(key, nlohmann::json(value));
}
bool Defaults::setNumber(const std::string& key, double value) {
    return setValue(key, nlohmann::json(value));
}
bool Defaults::setData(const std::string& key, const std::vector<std::uint8_t>& value) {
    return setValue(key, storedData(value));
}
bool Defaults::setArray(const std::string& key, const nlohmann::json& value) {
    return value.is_array() && setValue(key, value);
}
bool Defaults::setDictionary(const std::string& key, const nlohmann::json& value) {
    return value.is_object() && !isStoredData(value) && setValue(key, value);
}

bool Defaults::remove(const std::string& key) {
    // erase() returns how many entries went, so a missing key gives false and update() skips the
    // write.
    return update([&](nlohmann::json& domain) { return domain.erase(key) > 0; });
}

bool Defaults::update(const std::function<bool(nlohmann::json&)>& change) {
    std::lock_guard guard(processLock());
    const std::string folder = folderOf(path_);
    if (!Paths::makeFolders(folder, 0700)) {
        Log::error("Couldn't create the preferences folder " + folder);
        return false;
    }
    LockFile lock(path_ + ".lock");
    if (lock.fd < 0) {
        Log::error("Couldn't lock the preferences file " + path_ + " (lock file " + path_ +
                   ".lock): " + std::strerror(lock.error));
        return false;
    }
    auto domain = readDomain(path_);
    if (!domain) {
        // Keep the damaged file rather than silently dropping every other preference with this write.
        const auto aside = keepAside(path_);
        if (!aside) {
            Log::error("Couldn't keep the unreadable preferences file " + path_ +
                       " aside: " + std::strerror(errno));
            return false;
        }
        Log::error("The preferences file " + path_ + " could not be read; kept it as " + *aside);
        domain = nlohmann::json::object();
    }
    if (!change(*domain)) return true;
    try {
        Files::writeAtomically(path_, domain->dump(), 0600);
    } catch (const std::exception& e) { // a file error, or text that is no UTF-8
        Log::error(std::string("Couldn't write the preferences: ") + e.what());
        return false;
    }
    return true;
}

} // namespace nodlet
