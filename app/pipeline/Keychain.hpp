#pragma once
// The service keys and order tokens in the system keyring: items of the service "NodletKeychain", with
// the accounts "openai", "fal" and "meshy" for the service keys and one account per paid order
// (PaidOrder::tokenAccount). Goes through SecretStore::shared(). lookup() tells "no item" from "the keyring
// didn't say"; get() and set() report no failure (get() reads an unreachable keyring as no item, for callers
// that can carry on without the secret), and a write that fails is logged (never with the secret).
#include <optional>
#include <string>

#include "platform/SecretStore.hpp"

namespace nodlet::Keychain {

inline constexpr const char* service = "NodletKeychain";

/// The stored text, untrimmed; none when there is no item or its bytes are not UTF-8. Throws
/// SecretStore::Unavailable when the keyring can't be asked or doesn't answer: the item is then unknown.
std::optional<std::string> lookup(const std::string& account);
/// The stored text, untrimmed; none when there is no item, its bytes are not UTF-8 or the keyring is
/// unavailable.
std::optional<std::string> get(const std::string& account);
/// Replaces the account's item with `value` in one call; a missing or empty value deletes the item.
/// Returns whether the keyring took the change (callers that must not lose a secret check it).
bool set(const std::optional<std::string>& value, const std::string& account);

} // namespace nodlet::Keychain
