#pragma once
// Opens a 3D model file as a bare node tree: meshes with their transforms and materials, no lights,
// cameras or animations. glb and gltf are read by tinygltf, obj and dae by assimp; the USD family and
// SceneKit archives are accepted names with no reader on Linux.
#include "gfx/Node.hpp"
#include "platform/Error.hpp"

#include <memory>
#include <string>
#include <vector>

namespace nodlet::ModelLoader {

class LoadError : public Error {
  public:
    enum class Kind {
        unsupported, ///< the extension is not a model format: "Unsupported model format: ." + ext
        empty,       ///< the file holds no scene: "The model file has no scene."
        unavailable, ///< an accepted format that nothing on Linux reads (usdz, usd, usdc, scn)
    };

    static LoadError unsupported(const std::string& extension);
    static LoadError empty();
    static LoadError unavailable(const std::string& extension);

    Kind kind() const { return kind_; }
    /// The lower-cased extension, possibly empty; empty for `empty`.
    const std::string& extension() const { return extension_; }

  private:
    LoadError(Kind kind, std::string extension, const std::string& message)
        : Error(message), kind_(kind), extension_(std::move(extension)) {}
    Kind kind_;
    std::string extension_;
};

/// A file the reader could not read: the reader's own text (tinygltf's, assimp's), or ours for a file
/// that is damaged in a way the reader lets through (data past its buffer, a reference outside the
/// model's folder, a node tree that loops).
class ReadError : public Error {
  public:
    using Error::Error;
};

/// The accepted extensions, lower case, in their fixed order: glb, gltf, usdz, usd, usdc, obj, scn, dae.
const std::vector<std::string>& acceptedExtensions();

/// A new root with the identity transform whose children are the file's top-level nodes. Throws
/// LoadError, ReadError, or Files::FileError when the file cannot be read at all.
std::shared_ptr<Node> loadNode(const std::string& path);

} // namespace nodlet::ModelLoader
