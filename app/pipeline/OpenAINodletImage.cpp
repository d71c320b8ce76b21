/*
 * Turns photos into one generated picture through an image-edit request, and checks a service key.
 * makeNodlethead loads the recipe, puts the style reference ahead of the photos that prepare has
 * made into JPEGs, and hands them to edit, which builds the multipart form, sends it and decodes
 * the first returned image. A reply status other than 200 becomes a Failure with the service's own
 * message; an unusable photo becomes a PhotoError before anything is sent. checkKey shares the
 * address and message helpers but returns text for a refused key or an unreachable service.
 */
#include "pipeline/OpenAINodletImage.hpp"

#include "pipeline/GenerationRecipe.hpp"
#include "pipeline/MultipartForm.hpp"
#include "platform/Http.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Json.hpp"
#include "platform/Log.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace nodlet {

namespace {

constexpr int maxPhotoSide = 1536;
constexpr int jpegQuality = 90;
constexpr std::uint64_t maxPhotoFileBytes = std::uint64_t(512) << 20;
constexpr std::uint64_t maxStyleReferenceBytes = std::uint64_t(64) << 20;
constexpr std::size_t maxEditReplyBytes = std::size_t(256) << 20;
constexpr std::size_t maxModelsReplyBytes = std::size_t(8) << 20;
constexpr auto editIdleTimeout = std::chrono::seconds(300);
constexpr auto keyCheckIdleTimeout = std::chrono::seconds(20);

// Drops trailing slashes from the base, since the paths passed in begin with one: a base ending in
// "//" still gives a single slash before "v1".
std::string endpoint(const std::string& base, const char* path) {
    std::string trimmed = base;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed + path;
}

bool startsWith(const std::vector<std::uint8_t>& bytes, std::size_t offset, const char* magic) {
    const std::size_t n = std::strlen(magic);
    return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, magic, n) == 0;
}

// Goes by the leading bytes, not by a file name. In WEBP data a size field fills bytes 4 to 7, so
// the second mark is looked for at offset 8. Anything unrecognised counts as jpg, which fits the
// JPEGs from prepare.
std::string extensionFor(const std::vector<std::uint8_t>& image) {
    if (startsWith(image, 0, "\x89PNG")) return "png";
    if (startsWith(image, 0, "RIFF") && startsWith(image, 8, "WEBP")) return "webp";
    return "jpg";
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Writes the request's timing line when it goes out of scope, on every outcome.
class EditTiming {
  public:
    explicit EditTiming(std::string quality)
        : quality_(std::move(quality)), start_(std::chrono::steady_clock::now()) {}
    ~EditTiming() {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        char seconds[32];
        // to_chars: the decimal point never depends on the process locale.
        const auto end =
            std::to_chars(seconds, seconds + sizeof seconds, elapsed.count(), std::chars_format::fixed, 1);
        try {
            Log::info("Nodlet image edit (" + quality_ + "): " + std::string(seconds, end.ptr) + "s");
        } catch (...) {
            // Logging never turns an outcome into a different one.
        }
    }
    EditTiming(const EditTiming&) = delete;
    EditTiming& operator=(const EditTiming&) = delete;

  private:
    std::string quality_;
    std::chrono::steady_clock::time_point start_;
};

// Turns the pixels as stored into the picture as the camera held it.
cv::Mat upright(const cv::Mat& stored, int orientation) {
    // Orientations 5 to 8 swap width and height, so the caller must take the size from the result,
    // not from the stored picture.
    cv::Mat out;
    switch (orientation) {
    case 2:
        cv::flip(stored, out, 1);
        break;
    case 3:
        cv::rotate(stored, out, cv::ROTATE_180);
        break;
    case 4:
        cv::flip(stored, out, 0);
        break;
    case 5:
        cv::transpose(stored, out);
        break;
    case 6:
        cv::rotate(stored, out, cv::ROTATE_90_CLOCKWISE);
        break;
    case 7:
        // Transposing leaves the stored top-left pixel where it is; the half turn then moves it to
        // the bottom right, where orientation 7 places it.
        cv::transpose(stored, out);
        cv::rotate(out, out, cv::ROTATE_180);
        break;
    case 8:
        cv::rotate(stored, out, cv::ROTATE_90_COUNTERCLOCKWISE);
        break;
    default:
        // Shares the pixels of stored instead of copying them, so the result must not outlive that
        // buffer.
        out = stored;
        break;
    }
    return out;
}

std::string photoErrorText(const std::optional<std::string>& path,
                           OpenAINodletImage::PhotoError::Reason reason) {
    using Reason = OpenAINodletImage::PhotoError::Reason;
    const std::string file =
        path ? "The file \u201c" + std::filesystem::path(*path).filename().string() + "\u201d" : "The file";
    switch (reason) {
    case Reason::missing:
        return file + " couldn\u2019t be opened because there is no such file.";
    case Reason::unreadable:
        return file + " couldn\u2019t be read.";
    case Reason::notImage:
        break;
    }
    return file + " couldn\u2019t be opened because it isn\u2019t in the correct format.";
}

} // namespace

