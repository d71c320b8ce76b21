#pragma once
// A two-sided relief built from a figure cut-out alone: the cut-out is inflated into a soft front sheet
// and a slightly thicker back sheet that meet in the plane z = 0 around the figure's outline. Like the
// card it stands 1 unit high from y = 0 (the image's bottom edge), width / height units wide centred on
// x = 0, facing +z. The front shows the cut-out; the back shows the figure's back photo warped onto the
// mirrored silhouette, or a dark silhouette when there is no back photo.
//
// Stateless: builds for several figures may run at once on any threads.
#include "gfx/Node.hpp"
#include "platform/Image.hpp"
#include "scene/AlphaMask.hpp"
#include "scene/Cutout.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nodlet::ReliefModel {

struct Built {
    std::shared_ptr<Node> node; ///< no name or transform of its own; its geometry is the relief
    float neckFraction = 0.56f; ///< the front cut-out's
    AlphaMask mask;             ///< the front cut-out's
};

/// The relief of a model folder: "front.png", with "depth.png" and "back.png" when they exist.
/// Throws CardModel::Failure for the front image (unreadable also when the folder has no front.png).
Built make(const std::string& folder);
/// The front is cut out at threshold 24 and its failure propagates; a back image that cannot be read or
/// is empty is left out, as is a depth image that cannot be read or shows no figure.
Built make(const std::string& front, const std::optional<std::string>& depth,
           const std::optional<std::string>& back);
/// The same from a front cut-out already made (and a back one, when there is one). Never throws (but
/// std::bad_alloc).
Built make(const Cutout& front, const std::optional<std::string>& depth, const std::optional<Cutout>& back);

/// The back photo warped onto the front's mirrored silhouette: the front's size, its mirrored alpha, the
/// back's colour premultiplied again by it.
Image rearTexture(const Cutout& front, const Cutout& back);
/// The front's mirrored alpha a with the dark grey a x 58 / 255 in every channel.
Image backingTexture(const Cutout& front);

// Exposed for tests.

/// Per row from the top: the first and last column with alpha above 128, or (0, width - 1) for a row
/// without one.
std::vector<std::pair<int, int>> spans(const Cutout& cutout);
/// Rows [top, chin, neck, bottom] counted from the top.
std::array<float, 4> anchors(const Cutout& cutout, const std::vector<std::pair<int, int>>& spans);

} // namespace nodlet::ReliefModel
