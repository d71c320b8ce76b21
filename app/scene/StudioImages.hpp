#pragma once
// The two images a stage paints once: the studio environment that lights the figure and the soft radial
// contact shadow under its feet. Both are premultiplied sRGB, top row first.
#include "platform/Image.hpp"

namespace nodlet::StudioImages {

/// 512 x 256 equirectangular studio: a grey gradient from 0.25 at the bottom through 0.6 to 1.0 at the
/// top, with two white soft boxes (alpha 0.9) in the upper half.
Image environment();
/// 256 x 256, transparent, a radial blue-black gradient of alpha 0.48, 0.27, 0.09 and 0 at 0, 0.32, 0.65
/// and 1 of the radius 128; nothing beyond it.
Image contactShadow();
/// 32 x 32, a radial gradient from opaque white at the centre to transparent white at radius 16; nothing
/// beyond it. Transparent throughout when the gradient cannot be made.
Image sparkle();

} // namespace nodlet::StudioImages
