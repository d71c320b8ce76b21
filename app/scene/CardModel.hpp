#pragma once
// The flat card that shows a cut-out in the scene: one unlit, double-sided, alpha-blended sheet 1 unit
// high from y = 0 (the image's bottom edge), `aspect` units wide centred on x = 0, facing +z, with
// texture coordinate (0, 0) at the image's top left. Also the failures of reading a cut-out image.
#include "gfx/Geometry.hpp"
#include "platform/Error.hpp"
#include "platform/Image.hpp"

#include <memory>

namespace nodlet::CardModel {

class Failure : public Error {
  public:
    enum class Kind {
        unreadable, ///< "Couldn't read that image.": no image, a damaged one, or one over the pixel budget
        empty,      ///< "The image is fully transparent.": nothing left after trimming at the threshold
    };
    explicit Failure(Kind kind);
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

/// 13 x 121 vertices (columns left to right, rows bottom to top), 2,880 counter-clockwise triangles in
/// one element, one material showing `image`. Never throws (but std::bad_alloc).
std::shared_ptr<Geometry> grid(float aspect, const Image& image);

} // namespace nodlet::CardModel
