/*
 * Turns a drop's MIME data into paths the caller can open. Local image files pass through by path,
 * while image data is decoded, flattened to JPEG and written under a fresh UUID name in the drop
 * folder. hold() counts holds per path, and the deleter of its handle takes them back and deletes
 * a file when none is left. removeStale() sweeps under the same mutex, so it never deletes a file
 * that is counted as held.
 */
#include "panels/PhotoDrop.hpp"

#include "desktop/ImageFiles.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Log.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QUrl>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace nodlet::PhotoDrop {

namespace {

// An unset, empty or relative value comes back as an empty string, so callers need only test for
// that.
std::string absoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

bool privateFolder(const std::string& path, bool tighten);

// Where folder() puts the drops, made or not.
std::string cacheFolderPath() {
    return Paths::cacheHome() + "/NodletApp/drops";
}

// Only picks the place and creates nothing. The runtime folder counts only if it is private
// already; otherwise the drops go to the cache folder. The choice is made anew on each call from
// the environment and the folder's current mode.
std::string folderPath() {
    const std::string runtime = absoluteEnv("XDG_RUNTIME_DIR");
    if (!runtime.empty() && privateFolder(runtime, false)) return runtime + "/nodlet-drops";
    return cacheFolderPath();
}

// How many holds each dropped file has.
std::mutex holdsMutex;
// Callers must hold holdsMutex while they use the map. A path with no holds has no entry, which is
// why removeStale() can test for presence alone.
std::map<std::string, int>& holds() {
    static std::map<std::string, int> counts;
    return counts;
}

// With two handles on one path the count is 2: the first release leaves 1 and moves on, the second
// reaches 0, drops the entry and deletes the file. The lock spans the unlink, so a new hold cannot
// be counted between the last release and the delete.
void release(const std::vector<std::string>& paths) {
    std::lock_guard lock(holdsMutex);
    for (const std::string& path : paths) {
        const auto it = holds().find(path);
        if (it == holds().end() || --it->second > 0) continue;
        holds().erase(it);
        // A file that is already gone is the wanted outcome, so ENOENT is not logged.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            Log::error("could not delete a dropped image: " + std::string(std::strerror(errno)));
    }
}

// True for a folder of this user's that nobody else can enter (lstat: a link is refused, not
// followed). Our own folder is tightened when its mode is looser; a folder the system gave us is not.
bool privateFolder(const std::string& path, bool tighten) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    // 077 covers the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and passes
    // only if tightening is allowed and works.
    if ((st.st_mode & 077) == 0) return true;
    return tighten && ::chmod(path.c_str(), 0700) == 0;
}

// Our decoder first: it holds every image to the one pixel budget from its header. Qt's readers only
// for the other formats (GIF, BMP, ...), asked for the size first and held to the same budget.
QImage decode(const QByteArray& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    if (ImageCodec::sniff(data, std::size_t(bytes.size())) != ImageCodec::Format::unknown) {
        try {
            const Image decoded = ImageCodec::decode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            // This QImage merely wraps the pixels owned by `decoded`, at four bytes each, so the
            // deep copy must be made before `decoded` goes out of scope.
            return QImage(decoded.data(), decoded.width(), decoded.height(), decoded.width() * 4,
                          QImage::Format_RGBA8888_Premultiplied)
                .copy();
        } catch (const std::exception& e) {
            Log::error(std::string("dropped image refused: ") + e.what());
            return {};
        }
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // A reader that cannot tell the size before decoding is refused too, since the budget could
    // not be checked.
    if (!size.isValid() || size.isEmpty()) return {};
    if (!ImageCodec::withinBudget(std::uint64_t(size.width()), std::uint64_t(size.height()))) {
        Log::error("dropped image refused: it is too large to open (" + std::to_string(size.width()) + " × " +
                   std::to_string(size.height()) + " pixels)");
        return {};
    }
    return reader.read();
}

std::optional<std::string> save(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    // JPEG holds no alpha: transparent parts become white, as on the card, instead of black.
    QImage flat(image.size(), QImage::Format_RGB32);
    // A new QImage holds uninitialised memory, so the fill must come before the painting.
    flat.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is encoded.
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!flat.save(&buffer, "JPG", 92) || jpeg.isEmpty()) return std::nullopt;

    const std::optional<std::string> dir = folder();
    if (!dir) return std::nullopt;
    const std::string path = *dir + "/" + Text::newUuid() + ".jpg";
    // O_EXCL refuses a name that exists, O_NOFOLLOW a link, and O_CLOEXEC keeps the descriptor out
    // of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log::error("could not save a dropped image: " + std::string(std::strerror(errno)));
        return std::nullopt;
    }
    const char* data = jpeg.constData();
    qsizetype left = jpeg.size();
    bool ok = true;
    // write() may take only part: if 65536 of 100000 bytes go out, the pointer moves on and 34464
    // are left for the next round. A signal before any byte was written just repeats the call.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, std::size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= n;
    }
    // close() can report a write error that surfaced late, so it counts as a failure and the file
    // is removed.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

} // namespace

