#pragma once
// The client's record of one paid order, carried inside a figure record so that an unfinished order
// survives restarts. Its stored JSON holds every field but the token; the token (the order's bearer
// credential) lives in the system keyring under the order's own account. Only while the keyring cannot
// take it does the token stay in the JSON, so that a paid order can always be resumed; the next
// successful store() moves it into the keyring.
#include "platform/Error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace nodlet {

struct PaidOrder {
    /// A JSON form that is no order: a missing "orderId", or a field of the wrong type.
    class DecodeError : public Error {
      public:
        using Error::Error;
    };

    /// "ord_" and 32 upper-case hexadecimal digits, invented by the client.
    std::string orderId;
    /// 64 upper-case hexadecimal digits, invented by the client; "" when neither the JSON nor the keyring
    /// had it (the server then refuses the order's requests).
    std::string token;
    std::optional<std::string> checkoutUrl;
    /// The absolute text of the order server base address the order was made on.
    std::optional<std::string> apiBase;
    /// True from the moment the client invents the order until the server accepted it.
    std::optional<bool> creationPending;
    std::optional<std::string> promo;

    /// All six fields; an absent optional equals only an absent one.
    bool operator==(const PaidOrder&) const = default;

    /// The JSON object: "orderId" always, each optional only when present, never null; "token" only when
    /// `withToken` (the token is otherwise kept by the keyring, see store()).
    nlohmann::ordered_json toJson(bool withToken = false) const;
    /// Reads the JSON form: "orderId" must be a string; the optionals may be missing or null; other keys
    /// are ignored. The token is the "token" string when present, else "" (see load()). Throws DecodeError.
    static PaidOrder fromJson(const nlohmann::json& json);

    /// The keyring account of an order's token.
    static std::string tokenAccount(const std::string& orderId) { return "order:" + orderId; }

    /// The stored JSON form with the token moved into the keyring: the keyring item is written only when
    /// it differs from the token, and when the keyring cannot take it (or cannot be read) the token stays
    /// in the JSON. An empty token is never stored.
    nlohmann::ordered_json store() const;
    /// Reads a stored order: fromJson(), then, when the JSON carried no token, the keyring item of the
    /// order's account. Throws DecodeError.
    static PaidOrder load(const nlohmann::json& json);
    /// Deletes the keyring item of an order that is no longer stored. Failures are logged.
    static void forgetToken(const std::string& orderId);
};

} // namespace nodlet
