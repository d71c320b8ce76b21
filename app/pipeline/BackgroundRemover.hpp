#pragma once
// Cuts the figure out of a generated image: the background becomes transparent, the result is trimmed to
// every foreground object together and padded with a transparent margin on each side.
//
// The images come from the image service (or the order server) as a stylised figure on a plain or lightly
// graded studio background, so the segmentation is classical: a colour model of the background taken
// from the image border, the background flooded in from the border, a soft alpha along the outline and
// edge colours cleaned of the background. Its weak spot is a figure whose colour lies within a few ΔE of
// the background next to it. An input that already has a transparent background is used as it is.
#include "platform/Error.hpp"
#include "platform/Image.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace nodlet::BackgroundRemover {

class Failure : public Error {
  public:
    enum class Kind {
        badImage,     ///< undecodable input, or an output that cannot be made
        noForeground, ///< nothing but background
    };
    explicit Failure(Kind kind);
    Kind kind() const { return kind_; }
    bool operator==(const Failure& other) const { return kind_ == other.kind_; }
    /// The user-facing text of a kind.
    static std::string message(Kind kind);

  private:
    Kind kind_;
};

/// A failure inside the segmentation itself (not expected on any input), with the library's description.
class SegmentationError : public Error {
  public:
    using Error::Error;
};

/// Takes encoded image bytes (PNG, JPEG, WebP, HEIC: whatever ImageCodec decodes, within its pixel budget)
/// and returns a PNG (8-bit RGBA, sRGB, straight alpha) of the figure trimmed to the w x h box of all
/// foreground objects, on a transparent canvas of (w + 2p) x (h + 2p) with p = round(margin x max(w, h))
/// pixels. margin is a fraction of the longer side (the callers pass 0.06); a negative or non-finite
/// margin counts as 0. Throws Failure (badImage, noForeground) or SegmentationError. Stateless and safe
/// to call from several threads at once.
std::vector<std::uint8_t> cutout(const std::vector<std::uint8_t>& png, double margin);

/// The segmentation step of cutout on a decoded image: the same size, the background transparent, soft
/// edges with their colours cleaned of the background. Throws Failure::noForeground, SegmentationError.
Image matte(const Image& image);

} // namespace nodlet::BackgroundRemover
