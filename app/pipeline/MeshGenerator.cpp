/*
 * Turns replies of the 3D services into JSON objects, model addresses and model bytes, and turns
 * their errors into MeshGenFailure. A client makes its requests through an Endpoint, which ties
 * the key to one origin, then hands the model address to download, which carries no key. The two
 * use different status rules: json accepts any 2xx, download only 200.
 */
#include "pipeline/MeshGenerator.hpp"

#include "platform/Http.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"

#include <array>

namespace nodlet {

namespace {
constexpr std::size_t shownCharacters = 400;
}

MeshGenFailure MeshGenFailure::http(const std::string& label, int status, const std::string& body) {
    return MeshGenFailure(Kind::http, status,
                          label + " error " + std::to_string(status) + ": " +
                              Text::prefixCharacters(body, shownCharacters));
}

MeshGenFailure MeshGenFailure::failed(const std::string& message) {
    return MeshGenFailure(Kind::failed, 0, "3D generation failed: " + message);
}

MeshGenFailure MeshGenFailure::noModelURL(const std::string& payload) {
    return MeshGenFailure(Kind::noModelURL, 0,
                          "No GLB in provider response: " + Text::prefixCharacters(payload, shownCharacters));
}

MeshGenFailure MeshGenFailure::timeout() {
    return MeshGenFailure(Kind::timeout, 0, "3D generation timed out.");
}

namespace MeshServices {

std::string pngDataUrl(const std::vector<std::uint8_t>& png) {
    return "data:image/png;base64," +
           Text::base64Encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

std::string replyText(const nlohmann::json& reply) {
    // The replace handler matters: by default dump throws on invalid UTF-8, and that exception
    // would hide the failure this text is meant to describe.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> findGLBURL(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!text.starts_with("http")) return std::nullopt;
        std::string lower = text;
        // Only the copy is lowered, and only A to Z, so the test doesn't depend on the locale. The
        // caller gets the original spelling, since paths can be case-sensitive.
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (lower.find(".glb") == std::string::npos) return std::nullopt;
        return text;
    }
    if (value.is_object()) {
        static constexpr std::array<const char*, 5> preferred{"model_mesh", "model_glb", "glb", "mesh",
                                                              "model"};
        // A preferred key whose value holds no address doesn't end the search. With addresses
        // under both "extra" and "mesh", "mesh" wins although "extra" sorts first.
        for (const char* key : preferred) {
            const auto it = value.find(key);
            if (it == value.end()) continue;
            if (auto found = findGLBURL(*it)) return found;
        }
        // This pass visits the preferred keys again, which changes nothing: they have already
        // given no result.
        for (const auto& member : value)
            if (auto found = findGLBURL(member)) return found;
        return std::nullopt;
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (auto found = findGLBURL(element)) return found;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> download(const std::string& url, std::stop_token stop) {
    // The address comes from a service's reply: anything but an http or https address (a local file,
    // another protocol) is no model address at all.
    if (!Http::origin(url)) throw MeshGenFailure::noModelURL(url);
    Http::Request request;
    request.url = url;
    request.maxReplyBytes = maxModelBytes;
    const Http::Response reply = Http::send(request, stop);
    // The address stands in for the reply's body in the failure text, so the message shows what
    // could not be fetched.
    if (reply.status != 200) throw MeshGenFailure::http("download", reply.status, url);
    return std::vector<std::uint8_t>(reply.body.begin(), reply.body.end());
}

Endpoint::Endpoint(std::string label, std::string authorization, const std::string& keyOrigin)
    : label_(std::move(label)), authorization_(std::move(authorization)), origin_(Http::origin(keyOrigin)) {}

bool Endpoint::owns(const std::string& url) const {
    // Testing origin_ first is essential: two empty optionals compare equal, so without it an
    // unparsable keyOrigin would match any unparsable address. With it, such an Endpoint refuses
    // every request.
    return origin_ && Http::origin(url) == origin_;
}

nlohmann::json Endpoint::json(const std::string& method, const std::string& url,
                              const std::optional<nlohmann::json>& body, std::stop_token stop) const {
    // The key goes to the service's own origin and nowhere else, whatever address a reply names.
    if (!owns(url)) throw MeshGenFailure::failed("refused to send the " + label_ + " key to " + url);
    Http::Request request;
    request.method = method;
    request.url = url;
    request.headers = {{"Authorization", authorization_}};
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body->dump();
    }
    request.idleTimeout = requestIdleTimeout;
    request.maxReplyBytes = maxReplyBytes;
    const Http::Response reply = Http::send(request, stop);
    // The status is checked before parsing, so an error page that isn't JSON is reported with its
    // status and text, not as a decoding error.
    if (reply.status < 200 || reply.status > 299)
        throw MeshGenFailure::http(label_, reply.status, Text::decodeUtf8Lossy(reply.body));
    nlohmann::json value = Json::parse(reply.body);
    // Callers can use find on the result without a type check. An array in answer to a Meshy
    // creation, for example, becomes {} and fails there for want of "result".
    if (value.is_array()) return nlohmann::json::object();
    if (!value.is_object())
        throw Json::DecodingError(Json::DecodingError::Kind::corrupted,
                                  "the reply is not an object or array");
    return value;
}

} // namespace MeshServices
} // namespace nodlet
