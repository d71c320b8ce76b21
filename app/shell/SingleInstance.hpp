#pragma once
// One desktop instance per user. The first instance holds a lock in a private folder (mode 0700, owned
// by the user) for as long as it runs and listens on a local socket beside it; a later launch finds the
// lock taken, asks the first over the socket to reopen (as the desktop's "open the application again"
// does) and ends. The lock dies with its process, so whatever a crashed instance left behind never
// blocks a start, and whatever lies in the socket's place is replaced. Peers are checked on both sides
// to be the same user. When the runtime folder can't hold the guard (missing, unwritable, a link, or
// made by someone else) the guard moves to a private folder under the user's cache folder; the guard
// never silently turns itself off. An instance in the runtime folder holds the fallback's lock too and
// answers there, so that a launch from an environment without the runtime folder finds it as well.
//
// The socket serves a few clients at once and drops one that hasn't asked within a second and a half, so
// that idle connections never use up the program's descriptors.
#include <QObject>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSocketNotifier;

namespace nodlet {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    enum class Claim {
        primary,   ///< this process is the instance; listen() next
        secondary, ///< another instance runs; askToReopen() next
        unguarded, ///< neither folder can be made private (logged): no guard is possible
    };

    /// $XDG_RUNTIME_DIR/nodlet, or the fallback folder where the session sets no runtime folder.
    static std::string defaultFolder();
    /// <cache home>/NodletApp/instance: where the guard goes when the first folder can't hold it.
    static std::string fallbackFolder();

    /// Clients served at once; a newer one takes the place of the one idle longest.
    static constexpr std::size_t maxClients = 8;
    /// How long a client may take to ask before it is dropped.
    static constexpr std::chrono::milliseconds clientPatience{1500};

    explicit SingleInstance(std::string folder = defaultFolder(), std::string fallback = fallbackFolder());
    ~SingleInstance() override;

    /// Makes the folder private (creating it, or tightening one of the user's own) and tries the lock;
    /// when that folder can't be used, the fallback folder the same way (folder() then names it). Needs
    /// no QApplication.
    Claim claim();
    /// For a secondary: asks the running instance to reopen and waits for its answer, at most `timeout`
    /// (including the moment a just-started instance needs to begin listening). True once it answered.
    /// Needs no QApplication.
    bool askToReopen(std::chrono::milliseconds timeout);
    /// For the primary, on the GUI thread once the QApplication exists: listens for later launches.
    /// Each request calls onReopen on the GUI thread. False (logged) when the socket can't be made.
    bool listen();

    std::function<void()> onReopen;

    const std::string& folder() const { return folder_; }
    std::string socketPath() const;

  private:
    struct Client;
    /// A folder whose lock this instance holds, and its socket once listening.
    struct Place {
        std::string folder;
        int lockFd = -1;
        int listenFd = -1;
        std::unique_ptr<QSocketNotifier> listening;
    };
    /// The lock in one folder: primary (the descriptor in `fd`), secondary, or none when the folder
    /// can't hold it (logged).
    static std::optional<Claim> lockIn(const std::string& folder, int& fd);
    bool listenOn(Place& place);
    void accept(Place& place);
    void read(Client& client);
    void drop(Client& client);
    void resumeAccepting();

    std::string folder_;
    std::string fallback_;
    /// Empty, or the folder's place first and the fallback's after it.
    std::vector<std::unique_ptr<Place>> places_;
    std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace nodlet
