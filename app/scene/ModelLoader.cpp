#include "scene/ModelLoader.hpp"

#include "platform/Files.hpp"
#include "scene/AssimpImport.hpp"
#include "scene/GltfImport.hpp"

#include <algorithm>

namespace nodlet::ModelLoader {

LoadError LoadError::unsupported(const std::string& extension) {
    return LoadError(Kind::unsupported, extension, "Unsupported model format: ." + extension);
}

LoadError LoadError::empty() {
    return LoadError(Kind::empty, {}, "The model file has no scene.");
}

LoadError LoadError::unavailable(const std::string& extension) {
    return LoadError(Kind::unavailable, extension, "Can't read ." + extension + " models on Linux.");
}

const std::vector<std::string>& acceptedExtensions() {
    static const std::vector<std::string> list = {"glb", "gltf", "usdz", "usd", "usdc", "obj", "scn", "dae"};
    return list;
}

std::shared_ptr<Node> loadNode(const std::string& path) {
    const std::string ext = Files::extension(path);
    const auto& accepted = acceptedExtensions();
    if (std::find(accepted.begin(), accepted.end(), ext) == accepted.end()) throw LoadError::unsupported(ext);

    std::shared_ptr<Node> root;
    if (ext == "glb" || ext == "gltf")
        root = GltfImport::load(path);
    else if (ext == "obj" || ext == "dae")
        root = AssimpImport::load(path);
    else
        throw LoadError::unavailable(ext);

    // Lights and cameras never reach the tree (neither import converts them), and the scene model
    // keeps no animations; the new root is the file's scene root without its transform.
    root->enumerateHierarchy([](Node& node) {
        node.light.reset();
        node.camera.reset();
        return true;
    });
    return root;
}

} // namespace nodlet::ModelLoader
