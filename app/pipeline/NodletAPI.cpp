/*
 * Client of the order server: it finds the server's address, sends the requests and decodes the
 * replies into checked values. Every request goes through send, which turns any status outside 2xx
 * into a Failure, so the decode functions see only successful replies. createOrder hands over the
 * order's id and token in its JSON body; status, generate and file then present the same token as
 * a bearer header.
 */
#include "pipeline/NodletAPI.hpp"

#include "pipeline/MultipartForm.hpp"
#include "pipeline/OpenAINodletImage.hpp"
#include "platform/Defaults.hpp"
#include "platform/Http.hpp"
#include "platform/Installation.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"
#include "platform/Url.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace nodlet {

namespace {

// Applied as an idle limit, so it bounds silence on the connection and not the length of a whole
// upload or download.
constexpr auto requestTimeout = std::chrono::seconds(120);
// Replies of the JSON endpoints are a few hundred bytes; anything near this is no reply of ours.
constexpr std::size_t maxJsonReplyBytes = std::size_t(8) << 20;

using Json::DecodingError;

// Null counts as missing, and nothing is rounded or converted: 3.0 and "3" are both refused as not
// an integer.
std::int64_t requiredInt64(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw DecodingError(DecodingError::Kind::missingKey, std::string("no \"") + key + "\"");
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // forms need handling. 9223372036854775808, one past INT64_MAX, would turn negative in the
    // cast and is refused first.
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            throw DecodingError(DecodingError::Kind::corrupted, std::string("\"") + key + "\" is too large");
        return std::int64_t(it->get<std::uint64_t>());
    }
    if (!it->is_number_integer())
        throw DecodingError(DecodingError::Kind::corrupted, std::string("\"") + key + "\" is not an integer");
    return it->get<std::int64_t>();
}

const nlohmann::json& replyObject(const nlohmann::json& value) {
    return Json::object(value, "the reply");
}

} // namespace

// Failure

NodletAPI::Failure::Failure(int status, std::string body)
    : Error(describe(status, body)), status_(status), body_(std::move(body)) {}

// The constructor calls this while initializing its base class, before body is moved into body_,
// so the view is still valid.
std::string NodletAPI::Failure::describe(int status, std::string_view body) {
    // The marker is looked for anywhere in the body and under any error status, so the reply need
    // not be JSON for the user to get the promo text.
    if (body.find("invalid_promo") != std::string_view::npos)
        return "That promo code isn\u2019t valid or has been used up.";
    return "Server error " + std::to_string(status) + ": " + Text::prefixCharacters(body, 200);
}

// Wire types

NodletAPI::Configuration NodletAPI::Configuration::decode(std::string_view json) {
    // The parsed value gets a name of its own because replyObject returns a reference, which must
    // not outlive it.
    const auto value = Json::parse(json);
    const auto& object = replyObject(value);
    Configuration configuration;
    // Optional at this point because a price is demanded only in paid mode, which is read next.
    configuration.price = Json::optionalString(object, "price");
    // An absent or null flag leaves the member's default; a value of another type, such as "true"
    // in quotes or 1, is an error.
    if (const auto it = object.find("paywallEnabled"); it != object.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw DecodingError(DecodingError::Kind::corrupted, "\"paywallEnabled\" is not a Boolean");
        configuration.paywallEnabled = it->get<bool>();
    }
    // Nothing is trimmed: a price of spaces is a price.
    if (configuration.paywallEnabled && (!configuration.price || configuration.price->empty()))
        throw DecodingError(DecodingError::Kind::corrupted, "Paid mode requires a price");
    return configuration;
}

NodletAPI::Promo NodletAPI::Promo::decode(std::string_view json) {
    const auto value = Json::parse(json);
    const auto& object = replyObject(value);
    return Promo{Json::requiredString(object, "code"), requiredInt64(object, "percentOff"),
                 Json::requiredString(object, "price")};
}

NodletAPI::Ticket NodletAPI::Ticket::decode(std::string_view json) {
    const auto value = Json::parse(json);
    const auto& object = replyObject(value);
    return Ticket{Json::requiredString(object, "orderId"), Json::requiredString(object, "token"),
                  Json::optionalString(object, "checkoutUrl")};
}

NodletAPI::Status NodletAPI::Status::decode(std::string_view json) {
    const auto value = Json::parse(json);
    const auto& object = replyObject(value);
    Status status;
    status.id = Json::requiredString(object, "id");
    status.status = Json::requiredString(object, "status");
    status.stage = Json::optionalString(object, "stage");
    status.error = Json::optionalString(object, "error");
    status.reason = Json::optionalString(object, "reason");
    status.attemptsLeft = requiredInt64(object, "attemptsLeft");
    for (const auto& name : Json::requiredArray(object, "files")) {
        // One bad entry rejects the whole status, so files never holds a partial list.
        if (!name.is_string())
            throw DecodingError(DecodingError::Kind::corrupted, "a file name is not a string");
        status.files.push_back(name.get<std::string>());
    }
    status.checkoutUrl = Json::optionalString(object, "checkoutUrl");
    return status;
}

// A failed order with attemptsLeft 1 can resume, with 0 it can't. Any status not named here,
// including one the server adds later, answers false.
bool NodletAPI::Status::canResumeWithoutPayment() const {
    if (status == "ready" || status == "paid" || status == "generating" || status == "complete") return true;
    return status == "failed" && attemptsLeft > 0;
}

bool NodletAPI::Status::lists(std::string_view name) const {
    return std::find(files.begin(), files.end(), name) != files.end();
}

// Address

