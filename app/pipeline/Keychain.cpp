/*
 * Thin wrappers that put one fixed service name on calls to the shared secret store. They differ
 * in what becomes of SecretStore::Unavailable: lookup lets it through, get and set log it and
 * return a plain result.
 */
#include "pipeline/Keychain.hpp"

#include "platform/Log.hpp"
#include "platform/SecretStore.hpp"

namespace nodlet::Keychain {

std::optional<std::string> lookup(const std::string& account) {
    return SecretStore::shared()->get(service, account);
}

std::optional<std::string> get(const std::string& account) {
    try {
        return SecretStore::shared()->get(service, account);
    } catch (const SecretStore::Unavailable& e) {
        Log::info(std::string(e.what()) + " (account " + account + ")");
        return std::nullopt;
    }
}

bool set(const std::optional<std::string>& value, const std::string& account) {
    try {
        // An empty string takes the same path as nullopt, so no empty item is ever written.
        if (value && !value->empty())
            SecretStore::shared()->set(service, account, *value);
        else
            SecretStore::shared()->remove(service, account);
        return true;
    } catch (const SecretStore::Unavailable& e) {
        Log::error(std::string(e.what()) + " (account " + account + ")");
        return false;
    }
}

} // namespace nodlet::Keychain
