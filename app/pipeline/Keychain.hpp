#pragma once
// The service keys and order tokens in the system keyring: items of the service "NodletKeychain", with
// the accounts "openai", "fal" and "meshy" for the service keys and one account per paid order
// (PaidOrder::tokenAccount). Goes through SecretStore::shared(). Nothing here reports a failure: an
// unreachable keyring reads as no key, and a write that fails is logged (never with the secret).
#include <optional>
#include <string>

namespace nodlet::Keychain {

inline constexpr const char* service = "NodletKeychain";

/// The stored text, untrimmed; none when there is no item, its bytes are not UTF-8 or the keyring is
/// unavailable.
std::optional<std::string> get(const std::string& account);
/// Replaces the account's item with `value` in one call; a missing or empty value deletes the item.
/// Returns whether the keyring took the change (callers that must not lose a secret check it).
bool set(const std::optional<std::string>& value, const std::string& account);

} // namespace nodlet::Keychain
