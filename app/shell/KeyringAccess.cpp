/*
 * Routes keyring calls to one of two stores by comparing the calling thread with the thread id
 * kept at construction. The choice is made anew on every call, so a single shared object can serve
 * the whole process. install() builds both stores and registers the router.
 */
#include "shell/KeyringAccess.hpp"

namespace nodlet {

KeyringAccess::KeyringAccess(std::shared_ptr<SecretStore> prompting, std::shared_ptr<SecretStore> quiet,
                             std::thread::id guiThread)
    : prompting_(std::move(prompting)), quiet_(std::move(quiet)), guiThread_(guiThread) {}

SecretStore& KeyringAccess::forThisThread() const {
    return std::this_thread::get_id() == guiThread_ ? *quiet_ : *prompting_;
}

std::optional<std::string> KeyringAccess::get(const std::string& service, const std::string& account) {
    return forThisThread().get(service, account);
}

void KeyringAccess::set(const std::string& service, const std::string& account, const std::string& value) {
    forThisThread().set(service, account, value);
}

void KeyringAccess::remove(const std::string& service, const std::string& account) {
    forThisThread().remove(service, account);
}

void KeyringAccess::install() {
    LibsecretStore::Options prompting;
    prompting.allowPrompt = true;
    // Long enough for a person to type the keyring's password.
    prompting.timeout = std::chrono::minutes(2);
    // The thread id is left to its default argument, evaluated on the calling thread, so install()
    // has to run on the GUI thread.
    SecretStore::use(std::make_shared<KeyringAccess>(std::make_shared<LibsecretStore>(prompting),
                                                     std::make_shared<LibsecretStore>()));
}

} // namespace nodlet
