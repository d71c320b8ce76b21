/*
 * Lets one process per user hold a file lock and answer later launches over a local socket.
 * claim() comes first and decides the role: the lock's holder goes on to listen(), a process that
 * finds it taken goes on to askToReopen(). On the listening side accept() makes a Client for each
 * connection of the same user, read() gathers its line, answers and calls onReopen, and drop()
 * ends it. The descriptors are nonblocking there and driven by Qt notifiers, while the asking side
 * simply blocks until its deadline.
 */
#include "shell/SingleInstance.hpp"

#include "platform/Log.hpp"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
        // No socket file yet can mean that the lock's holder has not reached listen(), so this is
        // worth another attempt.
        retry = errno == ENOENT;
        return false;
    }
    // Only a socket of this user's own: anything else in its place is not our instance.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return false;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too, hence >= and not >.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool done = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Refused means a socket file without a listener: a leftover, or one that is bound but not
        // listening yet. The file can also vanish after the lstat, since listen() unlinks the path
        // before binding it anew.
        retry = errno == ECONNREFUSED || errno == ENOENT;
    } else if (sameUser(fd) &&
               ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
        std::string received;
        char buffer[16];
        // A stream may deliver the answer in pieces, such as "o" and then "k\n", so reading goes
        // on to the newline. The time left is worked out afresh in each round, so neither pieces
        // nor interrupted polls extend the deadline.
        while (received.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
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
    // A relative value is ignored. The fallback carries the user id because /tmp is shared by all
    // users.
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/nodlet";
    return "/tmp/nodlet-" + std::to_string(::getuid());
}

SingleInstance::SingleInstance(std::string folder) : folder_(std::move(folder)) {}

// One accepted connection. It is held by pointer so that its address stays the same while clients_
// grows; the notifier's lambda keeps that address.
struct SingleInstance::Client {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::string received;
};

SingleInstance::~SingleInstance() {
    for (const auto& client : clients_)
        ::close(client->fd);
    clients_.clear();
    listening_.reset();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath().c_str()); // still ours: the lock is held until the next line
    }
    if (lockFd_ >= 0) ::close(lockFd_); // releases the lock
}

std::string SingleInstance::socketPath() const {
    return folder_ + "/desktop.sock";
}

SingleInstance::Claim SingleInstance::claim() {
    // A repeated call must stop here: flock treats a second open of the same file as a rival even
    // within one process, so the instance would find itself secondary.
    if (lockFd_ >= 0) return Claim::primary;
    if (!makePrivateFolder(folder_)) return Claim::unguarded;
    const std::string lockPath = folder_ + "/desktop.lock";
    // The lock belongs to the open file, so a child program inheriting the descriptor would keep
    // it alive after this process; O_CLOEXEC prevents that. The lock file itself is left in place
    // at the end, since a new file under the same name could be locked alongside the old one.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Log::error("nodlet: can't open the instance lock " + lockPath + ": " + std::strerror(errno));
        return Claim::unguarded;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close() may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Claim::secondary;
        Log::error("nodlet: can't take the instance lock " + lockPath + ": " + std::strerror(error));
        return Claim::unguarded;
    }
    lockFd_ = fd;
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
    if (listenFd_ >= 0) return true;
    // Without the lock the unlink below could remove the socket of a running instance.
    if (lockFd_ < 0) return false;
    const std::string path = socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        Log::error("nodlet: the instance socket's path is too long: " + path);
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Whatever lies there was left by an instance that no longer holds the lock.
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The order counts: connections are refused until listen(), so the file has mode 0600 before
    // anyone can connect. The chain stops at the first failure, which leaves that call's errno for
    // the log.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        Log::error("nodlet: can't listen on " + path + ": " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    listenFd_ = fd;
    listening_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(listening_.get(), &QSocketNotifier::activated, this, [this] { accept(); });
    return true;
}

void SingleInstance::accept() {
    // Several launches may wait behind one activation, so this takes connections until accept4
    // fails, normally because none is left.
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (!sameUser(fd)) {
            ::close(fd);
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        Client* raw = client.get();
        connect(client->notifier.get(), &QSocketNotifier::activated, this, [this, raw] { read(*raw); });
        clients_.push_back(std::move(client));
    }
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
    // Called from the notifier's own signal: it goes once that has returned.
    client.notifier->setEnabled(false);
    // Ownership is released first; otherwise erasing the client below would delete the notifier
    // inside its own signal.
    client.notifier.release()->deleteLater();
    ::close(client.fd);
    std::erase_if(clients_, [&](const std::unique_ptr<Client>& c) { return c.get() == &client; });
}

} // namespace nodlet
