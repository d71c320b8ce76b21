#pragma once
// glTF 2.0 (.gltf text and .glb binary, told apart by the "glTF" magic) through tinygltf, converted to
// the scene model: the default scene's node tree, node transforms, one geometry per primitive and the
// metallic-roughness materials with their textures. Draco- and meshopt-compressed meshes are decoded
// first (GltfCompression); KHR_texture_transform is applied to the texture coordinates; skinned meshes
// stand in their bind pose. glTF 1.0 files are refused by name.
#include "gfx/Node.hpp"

#include <memory>
#include <string>

namespace nodlet::GltfImport {

/// A new root holding the default scene's nodes (the "scene" named by the file, else its first scene).
/// Throws ModelLoader::LoadError (empty), ModelLoader::ReadError (tinygltf's text, ours for damage
/// tinygltf lets through or compressed data that does not decode, and for glTF 1.0) and Files::FileError.
std::shared_ptr<Node> load(const std::string& path);

} // namespace nodlet::GltfImport
