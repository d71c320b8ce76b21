/*
 * Keeps secrets in a map keyed by service and account, with one mutex guarding the items, the
 * switch and the counters. The get, set and remove calls pass through check() first, which counts
 * them and may refuse them. The remaining accessors skip it, so a test can inspect the state while
 * the store is switched off. The scoped wrapper installs a store on construction and passes null
 * to SecretStore::use when it ends.
 */
#include "support/MemorySecretStore.hpp"

namespace nodlet::test {

// Expects the caller to hold mutex_. The count goes up before the throw, so refused calls are
// counted too.
void MemorySecretStore::check() const {
    ++calls_;
    if (!available_) throw Unavailable("the test keyring is switched off");
}

std::optional<std::string> MemorySecretStore::get(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    check();
    const auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::set(const std::string& service, const std::string& account,
                            const std::string& value) {
    std::lock_guard lock(mutex_);
    check();
    items_[{service, account}] = value;
    // Counts even when the stored value was already the same.
    ++writes_;
}

void MemorySecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    check();
    // Removing an absent item is no error and leaves the write count alone.
    if (items_.erase({service, account}) > 0) ++writes_;
}

void MemorySecretStore::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

std::optional<std::string> MemorySecretStore::peek(const std::string& service,
                                                   const std::string& account) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::size_t MemorySecretStore::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

int MemorySecretStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

ScopedMemorySecretStore::ScopedMemorySecretStore() : store_(std::make_shared<MemorySecretStore>()) {
    SecretStore::use(store_);
}

ScopedMemorySecretStore::~ScopedMemorySecretStore() {
    SecretStore::use(nullptr);
}

} // namespace nodlet::test

namespace nodlet::test {

int MemorySecretStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

} // namespace nodlet::test
