#pragma once
// What the two 3D services (fal and Meshy) share: the interface through which the pipeline calls either,
// their failures with the texts users see, the JSON request each client makes with its own key, the
// search for a model address in a reply, and the download of the finished model.
#include "platform/Error.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace nodlet {

class MeshGenFailure : public Error {
  public:
    enum class Kind { http, failed, noModelURL, timeout };

    /// "<label> error <status>: " + the first 400 characters of the body (for a download, the address).
    /// status is 0 for a reply that was not HTTP.
    static MeshGenFailure http(const std::string& label, int status, const std::string& body);
    /// "3D generation failed: " + the message, whole.
    static MeshGenFailure failed(const std::string& message);
    /// "No GLB in provider response: " + the first 400 characters of the payload.
    static MeshGenFailure noModelURL(const std::string& payload);
    /// "3D generation timed out."
    static MeshGenFailure timeout();

    Kind kind() const { return kind_; }
    /// The HTTP status of an http failure; 0 for the other kinds.
    int status() const { return status_; }

  private:
    MeshGenFailure(Kind kind, int status, const std::string& text)
        : Error(text), kind_(kind), status_(status) {}
    Kind kind_;
    int status_;
};

class MeshGenerator {
  public:
    /// Receives a fraction from 0 to 1, or none while the service cannot tell.
    using Progress = std::function<void(std::optional<double>)>;

    virtual ~MeshGenerator() = default;
    /// The service's short name (nothing in the program depends on it).
    virtual std::string serviceName() const = 0;
    /// The binary glTF model the service makes from the PNG bytes of a cut-out figure, as the service
    /// sent it. Progress is reported on the calling thread. Blocks for up to the service's time limit
    /// (virtual time with a virtual clock). Throws MeshGenFailure, Json::DecodingError (a reply that is
    /// not a JSON object or array), Http::TransportError, or Cancelled soon after a stop request.
    virtual std::vector<std::uint8_t> generateGLB(const std::vector<std::uint8_t>& png,
                                                  const Progress& progress,
                                                  std::stop_token stop = {}) const = 0;
};

namespace MeshServices {

/// The longest a service's request may go idle; the model download keeps the platform's default.
inline constexpr std::chrono::seconds requestIdleTimeout{120};
/// A service's JSON replies are small; anything larger is refused before it is read whole.
inline constexpr std::size_t maxReplyBytes = std::size_t(8) << 20;
/// Textured models run to tens of megabytes; this leaves room and still bounds memory.
inline constexpr std::size_t maxModelBytes = std::size_t(256) << 20;

/// "data:image/png;base64," + the standard Base64 of the bytes, without line breaks.
std::string pngDataUrl(const std::vector<std::uint8_t>& png);

/// A one-line rendering of a decoded reply for failure texts (keys and values, strings quoted).
std::string replyText(const nlohmann::json& reply);

/// The first model address in a decoded reply, depth first: a string that begins with "http" (exactly,
/// lower case) and contains ".glb" in any letter case is an address, returned as written; an object's
/// preferred keys ("model_mesh", "model_glb", "glb", "mesh", "model") are searched before all its
/// values in key order; an array's elements in order. None when nothing matches.
std::optional<std::string> findGLBURL(const nlohmann::json& value);

/// A plain GET of a model address with no key or other header. Only http and https addresses are
/// fetched, on any host. Throws MeshGenFailure::noModelURL(url) for an address that does not parse or
/// names another scheme, MeshGenFailure::http("download", status, url) for any status but 200,
/// Http::TransportError (also for a model past maxModelBytes) or Cancelled.
std::vector<std::uint8_t> download(const std::string& url, std::stop_token stop = {});

/// One service's JSON requests: its provider label for failures, its Authorization header value, and
/// the one origin that value may be sent to.
class Endpoint {
  public:
    /// keyOrigin is an address of the service (only its scheme, host and port count).
    Endpoint(std::string label, std::string authorization, const std::string& keyOrigin);

    /// Whether an address lies on the service's own origin, where the key may go.
    bool owns(const std::string& url) const;

    /// Sends one request (a JSON body when given) and returns the decoded reply: an object as it is, an
    /// array as an empty object. Throws MeshGenFailure::failed for an address outside the service's
    /// origin (nothing is sent), MeshGenFailure::http(label, …) for a status outside 200 to 299,
    /// Json::DecodingError for a 2xx body that is not a JSON object or array, Http::TransportError or
    /// Cancelled.
    nlohmann::json json(const std::string& method, const std::string& url,
                        const std::optional<nlohmann::json>& body, std::stop_token stop) const;

    const std::string& label() const { return label_; }

  private:
    std::string label_;
    std::string authorization_;
    std::optional<std::string> origin_;
};

} // namespace MeshServices
} // namespace nodlet
