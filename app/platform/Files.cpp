/*
 * Reads whole regular files into memory under a byte limit, replaces files through a temporary
 * file and a rename, and answers simple questions about paths. Failed reads and writes leave as
 * FileError with the system's reason where there is one, whereas the path queries turn any stat
 * failure into false. Nothing is kept between calls.
 */
#include "platform/Files.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace nodlet::Files {

namespace {
// Reads errno, so it has to run before cleanup calls such as unlink, which may overwrite it;
// writeAtomically therefore builds its message first and deletes the temporary file afterwards.
std::string describe(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

struct Fd {
    // -1 means that nothing is owned, so the destructor closes only a descriptor that open really
    // returned.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
} // namespace

std::vector<std::uint8_t> read(const std::string& path, std::uint64_t maxBytes) {
    Fd f;
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; only regular files are
    // read, so the flag is dropped again once the file is known to be one.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) throw FileError(describe("Couldn't open", path));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw FileError(describe("Couldn't read", path));
    if (S_ISDIR(st.st_mode)) throw FileError("Couldn't read " + path + ": it is a folder");
    if (!S_ISREG(st.st_mode)) throw FileError("Couldn't read " + path + ": it is not a regular file");
    const int flags = ::fcntl(f.fd, F_GETFL);
    if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw FileError(describe("Couldn't read", path));
    // Refuses by the stated size before any memory is reserved for it.
    if (std::uint64_t(st.st_size) > maxBytes) throw FileError("Couldn't read " + path + ": the file is too large");
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(describe("Couldn't read", path));
        }
        if (n == 0) break;
        // Checked again with the bytes really read, because the file may grow after fstat. The
        // limit is inclusive: a file of exactly maxBytes passes.
        if (out.size() + std::size_t(n) > maxBytes) throw FileError("Couldn't read " + path + ": the file is too large");
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

std::string readText(const std::string& path, std::uint64_t maxBytes) {
    const auto bytes = read(path, maxBytes);
    return std::string(bytes.begin(), bytes.end());
}

void writeAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode) {
    // The process and thread ids keep concurrent writers from sharing one temporary file.
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    Fd f;
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (f.fd < 0) throw FileError(describe("Couldn't write", path));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
        // taken.
        const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string message = describe("Couldn't write", path);
            ::unlink(tmp.c_str());
            throw FileError(message);
        }
        done += std::size_t(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(f.fd) != 0 || ::close(f.fd) != 0) {
        f.fd = -1;
        const std::string message = describe("Couldn't write", path);
        ::unlink(tmp.c_str());
        throw FileError(message);
    }
    // Already closed: without this the destructor would close the number again, and another thread
    // may have been given it by then.
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string message = describe("Couldn't write", path);
        ::unlink(tmp.c_str());
        throw FileError(message);
    }
}

void writeAtomically(const std::string& path, const std::string& text, unsigned mode) {
    writeAtomically(path, std::vector<std::uint8_t>(text.begin(), text.end()), mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string extension(const std::string& path) {
    // Only the last suffix counts: "a.tar.GZ" gives "gz", and a name such as ".profile" has none.
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

} // namespace nodlet::Files
