/*
 * Serves secrets by calling thread: the GUI thread gets remembered answers or an exception, and
 * other threads talk to the prompting store and record what it said. Both sides meet in known_,
 * whose mutex guards the answers and the set of open questions. An entry holding no value means
 * the keyring has no such item, while a missing entry means its answer is unknown. Work from the
 * GUI thread is queued on background_, which later updates known_ for the next call.
 */
#include "shell/KeyringAccess.hpp"

#include "platform/Log.hpp"

namespace nodlet {

KeyringAccess::KeyringAccess(std::shared_ptr<SecretStore> prompting, std::shared_ptr<SecretStore> quiet,
                             std::thread::id guiThread)
    : prompting_(std::move(prompting)), quiet_(std::move(quiet)), guiThread_(guiThread),
      known_(std::make_shared<Known>()) {}

KeyringAccess::~KeyringAccess() {
    settle(std::chrono::seconds(1));
}

bool KeyringAccess::settle(std::chrono::milliseconds limit) {
    return background_.settle(limit);
}

bool KeyringAccess::drain(std::chrono::milliseconds limit) {
    return background_.settle(limit, true);
}

void KeyringAccess::remember(const Key& key, std::optional<std::string> value) {
    std::lock_guard lock(known_->mutex);
    known_->items[key] = std::move(value);
}

void KeyringAccess::forget(const Key& key) {
    std::lock_guard lock(known_->mutex);
    known_->items.erase(key);
}

std::optional<std::string> KeyringAccess::get(const std::string& service, const std::string& account) {
    const Key key{service, account};
    if (!onGuiThread()) {
        try {
            auto value = prompting_->get(service, account);
            remember(key, value);
            return value;
        } catch (const Unavailable&) {
            // The earlier answer may no longer hold, so the GUI thread has to ask again.
            forget(key);
            throw;
        }
    }
    {
        std::lock_guard lock(known_->mutex);
        if (const auto it = known_->items.find(key); it != known_->items.end()) return it->second;
        // One question per item at a time, however often a figure is moved meanwhile.
        if (!known_->asking.insert(key).second)
            throw Unavailable("Couldn't read from the system keyring: it hasn't answered yet");
    }
    // The closure holds the quiet store and known_ by shared pointer, not this, because it may
    // outlive the object. The final false marks a read, which settle doesn't wait for; writes pass
    // true.
    background_.post(
        [store = quiet_, known = known_, key] {
            // Outer empty: the read failed and nothing is recorded. Inner empty: the keyring
            // answered that there is no item, which is recorded.
            std::optional<std::optional<std::string>> answer;
            try {
                answer = store->get(key.first, key.second);
            } catch (const Unavailable& e) {
                Log::info(std::string(e.what()) + " (account " + key.second + ")");
            }
            std::lock_guard lock(known->mutex);
            // Done after a failure too, or the item could never be asked for again.
            known->asking.erase(key);
            // try_emplace keeps an entry made while the read was under way, such as the one from
            // remove, because it is newer than this answer.
            if (answer) known->items.try_emplace(key, std::move(*answer));
        },
        false);
    throw Unavailable("Couldn't read from the system keyring: it hasn't answered yet");
}

void KeyringAccess::set(const std::string& service, const std::string& account, const std::string& value) {
    const Key key{service, account};
    if (!onGuiThread()) {
        try {
            prompting_->set(service, account, value);
            remember(key, value);
        } catch (const Unavailable&) {
            forget(key);
            throw;
        }
        return;
    }
    // Until the write is done, a read must not return the old value; it asks again and queues
    // behind the write.
    forget(key);
    background_.post(
        [store = quiet_, known = known_, key, value] {
            try {
                store->set(key.first, key.second, value);
                std::lock_guard lock(known->mutex);
                known->items[key] = value;
            } catch (const Unavailable& e) {
                Log::error(std::string(e.what()) + " (account " + key.second + ")");
            }
        },
        true);
    // Not stored yet: the caller keeps its copy until a later read finds the value in place.
    throw Unavailable("Couldn't save to the system keyring yet: the write is on its way");
}

void KeyringAccess::remove(const std::string& service, const std::string& account) {
    const Key key{service, account};
    if (!onGuiThread()) {
        try {
            prompting_->remove(service, account);
            remember(key, std::nullopt);
        } catch (const Unavailable&) {
            forget(key);
            throw;
        }
        return;
    }
    // Takes effect for readers at once, before the keyring has removed anything, and unlike set
    // this path doesn't throw.
    remember(key, std::nullopt);
    // Nothing is lost when this fails: an item left behind is only an item too many.
    background_.post(
        [store = quiet_, known = known_, key] {
            try {
                store->remove(key.first, key.second);
            } catch (const Unavailable& e) {
                Log::error(std::string(e.what()) + " (account " + key.second + ")");
                std::lock_guard lock(known->mutex);
                // The item may still exist, so "no item" is withdrawn and the next read asks the
                // keyring.
                known->items.erase(key);
            }
        },
        true);
}

namespace {
// Weak, so the slot doesn't keep the store alive; installed() returns null before install() and
// after the store is gone.
std::weak_ptr<KeyringAccess>& installedSlot() {
    static std::weak_ptr<KeyringAccess> slot;
    return slot;
}
} // namespace

void KeyringAccess::install() {
    LibsecretStore::Options prompting;
    prompting.allowPrompt = true;
    // Long enough for a person to type the keyring's password; every other step has the usual few seconds.
    prompting.promptTimeout = std::chrono::minutes(2);
    // The thread id is left to its default, the calling thread, so install() has to run on the GUI
    // thread.
    const auto access = std::make_shared<KeyringAccess>(std::make_shared<LibsecretStore>(prompting),
                                                        std::make_shared<LibsecretStore>());
    installedSlot() = access;
    SecretStore::use(access);
}

std::shared_ptr<KeyringAccess> KeyringAccess::installed() {
    return installedSlot().lock();
}

} // namespace nodlet