// Failure

OpenAINodletImage::Failure::Failure(Kind kind, int status, std::string body, const std::string& text)
    : Error(text), kind_(kind), status_(status), body_(std::move(body)) {}

OpenAINodletImage::Failure OpenAINodletImage::Failure::http(int status, std::string body) {
    // Built before the body is moved into the Failure, because message still has to read it.
    const std::string text = "OpenAI (" + std::to_string(status) + "): " + message(body);
    return Failure(Kind::http, status, std::move(body), text);
}

OpenAINodletImage::Failure OpenAINodletImage::Failure::noImage() {
    return Failure(Kind::noImage, 0, {}, "OpenAI returned no image.");
}

bool OpenAINodletImage::Failure::isPhotoFlagged() const {
    // A flagged photo is recognised only on status 400. The two codes are matched exactly, the
    // phrase in any letter case, so "Safety System" counts too.
    if (kind_ != Kind::http || status_ != 400) return false;
    return body_.find("moderation_blocked") != std::string::npos ||
           body_.find("content_policy_violation") != std::string::npos ||
           lowerAscii(body_).find("safety system") != std::string::npos;
}

std::string OpenAINodletImage::Failure::message(std::string_view body) {
    // A body that fails the depth check isn't parsed, and the false argument makes bad JSON a
    // discarded value instead of an exception. Neither is an object, so the text falls back to the
    // start of the raw body.
    const auto value =
        Json::withinDepth(body) ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json();
    if (value.is_object()) {
        const auto error = value.find("error");
        if (error != value.end() && error->is_object()) {
            const auto text = error->find("message");
            if (text != error->end() && text->is_string()) return text->get<std::string>();
        }
    }
    return Text::prefixCharacters(body, 300);
}

OpenAINodletImage::PhotoError::PhotoError(std::optional<std::string> path, Reason reason)
    : Files::FileError(photoErrorText(path, reason)), path_(std::move(path)) {}

// Client

OpenAINodletImage::OpenAINodletImage(std::string apiKey, std::string model, std::string serviceBase)
    : resource([](const std::string& name) { return GenerationRecipe::resource(name); }),
      apiKey_(std::move(apiKey)), model_(std::move(model)), serviceBase_(std::move(serviceBase)) {}

std::vector<std::uint8_t> OpenAINodletImage::makeNodlethead(const std::vector<std::string>& photos,
                                                            std::stop_token stop) const {
    const auto recipe = GenerationRecipe::load(resource("generation.json"));
    std::vector<std::vector<std::uint8_t>> images;
    images.reserve(photos.size() + 1);
    // The style reference goes in first and so is sent as image1; two photos would follow as
    // image2 and image3. A prompt that refers to images by position depends on this order.
    images.push_back(Files::read(resource("style-reference.webp"), maxStyleReferenceBytes));
    for (const auto& photo : photos) {
        throwIfCancelled(stop);
        images.push_back(prepare(photo));
    }
    return edit(images, recipe.toy, recipe.frontQuality, recipe.size, true, stop);
}

std::vector<std::uint8_t> OpenAINodletImage::edit(const std::vector<std::vector<std::uint8_t>>& images,
                                                  const std::string& prompt, const std::string& quality,
                                                  const std::string& size, bool inputFidelity,
                                                  std::stop_token stop) const {
    MultipartForm form;
    form.add("model", model_);
    form.add("prompt", prompt);
    form.add("size", size);
    form.add("quality", quality);
    form.add("output_format", "png");
    // The field is left out for models without this prefix. Longer names that begin the same way
    // also get it.
    if (inputFidelity && model_.starts_with("gpt-image-1")) form.add("input_fidelity", "high");
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string extension = extensionFor(images[i]);
        // mime looks only at the extension, so a made-up name is enough to get the content type.
        form.addFile("image[]", "image" + std::to_string(i + 1) + "." + extension, mime("image." + extension),
                     images[i]);
    }
    form.close();

    Http::Request request;
    request.method = "POST";
    request.url = endpoint(serviceBase_, "/v1/images/edits");
    request.headers = {Http::bearer(apiKey_), {"Content-Type", form.contentType()}};
    request.body = std::move(form.body);
    request.idleTimeout = editIdleTimeout;
    request.maxReplyBytes = maxEditReplyBytes;

    // Starts once the form is built and lives until edit returns or throws, so the logged time
    // covers both the transfer and the decoding of the reply.
    const EditTiming timing(quality);
    const auto reply = Http::send(request, stop);
    if (reply.status != 200) throw Failure::http(reply.status, Text::decodeUtf8Lossy(reply.body));

    const auto value = Json::parse(reply.body);
    const auto& data = Json::requiredArray(Json::object(value, "the reply"), "data");
    std::optional<std::string> first;
    // The entries all pass through the type checks, but only the first supplies the picture: if it
    // has no b64_json, the result is noImage even when the second has one. An empty array leaves
    // first unset, with the same outcome.
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto b64 = Json::optionalString(Json::object(data[i], "an image entry"), "b64_json");
        if (i == 0) first = std::move(b64);
    }
    if (!first) throw Failure::noImage();
    auto bytes = Text::base64Decode(*first);
    if (!bytes) throw Failure::noImage();
    return std::move(*bytes);
}

