#pragma once
// The client of the product's own order server. Whether a server is configured is asked afresh at every
// point of decision (configured()); with none, paid mode is off. Every request: the base address with the
// endpoint's path appended, a 120 s time-out, the bearer token only on requests about a known order, and
// a status from 200 to 299 or a Failure. Nothing is retried here; polling belongs to the paid order flow.
#include "pipeline/PaidOrder.hpp"
#include "platform/Error.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nodlet {

class NodletAPI {
  public:
    /// A reply outside 200 to 299. Its text: "That promo code isn’t valid or has been used up." when the
    /// body holds "invalid_promo", else "Server error <status>: " and the body's first 200 characters.
    class Failure : public Error {
      public:
        /// status: the HTTP status (0 when the reply was not HTTP); body: the whole reply as UTF-8 text
        /// with ill-formed bytes replaced by U+FFFD.
        Failure(int status, std::string body);
        int status() const { return status_; }
        const std::string& body() const { return body_; }
        static std::string describe(int status, std::string_view body);

      private:
        int status_;
        std::string body_;
    };

    /// The server's offer. Decoding throws Json::DecodingError; a paywall without a non-empty price is
    /// one ("Paid mode requires a price" in its detail).
    struct Configuration {
        std::optional<std::string> price;
        bool paywallEnabled = true; ///< absent or null in the reply gives true
        static Configuration decode(std::string_view json);
    };

    struct Promo {
        std::string code;
        std::int64_t percentOff = 0;
        std::string price; ///< the display price after the discount
        bool operator==(const Promo&) const = default;
        static Promo decode(std::string_view json);
    };

    /// The server's acceptance of a new order.
    struct Ticket {
        std::string orderId;
        std::string token;
        std::optional<std::string> checkoutUrl;
        static Ticket decode(std::string_view json);
    };

    struct Status {
        std::string id;
        std::string status; ///< "awaiting_payment", "paid", "complete", "failed", …
        std::optional<std::string> stage;
        std::optional<std::string> error;
        std::optional<std::string> reason;
        std::int64_t attemptsLeft = 0;
        std::vector<std::string> files;
        std::optional<std::string> checkoutUrl;

        /// "ready", "paid", "generating", "complete", or "failed" with attempts left.
        bool canResumeWithoutPayment() const;
        /// Whether `files` names the file (exact comparison).
        bool lists(std::string_view name) const;
        static Status decode(std::string_view json);
    };

    /// The client for the configured server, read afresh from, in order, the environment variable
    /// NODLET_API_BASE (even when set to nothing), the preference "apiBase" and the installation's
    /// "NodletAPIBase". Each is trimmed of spaces and tabs (not line breaks); the first non-empty one
    /// decides: when validatedBase refuses it the answer is none, and no later one is tried.
    static std::optional<NodletAPI> configured();
    /// The address when it is an absolute address with a non-empty host, no user, password, query or
    /// fragment (not even empty ones), and the scheme "https", or "http" with the host "localhost",
    /// "127.0.0.1", "[::1]" or "::1" (all compared exactly as written); any port and path. Else none.
    static std::optional<std::string> validatedBase(std::string_view text);

    /// A client for an address that validatedBase accepted.
    explicit NodletAPI(std::string base) : base_(std::move(base)) {}
    /// The validated address exactly as configured (a path and a trailing "/" kept).
    const std::string& base() const { return base_; }

    /// The request address of a relative path: "/" between base and path, however the base ends.
    std::string address(std::string_view relativePath) const;

    // Each throws Failure, Http::TransportError, Json::DecodingError for a reply that is not the type,
    // or Cancelled. The order id and file names go into the path as single encoded path segments.

    /// GET v1/config.
    Configuration configuration(std::stop_token stop = {}) const;
    /// POST v1/promo {"code": code}.
    Promo checkPromo(const std::string& code, std::stop_token stop = {}) const;
    /// POST v1/orders {"orderId", "token"[, "promo"]}: the token in the body, no Authorization header.
    Ticket createOrder(const PaidOrder& order, std::stop_token stop = {}) const;
    /// GET v1/orders/<id> with the order's bearer token.
    Status status(const PaidOrder& order, std::stop_token stop = {}) const;
    /// POST v1/orders/<id>/generate with the bearer token: one multipart part "photos" (photo<i>.jpg,
    /// image/jpeg) per photo file, prepared as for the image service. A photo that cannot be prepared
    /// throws its OpenAINodletImage::PhotoError before anything is sent. The reply body is not read.
    void generate(const PaidOrder& order, const std::vector<std::string>& photos,
                  std::stop_token stop = {}) const;
    /// GET v1/orders/<id>/files/<name> with the bearer token: the body byte for byte, at most
    /// maxFileBytes (a longer one is Http::TransportError replyTooLarge).
    std::vector<std::uint8_t> file(const PaidOrder& order, const std::string& name,
                                   std::stop_token stop = {}) const;

    static constexpr std::size_t maxFileBytes = std::size_t(64) << 20;

  private:
    std::string send(const std::string& method, const std::string& relativePath, std::string body,
                     const std::string& contentType, const std::string* token, std::size_t maxReply,
                     std::stop_token stop) const;

    std::string base_;
};

} // namespace nodlet
