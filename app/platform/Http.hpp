#pragma once
// HTTP requests on libcurl, one connection per request, blocking on the calling thread.
//
// Only http and https are spoken, also on redirects; TLS certificates and host names are verified; the
// request carries exactly the headers the caller gives (no Expect, no User-Agent; curl's "Accept: */*"
// stays, and Host and Content-Length as the protocol needs them). A reply with any status is a Response:
// the caller decides what a status means. Proxies from the environment are honoured except for loopback.
#include "platform/Cancellation.hpp"
#include "platform/Error.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace nodlet::Http {

/// No reply came back: the request could not be sent or its reply not read.
class TransportError : public Error {
  public:
    enum class Kind {
        cannotConnect,
        timedOut,
        cannotFindHost,
        unsupportedURL, ///< a malformed address, or a scheme other than http and https (also on redirect)
        tooManyRedirects,
        secureConnectionFailed,
        connectionLost,
        replyTooLarge, ///< the reply body would pass Request::maxReplyBytes
        other,
    };
    TransportError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

struct Request {
    std::string method = "GET"; ///< "GET", "POST", or any other token
    std::string url;            ///< absolute http or https address
    /// Sent in this order, exactly as given. A POST without a Content-Type header goes without one.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; ///< bytes, sent as they are (with GET only when not empty, never with HEAD)
    /// The longest the request may wait for the connection or go without any byte moving either way;
    /// whole seconds, at least 1. Not a limit on the whole transfer.
    std::chrono::seconds idleTimeout{60};
    /// Replies whose body would be longer fail with TransportError(replyTooLarge).
    std::size_t maxReplyBytes = std::size_t(64) << 20;
};

struct Response {
    int status = 0; ///< the HTTP status of the final reply (after redirects)
    std::string body;
};

/// Sends the request and waits for the whole reply. Throws TransportError (its what() a readable
/// description), or Cancelled within a fraction of a second of a stop request.
Response send(const Request& request, std::stop_token stop = {});

/// The origin of an absolute http or https address: the scheme and host in lower case and the port,
/// always written ("https://api.example.com:443"), so two addresses of the same origin compare equal
/// whatever their spelling. None for an address that does not parse or names another scheme. Used to
/// keep a service's key to that service's own origin.
std::optional<std::string> origin(const std::string& url);

/// Convenience for the common header.
inline std::pair<std::string, std::string> bearer(const std::string& token) {
    return {"Authorization", "Bearer " + token};
}

} // namespace nodlet::Http