std::optional<NodletAPI> NodletAPI::configured() {
    // Highest priority first: the environment variable, the stored default, then the
    // installation's own address.
    std::optional<std::string> candidates[3];
    if (const char* environment = std::getenv("NODLET_API_BASE")) candidates[0] = environment;
    candidates[1] = Defaults::standard().string("apiBase");
    candidates[2] = Installation::current().apiBase;
    for (const auto& candidate : candidates) {
        if (!candidate) continue;
        const std::string trimmed = Text::trimWhitespace(*candidate);
        // A blank entry counts as not given, so setting NODLET_API_BASE to an empty string falls
        // through to the next candidate.
        if (trimmed.empty()) continue;
        // The first address given decides; a broken one turns paid mode off rather than falling back.
        if (auto base = validatedBase(trimmed)) return NodletAPI(std::move(*base));
        return std::nullopt;
    }
    return std::nullopt;
}

// Returns the text unchanged when it is accepted. https may name any host; plain http is limited
// to this machine, since requests carry order tokens that would otherwise cross the network
// unencrypted.
std::optional<std::string> NodletAPI::validatedBase(std::string_view text) {
    const auto parts = Url::split(text);
    if (!parts || parts->host.empty()) return std::nullopt;
    // Paths are appended to the base later, which leaves no place for a query or fragment in it.
    if (parts->userInfo || parts->query || parts->fragment) return std::nullopt;
    if (parts->scheme == "https") return std::string(text);
    if (parts->scheme == "http") {
        const std::string& host = parts->host;
        // Both spellings of the IPv6 loopback address are listed, so the test holds with or
        // without brackets.
        if (host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1")
            return std::string(text);
    }
    return std::nullopt;
}

std::string NodletAPI::address(std::string_view relativePath) const {
    return Url::appendingPath(base_, relativePath);
}

// Requests

std::string NodletAPI::send(const std::string& method, const std::string& relativePath, std::string body,
                            const std::string& contentType, const std::string* token, std::size_t maxReply,
                            std::stop_token stop) const {
    Http::Request request;
    request.method = method;
    request.url = address(relativePath);
    // A null token means the call needs no order authorization: configuration, checkPromo and
    // createOrder pass none.
    if (token) request.headers.push_back(Http::bearer(*token));
    if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
    request.body = std::move(body);
    request.idleTimeout = requestTimeout;
    // The limit is the caller's: small for JSON replies, maxFileBytes for files.
    request.maxReplyBytes = maxReply;
    Http::Response reply = Http::send(request, stop);
    // An error reply is never decoded, whatever it holds.
    if (reply.status < 200 || reply.status > 299)
        throw Failure(reply.status, Text::decodeUtf8Lossy(reply.body));
    // A member of a local isn't moved on return by itself; without std::move a large file would be
    // copied here.
    return std::move(reply.body);
}

namespace {
std::string orderPath(const PaidOrder& order) {
    return "v1/orders/" + Url::pathSegment(order.orderId);
}
} // namespace

NodletAPI::Configuration NodletAPI::configuration(std::stop_token stop) const {
    return Configuration::decode(send("GET", "v1/config", {}, {}, nullptr, maxJsonReplyBytes, stop));
}

NodletAPI::Promo NodletAPI::checkPromo(const std::string& code, std::stop_token stop) const {
    const nlohmann::json body = {{"code", code}};
    return Promo::decode(
        send("POST", "v1/promo", body.dump(), "application/json", nullptr, maxJsonReplyBytes, stop));
}

NodletAPI::Ticket NodletAPI::createOrder(const PaidOrder& order, std::stop_token stop) const {
    // Id and token both come from the caller's order, so repeating the call with the same order
    // sends the same pair.
    nlohmann::json body = {{"orderId", order.orderId}, {"token", order.token}};
    // Without a promo the key is left out, not sent as null.
    if (order.promo) body["promo"] = *order.promo;
    return Ticket::decode(
        send("POST", "v1/orders", body.dump(), "application/json", nullptr, maxJsonReplyBytes, stop));
}

NodletAPI::Status NodletAPI::status(const PaidOrder& order, std::stop_token stop) const {
    return Status::decode(send("GET", orderPath(order), {}, {}, &order.token, maxJsonReplyBytes, stop));
}

void NodletAPI::generate(const PaidOrder& order, const std::vector<std::string>& photos,
                         std::stop_token stop) const {
    MultipartForm form;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        // Checked before each photo, so a stop request takes effect between preparations and
        // before anything is sent. The upload starts only once the whole form is in memory.
        throwIfCancelled(stop);
        // Part names repeat while file names count from 1: two photos give photo1.jpg and
        // photo2.jpg, both under "photos".
        form.addFile("photos", "photo" + std::to_string(i + 1) + ".jpg", "image/jpeg",
                     OpenAINodletImage::prepare(photos[i]));
    }
    form.close();
    const std::string contentType = form.contentType();
    // The reply's text is dropped: returning without an exception means the server accepted the
    // photos, and the order's state is read through status.
    send("POST", orderPath(order) + "/generate", std::move(form.body), contentType, &order.token,
         maxJsonReplyBytes, stop);
}

std::vector<std::uint8_t> NodletAPI::file(const PaidOrder& order, const std::string& name,
                                          std::stop_token stop) const {
    // The name is encoded as a single path segment, like the order id in orderPath.
    const std::string body = send("GET", orderPath(order) + "/files/" + Url::pathSegment(name), {}, {},
                                  &order.token, maxFileBytes, stop);
    // Text and vector exist side by side during this copy, so the peak is about twice the file's
    // size.
    return std::vector<std::uint8_t>(body.begin(), body.end());
}

} // namespace nodlet