std::vector<std::uint8_t> OpenAINodletImage::prepare(const std::string& path) {
    Image decoded;
    int orientation = 1;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = Files::read(path, maxPhotoFileBytes);
    } catch (const Files::FileError&) {
        std::error_code ignored;
        // With an error code, exists returns false instead of throwing when the check itself
        // fails, so such a path is reported as missing.
        throw PhotoError(path, std::filesystem::exists(path, ignored) ? PhotoError::Reason::unreadable
                                                                      : PhotoError::Reason::missing);
    }
    try {
        decoded = ImageCodec::decode(bytes);
        orientation = ImageCodec::exifOrientation(bytes);
    } catch (const Error&) {
        throw PhotoError(path);
    }
    if (decoded.empty()) throw PhotoError(path);

    // Premultiplied pixels resample without dark fringes, and drawn over black they are the colour a
    // JPEG keeps of a transparent photo.
    const cv::Mat stored(decoded.height(), decoded.width(), CV_8UC4,
                         const_cast<std::uint8_t*>(decoded.data()));
    // stored borrows the pixels of decoded, and an already upright photo borrows them too, so
    // decoded must stay alive and unchanged until scaled is filled.
    const cv::Mat photo = upright(stored, orientation);
    const int w = photo.cols, h = photo.rows;
    // The cap of 1.0 keeps small photos at their own size. A 3072 by 2048 photo gets scale 0.5 and
    // becomes 1536 by 1024; an 800 by 600 one is left alone. Measured after turning, so w and h
    // are the upright sides.
    const double scale = std::min(double(maxPhotoSide) / double(std::max(w, h)), 1.0);
    const int width = int(double(w) * scale), height = int(double(h) * scale);
    // Truncation can bring the short side of a very thin picture to zero: 4000 by 1 scales by
    // 0.384 and gives height 0, which can't be encoded.
    if (width <= 0 || height <= 0) throw PhotoError(std::nullopt);

    cv::Mat scaled;
    if (width == w && height == h)
        scaled = photo.clone();
    else
        cv::resize(photo, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    std::vector<std::uint8_t> rgba(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = scaled.ptr<std::uint8_t>(y);
        std::uint8_t* dst = rgba.data() + std::size_t(y) * std::size_t(width) * 4;
        for (int x = 0; x < width; ++x) {
            dst[x * 4 + 0] = src[x * 4 + 0];
            dst[x * 4 + 1] = src[x * 4 + 1];
            dst[x * 4 + 2] = src[x * 4 + 2];
            // Colours are already multiplied by alpha, so making the pixel opaque finishes the
            // blend over black: white at alpha 128 is stored as 128 and goes out as mid grey.
            dst[x * 4 + 3] = 255;
        }
    }
    try {
        return ImageCodec::encodeJpeg(Image(width, height, std::move(rgba)), jpegQuality);
    } catch (const Error&) {
        throw PhotoError(std::nullopt);
    }
}

std::string OpenAINodletImage::mime(const std::string& path) {
    const std::string extension = Files::extension(path);
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "webp") return "image/webp";
    return "image/png";
}

// No value means the key was accepted; any value, even an empty text, means it was not confirmed,
// so callers must test for presence. Only transport errors are turned into text here; other
// exceptions reach the caller.
std::optional<std::string> OpenAINodletImage::checkKey(const std::string& key, const std::string& serviceBase,
                                                       std::stop_token stop) {
    Http::Request request;
    request.method = "GET";
    request.url = endpoint(serviceBase, "/v1/models");
    request.headers = {Http::bearer(key)};
    request.idleTimeout = keyCheckIdleTimeout;
    request.maxReplyBytes = maxModelsReplyBytes;
    try {
        const auto reply = Http::send(request, stop);
        if (reply.status == 200) return std::nullopt;
        return Failure::message(Text::decodeUtf8Lossy(reply.body));
    } catch (const Http::TransportError& e) {
        return "Couldn\u2019t reach OpenAI (" + std::string(e.what()) + ")";
    }
}

} // namespace nodlet
