#pragma once
// The image service's client: the user's photos and the style reference go to its edit endpoint with
// the recipe's prompt, and the stylised figure image comes back as PNG bytes. Also the photo
// preparation shared with the order server's upload, and the key check of the settings window.
#include "platform/Error.hpp"
#include "platform/Files.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nodlet {

class OpenAINodletImage {
  public:
    /// The service's answer was not an image: a status other than 200, or a 200 without a usable image.
    class Failure : public Error {
      public:
        enum class Kind { http, noImage };
        /// status: the reply's HTTP status; body: the whole reply as UTF-8 text (ill-formed bytes replaced).
        static Failure http(int status, std::string body);
        static Failure noImage();

        Kind kind() const { return kind_; }
        int status() const { return status_; }
        const std::string& body() const { return body_; }
        /// The service's refusal of the photos by its safety check: status 400 whose body holds
        /// "moderation_blocked" or "content_policy_violation", or "safety system" in any letter case.
        bool isPhotoFlagged() const;
        /// The service's own message in a reply body: "error" → "message" of a JSON object, else the
        /// first 300 characters (grapheme clusters) of the body.
        static std::string message(std::string_view body);

      private:
        Failure(Kind kind, int status, std::string body, const std::string& text);
        Kind kind_;
        int status_;
        std::string body_;
    };

    /// A photo that cannot be read, decoded or redrawn. path() is the photo's path when the photo
    /// itself could not be loaded, none when the scaled image could not be made.
    class PhotoError : public Files::FileError {
      public:
        /// What went wrong with the photo: its bytes are no image this program reads (or a damaged
        /// one), the file is gone, or it is there but can't be read.
        enum class Reason { notImage, missing, unreadable };
        explicit PhotoError(std::optional<std::string> path, Reason reason = Reason::notImage);
        const std::optional<std::string>& path() const { return path_; }

      private:
        std::optional<std::string> path_;
    };

    /// apiKey is sent as the bearer token and nowhere else; model is the image model id; serviceBase is
    /// the service's base address (scheme, host, optional port; a trailing "/" is ignored).
    OpenAINodletImage(std::string apiKey, std::string model, std::string serviceBase);

    /// The stylised figure image (PNG bytes as the service sent them) for the photos, in their order,
    /// after the style reference. Reads the recipe and the style reference first, then prepares every
    /// photo; a failure there sends nothing. Throws Files::FileError (PhotoError), Json::DecodingError,
    /// Failure, Http::TransportError or Cancelled.
    std::vector<std::uint8_t> makeNodlethead(const std::vector<std::string>& photos,
                                             std::stop_token stop = {}) const;

    /// One edit request with these images (each named by its magic bytes). Throws Failure,
    /// Json::DecodingError (a 200 reply that is not the expected JSON), Http::TransportError or Cancelled.
    /// Writes "Nodlet image edit (<quality>): <seconds>s" to the system log once the request was sent,
    /// whatever the outcome.
    std::vector<std::uint8_t> edit(const std::vector<std::vector<std::uint8_t>>& images,
                                   const std::string& prompt, const std::string& quality,
                                   const std::string& size, bool inputFidelity,
                                   std::stop_token stop = {}) const;

    /// A photo file as upload bytes: decoded upright (EXIF orientation applied), scaled so that its
    /// longer side is at most 1536 pixels (never enlarged; sizes truncated), transparency over black,
    /// JPEG at quality 90. Throws PhotoError.
    static std::vector<std::uint8_t> prepare(const std::string& path);
    /// The content type for a file name by its extension: jpg and jpeg → image/jpeg, webp → image/webp,
    /// anything else (and none) → image/png; any letter case.
    static std::string mime(const std::string& path);
    /// Asks the service whether it accepts the key: none when it does, else the text to show (the
    /// service's message, or "Couldn’t reach OpenAI (…)" when no reply came). Throws only Cancelled.
    static std::optional<std::string> checkKey(const std::string& key, const std::string& serviceBase,
                                               std::stop_token stop = {});

    /// Finds the recipe and the style reference; GenerationRecipe::resource unless replaced (tests).
    std::function<std::string(const std::string&)> resource;

  private:
    std::string apiKey_;
    std::string model_;
    std::string serviceBase_;
};

} // namespace nodlet
