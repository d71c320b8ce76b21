#pragma once
// Image decoding and encoding. Formats are recognised by their content, never by a file name.
// Decoded images are premultiplied RGBA8 as `Image` describes (p = (c * a + 127) / 255); colour
// profiles are ignored (every image is taken as sRGB) and no orientation metadata is applied: the
// pixels come out as stored.
#include "platform/Error.hpp"
#include "platform/Image.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nodlet::ImageCodec {

/// The one pixel budget of every image read, checked from the header before any pixel memory is
/// allocated: 8192 x 8192, room for a 64-megapixel phone photo. A JPEG or WebP image over it is
/// decoded scaled down instead (JPEG by 1/2, 1/4 or 1/8), up to maxSide on a side; any other
/// format over it is refused.
constexpr std::uint64_t maxPixels = std::uint64_t(1) << 26;
constexpr int maxSide = 16384;
/// Whether an image of this size fits the budget; `scalable`: its format decodes scaled down, so only
/// the side limit applies.
bool withinBudget(std::uint64_t width, std::uint64_t height, bool scalable = false);
/// Decoded images larger than this come out reduced (by a whole factor, each pixel the mean of its
/// block) so that what is kept and copied further costs at most 64 MB: every use (a card, a relief,
/// a texture, a cut-out, a photo sent for a figure) draws or sends far fewer pixels.
constexpr std::uint64_t maxKeptPixels = std::uint64_t(1) << 24;
/// decodeFile refuses files larger than this many bytes without reading them.
constexpr std::uint64_t maxFileBytes = std::uint64_t(512) << 20;

/// Bytes that are no image of a known format, a damaged image, or one over the pixel budget.
class DecodeError : public Error {
  public:
    enum class Reason { unknownFormat, damaged, tooLarge, unreadableFile };
    explicit DecodeError(const std::string& message, Reason reason = Reason::damaged)
        : Error(message), reason_(reason) {}
    Reason reason() const { return reason_; }

  private:
    Reason reason_;
};

/// An image that cannot be encoded: empty, too large for the format, or the encoder failed.
class EncodeError : public Error {
  public:
    using Error::Error;
};

/// `heic` covers every HEIF still image libheif reads (HEIC, and AVIF where libheif has a decoder).
enum class Format { unknown, png, jpeg, heic, webp };

Format sniff(const std::uint8_t* data, std::size_t size);
inline Format sniff(const std::vector<std::uint8_t>& bytes) {
    return sniff(bytes.data(), bytes.size());
}

/// Throws DecodeError.
Image decode(const std::vector<std::uint8_t>& bytes);
/// Reads and decodes a file; throws DecodeError (also for a file that cannot be read, reason
/// unreadableFile).
Image decodeFile(const std::string& path);

/// The texture formats that model files carry besides the ones `decode` reads: TGA, BMP, GIF (its first
/// frame) and TIFF, under the same pixel budget. A TGA file has no signature; it is recognised by a
/// header that is consistent with its own length.
enum class TextureFormat { none, tga, bmp, gif, tiff };
TextureFormat sniffTexture(const std::uint8_t* data, std::size_t size);

/// Every format `decode` reads, and the texture formats above. Throws DecodeError.
Image decodeTexture(const std::vector<std::uint8_t>& bytes);

/// The EXIF orientation (1 to 8) of a JPEG or HEIC image; 1 when there is none or it is unreadable.
/// For HEIC the container's own rotation and mirroring (irot, imir) are what viewers apply; cameras
/// write the same orientation into EXIF.
int exifOrientation(const std::vector<std::uint8_t>& bytes);

/// PNG of the un-premultiplied pixels, RGBA, 8 bits a channel, tuned for speed over size.
/// Throws EncodeError.
std::vector<std::uint8_t> encodePng(const Image& image);
/// JPEG of the un-premultiplied colour (alpha dropped), quality 1 to 100 (clamped), baseline with
/// 4:2:0 chroma. Throws EncodeError.
std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality);
/// Lossy WebP with alpha, quality 0 to 100 (clamped). WebP holds at most 16383 pixels on a side.
/// Throws EncodeError.
std::vector<std::uint8_t> encodeWebp(const Image& image, float quality);

} // namespace nodlet::ImageCodec
