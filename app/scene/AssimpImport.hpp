#pragma once
// OBJ and Collada through assimp: triangulated, lines and points removed, no skeleton meshes, texture
// coordinates flipped to (0, 0) at the image's top left. The scene root's transform (where Collada's
// up axis and unit live) is baked into the top-level nodes, so a Z-up file stands upright.
#include "gfx/Node.hpp"

#include <memory>
#include <string>

namespace nodlet::AssimpImport {

/// A new root with the identity transform. Throws ModelLoader::LoadError (empty),
/// ModelLoader::ReadError (assimp's own text, or ours for a tree nested too deeply) and
/// Files::FileError.
std::shared_ptr<Node> load(const std::string& path);

} // namespace nodlet::AssimpImport
