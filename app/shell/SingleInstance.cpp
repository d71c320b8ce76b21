#include "shell/SingleInstance.hpp"

#include "platform/Log.hpp"
#include "platform/Paths.hpp"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace nodlet {

namespace {

// The newline ends a message in both directions. The arrays also hold a terminating zero, which is
// why the sends use sizeof minus 1.
constexpr char request[] = "reopen\n";
constexpr char answer[] = "ok\n";

// The folder exists as a real folder (no link), belongs to this user and lets nobody else in.
bool makePrivateFolder(const std::string& folder) {
    // An existing folder is accepted here whatever its mode or owner; the checks below decide
    // about it.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Log::error("nodlet: can't make the instance folder " + folder + ": " + std::strerror(errno));
        return false;
    }
    // Owner and mode are read and changed through this descriptor, so they concern the very folder
    // that was opened even if the path is replaced meanwhile.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Log::error("nodlet: the instance folder " + folder +
                   " is no folder of its own: " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid();
    // The mask picks the group and other bits: 0755 & 077 is 055, so the folder is tightened to
    // 0700, while 0700 gives 0 and stays as it is.
    if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    if (!ok)
        Log::error("nodlet: the instance folder " + folder +
                   " belongs to someone else or can't be made private");
    return ok;
}

bool sameUser(int socketFd) {
    struct ucred peer {};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, so the peer can't state a user of its own choosing.
    return ::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

// One attempt: connect, check the peer, send the request and wait for the answer until `deadline`.
// `retry` is set when nobody listens yet (the instance may be starting).
bool tryReopen(const std::string& path, std::chrono::steady_clock::time_point deadline, bool& retry) {
    retry = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        retry = errno == ENOENT;
        return false;
    }
    // Only a socket of this user's own: anything else in its place is not our instance.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return false;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool done = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        retry = errno == ECONNREFUSED || errno == ENOENT;
    } else if (sameUser(fd) &&
               ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
        std::string received;
        char buffer[16];
        while (received.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Closed unanswered: the instance had more clients than it serves at once. Ask again.
                retry = n == 0 && received.empty();
                break;
            }
            received.append(buffer, std::size_t(n));
        }
        done = received == answer;
    }
    ::close(fd);
    return done;
}

} // namespace

std::string SingleInstance::defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/nodlet";
    return fallbackFolder();
}

std::string SingleInstance::fallbackFolder() {
    // Under the user's own home, unlike a shared /tmp where anyone can make the folder first.
    return Paths::cacheHome() + "/NodletApp/instance";
}

SingleInstance::SingleInstance(std::string folder, std::string fallback)
    : folder_(std::move(folder)), fallback_(std::move(fallback)) {}

struct SingleInstance::Client {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> patience;
    std::string received;
};

SingleInstance::~SingleInstance() {
    for (const auto& client : clients_)
        ::close(client->fd);
    clients_.clear();
    for (const auto& place : places_) {
        place->listening.reset();
        if (place->listenFd >= 0) {
            ::close(place->listenFd);
            // Still ours: the lock is held until the next line.
            ::unlink((place->folder + "/desktop.sock").c_str());
        }
        ::close(place->lockFd); // releases the lock
    }
}

std::string SingleInstance::socketPath() const {
    return folder_ + "/desktop.sock";
}

// The lock in one folder: primary, secondary, or none when the folder can't hold it (logged).
std::optional<SingleInstance::Claim> SingleInstance::lockIn(const std::string& folder, int& fd) {
    if (!makePrivateFolder(folder)) return std::nullopt;
    const std::string lockPath = folder + "/desktop.lock";
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log::error("nodlet: can't open the instance lock " + lockPath + ": " + std::strerror(errno));
        return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        fd = -1;
        if (error == EWOULDBLOCK) return Claim::secondary;
        Log::error("nodlet: can't take the instance lock " + lockPath + ": " + std::strerror(error));
        return std::nullopt;
    }
    return Claim::primary;
}

