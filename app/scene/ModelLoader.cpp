#include "scene/ModelLoader.hpp"

#include "platform/Files.hpp"
#include "scene/AssimpImport.hpp"
#include "scene/GltfImport.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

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
    try {
        if (ext == "glb" || ext == "gltf")
            root = GltfImport::load(path);
        else if (ext == "obj" || ext == "dae")
            root = AssimpImport::load(path);
        else
            throw LoadError::unavailable(ext);
    } catch (const std::bad_alloc&) {
        // A size the budgets did not foresee; never the bare "std::bad_alloc".
        throw ReadError("The model is too large to open: it needs more memory than there is.");
    } catch (const std::length_error&) {
        throw ReadError("The model is too large to open: it states sizes beyond what can be held.");
    }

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
