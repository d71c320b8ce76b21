#pragma once
// glTF 2.0 (.gltf text and .glb binary, told apart by the "glTF" magic) through tinygltf, converted to
// the scene model: the default scene's node tree, node transforms, one geometry per primitive and the
// metallic-roughness materials with their textures.
#include "gfx/Node.hpp"

#include <memory>
#include <string>

namespace nodlet::GltfImport {

/// A new root holding the default scene's nodes (the "scene" named by the file, else its first scene).
/// Throws ModelLoader::LoadError (empty), ModelLoader::ReadError (tinygltf's text, or ours for damage
/// tinygltf lets through) and Files::FileError.
std::shared_ptr<Node> load(const std::string& path);

} // namespace nodlet::GltfImport