SingleInstance::Claim SingleInstance::claim() {
    if (!places_.empty()) return Claim::primary;
    const bool hasFallback = !fallback_.empty() && fallback_ != folder_;
    // The fallback's parents may be missing on a new account; the runtime folder's are the session's.
    if (!fallback_.empty()) Paths::makeFolders(std::filesystem::path(fallback_).parent_path().string(), 0700);
    int fd = -1;
    const auto claimed = lockIn(folder_, fd);
    if (!claimed) {
        if (!hasFallback) return Claim::unguarded;
        Log::error("nodlet: the instance guard moves to " + fallback_);
        const auto moved = lockIn(fallback_, fd);
        if (!moved) return Claim::unguarded;
        folder_ = fallback_;
        if (*moved == Claim::primary)
            places_.push_back(std::make_unique<Place>(Place{folder_, fd, -1, nullptr}));
        return *moved;
    }
    if (*claimed == Claim::secondary) return Claim::secondary;
    places_.push_back(std::make_unique<Place>(Place{folder_, fd, -1, nullptr}));
    if (!hasFallback) return Claim::primary;
    int other = -1;
    const auto also = lockIn(fallback_, other);
    if (also == Claim::primary) {
        places_.push_back(std::make_unique<Place>(Place{fallback_, other, -1, nullptr}));
    } else if (also == Claim::secondary) {
        // An instance launched without the runtime folder runs already: it is the one.
        ::close(places_.front()->lockFd);
        places_.clear();
        folder_ = fallback_;
        return Claim::secondary;
    }
    return Claim::primary;
}

bool SingleInstance::askToReopen(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = socketPath();
    for (;;) {
        bool retry = false;
        if (tryReopen(path, deadline, retry)) return true;
        // Gives up when the pause would reach the deadline. With a timeout of 120 ms and attempts
        // that fail at once, they happen at about 0, 50 and 100 ms.
        if (!retry || std::chrono::steady_clock::now() + std::chrono::milliseconds(50) >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool SingleInstance::listen() {
    if (places_.empty()) return false;
    bool main = true;
    for (std::size_t i = 0; i < places_.size(); ++i) {
        const bool ok = places_[i]->listenFd >= 0 || listenOn(*places_[i]);
        if (i == 0) main = ok;
    }
    return main;
}

bool SingleInstance::listenOn(Place& place) {
    const std::string path = place.folder + "/desktop.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        Log::error("nodlet: the instance socket's path is too long: " + path);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Whatever lies there was left in our private folder by an instance that no longer holds the lock,
    // or by a mistake: a folder there would fail every later start. remove_all follows no link.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        Log::error("nodlet: can't listen on " + path + ": " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    place.listenFd = fd;
    place.listening = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    Place* raw = &place;
    connect(place.listening.get(), &QSocketNotifier::activated, this, [this, raw] { accept(*raw); });
    return true;
}

void SingleInstance::accept(Place& place) {
    for (;;) {
        const int fd = ::accept4(place.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Out of descriptors (or another failure): the pending connection stays readable, and the
            // notifier would call again at once for ever. Listen again in a moment.
            place.listening->setEnabled(false);
            QTimer::singleShot(std::chrono::milliseconds(200), this, [this] { resumeAccepting(); });
            return;
        }
        if (!sameUser(fd)) {
            ::close(fd);
            continue;
        }
        // A newcomer asks at once; the client idle longest is the one least likely to.
        if (clients_.size() >= maxClients) drop(*clients_.front());
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        client->patience = std::make_unique<QTimer>();
        client->patience->setSingleShot(true);
        Client* raw = client.get();
        connect(client->notifier.get(), &QSocketNotifier::activated, this, [this, raw] { read(*raw); });
        connect(client->patience.get(), &QTimer::timeout, this, [this, raw] { drop(*raw); });
        client->patience->start(clientPatience);
        clients_.push_back(std::move(client));
    }
}

void SingleInstance::resumeAccepting() {
    for (const auto& place : places_)
        if (place->listening) place->listening->setEnabled(true);
}

void SingleInstance::read(Client& client) {
    char buffer[64];
    for (;;) {
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            client.received.append(buffer, std::size_t(n));
            // The request is one short line; anything longer is not ours.
            if (client.received.size() > 64) return drop(client);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // drop() destroys the client, so nothing may touch the reference afterwards.
        return drop(client); // closed by the peer, or failed
    }
    // A partial line stays in the client until the next activation brings more.
    if (client.received.find('\n') == std::string::npos) return;
    // Kept in a local because drop() frees the received text. The answer goes out before onReopen
    // runs, so the waiting launch doesn't depend on how long reopening takes.
    const bool asked = client.received == request;
    if (asked) ::send(client.fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    drop(client);
    if (asked && onReopen) onReopen();
}

void SingleInstance::drop(Client& client) {
    // Called from the notifier's or the timer's own signal: each goes once that has returned.
    client.notifier->setEnabled(false);
    client.notifier.release()->deleteLater();
    client.patience->stop();
    client.patience.release()->deleteLater();
    ::close(client.fd);
    std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) { return c.get() == &client; });
}

} // namespace nodlet
