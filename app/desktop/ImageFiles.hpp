#pragma once
// The one test of whether a file is an image, used by drops on a figure and by the intake's slots:
// the extension alone decides (through the shared MIME database), never the file's contents, its
// existence or its scheme, so that a drop is judged at once and no file is opened.
#include <string>
#include <vector>

namespace nodlet::ImageFiles {

/// True when the path's extension (any letter case) names a type that is an image type or derives from
/// one; false for a path without an extension or with an unknown or non-image one.
bool isImage(const std::string& path);
/// The image paths among the given ones, in their order.
std::vector<std::string> images(const std::vector<std::string>& paths);

} // namespace nodlet::ImageFiles
