#pragma once
// The desktop program's keyring: calls made off the GUI thread may show the keyring's unlock prompt, which
// the user can answer while the figures keep moving; calls made on the GUI thread never prompt (a locked
// keyring then reads as empty there), since waiting on a password dialog would freeze every figure.
#include "platform/SecretStore.hpp"

#include <memory>
#include <thread>

namespace nodlet {

class KeyringAccess : public SecretStore {
  public:
    /// `guiThread` is the thread whose calls must never wait on a prompt.
    KeyringAccess(std::shared_ptr<SecretStore> prompting, std::shared_ptr<SecretStore> quiet,
                  std::thread::id guiThread = std::this_thread::get_id());

    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    void set(const std::string& service, const std::string& account, const std::string& value) override;
    void remove(const std::string& service, const std::string& account) override;

    /// Installs it as the process-wide store over the system keyring, the calling thread as the GUI one.
    static void install();

  private:
    SecretStore& forThisThread() const;

    std::shared_ptr<SecretStore> prompting_;
    std::shared_ptr<SecretStore> quiet_;
    std::thread::id guiThread_;
};

} // namespace nodlet
