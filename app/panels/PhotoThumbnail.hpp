#pragma once
// A photo slot's picture: the file decoded once, scaled while decoding to the few hundred pixels a tile
// shows (a camera's photo has many thousands each way), turned upright by its orientation tag; or what
// is wrong with the file, so the slot can say so.
#include "panels/IntakeModel.hpp"

#include <QImage>
#include <QSize>
#include <QString>

namespace nodlet::PhotoThumbnail {

struct Result {
    QImage image; ///< null unless problem is none
    PhotoProblem problem = PhotoProblem::none;
};

/// The photo at `path` scaled to cover `pixels` (the tile in device pixels, which crops what
/// overflows), never larger than the photo itself.
Result load(const QString& path, QSize pixels);

/// What is wrong with the file as an image, from its header alone (nothing is decoded).
PhotoProblem check(const std::string& path);

} // namespace nodlet::PhotoThumbnail
