#pragma once
// An in-memory secret store for unit tests of the logic above the keyring. It can be switched to behave
// like an unreachable keyring, and counts writes so tests can tell a rewrite from a no-op.
#include "platform/SecretStore.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace nodlet::test {

class MemorySecretStore : public SecretStore {
  public:
    std::optional<std::string> get(const std::string& service, const std::string& account) override;
    void set(const std::string& service, const std::string& account, const std::string& value) override;
    void remove(const std::string& service, const std::string& account) override;

    /// While true every call throws Unavailable.
    void setAvailable(bool available);
    /// The item's value without going through the availability switch.
    std::optional<std::string> peek(const std::string& service, const std::string& account) const;
    std::size_t itemCount() const;
    int writes() const;
    /// Every get, set and remove asked of the store, answered or not.
    int calls() const;

  private:
    void check() const;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    bool available_ = true;
    int writes_ = 0;
    mutable int calls_ = 0;
};

/// Installs a fresh MemorySecretStore as SecretStore::shared() for the lifetime of the object.
class ScopedMemorySecretStore {
  public:
    ScopedMemorySecretStore();
    ~ScopedMemorySecretStore();
    MemorySecretStore& operator*() const { return *store_; }
    MemorySecretStore* operator->() const { return store_.get(); }

  private:
    std::shared_ptr<MemorySecretStore> store_;
};

} // namespace nodlet::test
