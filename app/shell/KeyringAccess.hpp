#pragma once
// The desktop program's keyring. The GUI thread never waits on it at all: a keyring that is slow, hung or
// showing its unlock prompt would freeze every figure. Calls made there answer at once from what the
// keyring has told this process before, and anything else is asked on the keyring's own thread: a read
// it can't answer yet throws Unavailable ("unknown", never "no item") and fills in the answer for the
// next call, a write goes to that thread and reports Unavailable, so that a caller that must not lose a
// secret keeps its own copy until the keyring has it. Calls made off the GUI thread go to the keyring
// directly and may show its unlock prompt, which the user can answer while the figures keep moving.
#include "platform/SecretStore.hpp"
#include "platform/SerialWorker.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace nodlet {

class KeyringAccess : public SecretStore {
  public:
    /// `guiThread` is the thread whose calls must never wait on the keyring; `quiet` serves the work it
    /// hands to the keyring's thread (no prompt appears for a figure being moved), `prompting` every
    /// other thread.
    KeyringAccess(std::shared_ptr<SecretStore> prompting, std::shared_ptr<SecretStore> quiet,
                  std::thread::id guiThread = std::this_thread::get_id());
    /// Waits for handed-over writes at most a second, then leaves the keyring's thread to end on its own.
    ~KeyringAccess() override;
    KeyringAccess(const KeyringAccess&) = delete;
    KeyringAccess& operator=(const KeyringAccess&) = delete;

    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    void set(const std::string& service, const std::string& account, const std::string& value) override;
    void remove(const std::string& service, const std::string& account) override;

    /// Waits until the writes handed to the keyring's thread are done, or `limit` has passed; returns
    /// whether they are. Quitting waits here, never longer than its limit; reads are not waited for.
    bool settle(std::chrono::milliseconds limit);
    /// Waits until all work handed to the keyring's thread, reads included, is done or `limit` has
    /// passed; returns whether it is.
    bool drain(std::chrono::milliseconds limit);

    /// Installs it as the process-wide store over the system keyring, the calling thread as the GUI one.
    static void install();
    /// The installed one, when install() ran.
    static std::shared_ptr<KeyringAccess> installed();

  private:
    using Key = std::pair<std::string, std::string>;

    void remember(const Key& key, std::optional<std::string> value);
    void forget(const Key& key);
    bool onGuiThread() const { return std::this_thread::get_id() == guiThread_; }

    std::shared_ptr<SecretStore> prompting_;
    std::shared_ptr<SecretStore> quiet_;
    std::thread::id guiThread_;
    /// What the keyring last said of each item; shared with the work on the keyring's thread.
    struct Known {
        std::mutex mutex;
        std::map<Key, std::optional<std::string>> items;
        std::set<Key> asking;
    };
    std::shared_ptr<Known> known_;
    /// The keyring's own thread: work handed over by the GUI thread, in order; it may outlive this store
    /// when the keyring never answers, and quitting doesn't wait for it.
    SerialWorker background_;
};

} // namespace nodlet
