#pragma once
// The procedural sample figure: a small cartoon person on a round base, 25 primitives with physically
// based materials, needing no file. It stands in for the blank figure when no blank asset exists.
#include "gfx/Node.hpp"

#include <memory>

namespace nodlet::SampleNodlethead {

/// A new root (no name, no geometry, identity transform) with the 25 parts as direct children, each
/// with one material of its own tree. Units: the unscaled model, y up, facing +z; it spans y 0 to
/// 0.97474, x -0.23 to 0.23, z -0.23579 to 0.23. Never fails; reads nothing.
std::shared_ptr<Node> make();

} // namespace nodlet::SampleNodlethead
