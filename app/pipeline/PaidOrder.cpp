/*
 * Converts a paid order to and from JSON and keeps its token apart from the other fields where
 * possible. store puts the token in the secret store and returns JSON without it; if that store is
 * unavailable, the token stays in the JSON. load accepts both forms, looking up the token only
 * when the JSON holds none. Both sides derive the account name from the order id, so a changed id
 * would no longer find its token.
 */
#include "pipeline/PaidOrder.hpp"

#include "pipeline/Keychain.hpp"
#include "platform/Log.hpp"
#include "platform/SecretStore.hpp"

namespace nodlet {

namespace {
// Missing and null both read as absent; any other non-matching type is a decode error.
template <typename T> std::optional<T> optionalField(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    // Every type other than bool takes the text branch, so T has to be bool or std::string.
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            throw PaidOrder::DecodeError(std::string("The order's \"") + key + "\" is not a Boolean");
    } else {
        if (!it->is_string())
            throw PaidOrder::DecodeError(std::string("The order's \"") + key + "\" is not a text");
    }
    return it->get<T>();
}
} // namespace

nlohmann::ordered_json PaidOrder::toJson(bool withToken) const {
    // The ordered type keeps the keys in the sequence they are added here; the plain json type
    // would sort them.
    nlohmann::ordered_json json;
    json["orderId"] = orderId;
    if (withToken) json["token"] = token;
    if (checkoutUrl) json["checkoutUrl"] = *checkoutUrl;
    if (apiBase) json["apiBase"] = *apiBase;
    if (creationPending) json["creationPending"] = *creationPending;
    if (promo) json["promo"] = *promo;
    return json;
}

PaidOrder PaidOrder::fromJson(const nlohmann::json& json) {
    if (!json.is_object()) throw DecodeError("The order is not a JSON object");
    const auto id = json.find("orderId");
    if (id == json.end() || !id->is_string()) throw DecodeError("The order has no \"orderId\" text");
    PaidOrder order;
    order.orderId = id->get<std::string>();
    // A missing token is no error here, as store normally leaves it out. Only the order id is
    // required.
    order.token = optionalField<std::string>(json, "token").value_or("");
    order.checkoutUrl = optionalField<std::string>(json, "checkoutUrl");
    order.apiBase = optionalField<std::string>(json, "apiBase");
    order.creationPending = optionalField<bool>(json, "creationPending");
    order.promo = optionalField<std::string>(json, "promo");
    return order;
}

nlohmann::ordered_json PaidOrder::store() const {
    // Without a token the secret store is not touched, so an entry already saved for this order
    // stays.
    if (token.empty()) return toJson(false);
    const std::string account = tokenAccount(orderId);
    try {
        auto secrets = SecretStore::shared();
        // Writing only on a change keeps every figure move from rewriting the credential.
        if (secrets->get(Keychain::service, account) != token)
            secrets->set(Keychain::service, account, token);
        return toJson(false);
    } catch (const SecretStore::Unavailable& e) {
        Log::error(std::string(e.what()) + "; the order " + orderId + " keeps its token in the preferences");
        return toJson(true);
    }
}

PaidOrder PaidOrder::load(const nlohmann::json& json) {
    PaidOrder order = fromJson(json);
    const auto it = json.find("token");
    // The JSON is asked, not order.token, because fromJson turns a missing token into an empty
    // string and the difference would be lost.
    const bool carriesToken = it != json.end() && it->is_string();
    if (!carriesToken) order.token = Keychain::get(tokenAccount(order.orderId)).value_or("");
    return order;
}

void PaidOrder::forgetToken(const std::string& orderId) {
    Keychain::set(std::nullopt, tokenAccount(orderId));
}

} // namespace nodlet
