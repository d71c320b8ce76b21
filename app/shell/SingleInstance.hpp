#pragma once
// One desktop instance per user. The first instance holds a lock in a private folder (mode 0700, owned
// by the user) for as long as it runs and listens on a local socket beside it; a later launch finds the
// lock taken, asks the first over the socket to reopen (as the desktop's "open the application again"
// does) and ends. The lock dies with its process, so whatever a crashed instance left behind never
// blocks a start. Peers are checked on both sides to be the same user.
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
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
        unguarded, ///< the folder can't be made private (logged): run without a guard
    };

    /// $XDG_RUNTIME_DIR/nodlet, or /tmp/nodlet-<uid> where the session sets no runtime folder.
    static std::string defaultFolder();

    explicit SingleInstance(std::string folder = defaultFolder());
    ~SingleInstance() override;

    /// Makes the folder private (creating it, or tightening one of the user's own) and tries the lock.
    /// Needs no QApplication.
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
    void accept();
    void read(Client& client);
    void drop(Client& client);

    std::string folder_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::unique_ptr<QSocketNotifier> listening_;
    std::vector<std::unique_ptr<Client>> clients_;
};

} // namespace nodlet