bool accepts(const QMimeData& data) {
    // Looser than load(): a web link has URLs and is accepted here, yet load() gives nothing for
    // it.
    if (data.hasUrls() || data.hasImage()) return true;
    for (const QString& format : data.formats())
        if (format.startsWith(QLatin1String("image/"))) return true;
    return false;
}

std::vector<std::string> load(const QMimeData& data) {
    std::vector<std::string> result;
    if (data.hasUrls()) {
        for (const QUrl& url : data.urls()) {
            if (!url.isLocalFile()) continue;
            const std::string path = url.toLocalFile().toStdString();
            if (ImageFiles::isImage(path)) result.push_back(path);
        }
        return result;
    }
    std::optional<std::string> saved;
    // The image Qt offers ready-made goes first; the raw image formats are tried in their order
    // only if that gave no file, up to the first that can be saved.
    if (data.hasImage()) saved = save(qvariant_cast<QImage>(data.imageData()));
    if (!saved) {
        for (const QString& format : data.formats()) {
            if (!format.startsWith(QLatin1String("image/"))) continue;
            saved = saveImage(data.data(format));
            if (saved) break;
        }
    }
    if (saved) result.push_back(*saved);
    return result;
}

std::optional<std::string> folder() {
    const std::string dir = folderPath();
    // The runtime folder is the session's; the cache folder's parents are made where missing.
    const std::string parent = std::filesystem::path(dir).parent_path().string();
    if (parent != absoluteEnv("XDG_RUNTIME_DIR") && !Paths::makeFolders(parent, 0700)) return std::nullopt;
    // An existing entry is accepted here because the check below judges what it really is.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!privateFolder(dir, true)) {
        Log::error("refusing the drop folder " + dir + ": not a private folder of this user");
        return std::nullopt;
    }
    return dir;
}

std::optional<std::string> saveImage(const QByteArray& bytes) {
    return save(decode(bytes));
}

std::shared_ptr<const void> hold(const std::vector<std::string>& paths) {
    const std::string dir = folderPath();
    std::vector<std::string> dropped;
    // Parents are compared as written, without resolving links. A path listed twice is counted
    // twice and later released twice.
    for (const std::string& path : paths)
        if (std::filesystem::path(path).parent_path() == dir) dropped.push_back(path);
    if (dropped.empty()) return nullptr;
    {
        std::lock_guard lock(holdsMutex);
        for (const std::string& path : dropped)
            ++holds()[path];
    }
    // The pointer is null, but the shared_ptr still owns the deleter and runs it when the last
    // copy goes. The handle therefore tests as false even while it holds files.
    return std::shared_ptr<const void>(nullptr, [dropped](const void*) { release(dropped); });
}

void removeStale(std::chrono::seconds age) {
    // At time 10000 with an age of 3600 the cutoff is 6400: a file changed at 6000 goes, one
    // changed at 6401 stays.
    const std::time_t cutoff = std::time(nullptr) - std::time_t(age.count());
    std::lock_guard lock(holdsMutex);
    // Both places: a session without a runtime folder left its drops in the cache folder.
    const std::string current = folderPath(), cache = cacheFolderPath();
    for (const std::string& dir : current == cache ? std::vector{current} : std::vector{current, cache}) {
        if (!privateFolder(dir, false)) continue;
        DIR* listing = ::opendir(dir.c_str());
        if (!listing) continue;
        struct stat st {};
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            // Only plain files are ours to delete here; whatever else is in the folder stays.
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime > cutoff) continue;
            // A held file stays however old it is; its last release deletes it.
            if (holds().count(path)) continue;
            ::unlink(path.c_str());
        }
        ::closedir(listing);
    }
}

} // namespace nodlet::PhotoDrop
