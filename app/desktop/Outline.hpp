#pragma once
// A drawn picture's outline as rectangles, for windows that can't be translucent (X11 without a
// compositing manager): the pixels at least three quarters opaque are in, the rest out, so the edges are
// hard.
#include <QRect>
#include <cstdint>
#include <vector>

namespace nodlet::Outline {

/// The outline of premultiplied RGBA pixels (`width` x `height`, rows of `width` x 4 bytes; the first row is
/// the bottom one when `bottomUp`, as OpenGL reads them back) in window pixels from the top left, in bands as
/// X's Shape extension takes them (YX-banded): rows top to bottom, each row's runs left to right, and
/// neighbouring rows with the same runs joined into one band of that height.
std::vector<QRect> fromAlpha(const std::uint8_t* rgba, int width, int height, bool bottomUp);

} // namespace nodlet::Outline
