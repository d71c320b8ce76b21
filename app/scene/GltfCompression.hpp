#pragma once
// Compressed glTF meshes: Draco (KHR_draco_mesh_compression) and meshopt (EXT_meshopt_compression).
// tinygltf has no decoder for either and refuses such files outright (a Draco primitive's index
// accessor has no bufferView; meshopt's fallback buffer has no data), so the file's JSON is first
// rewritten into a form tinygltf accepts, and after tinygltf has read the buffers the compressed data
// is decoded into plain buffers, bufferViews and accessors. The conversion that follows then sees an
// ordinary glTF file and applies its usual damage checks to the decoded data.
#include <tiny_gltf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nodlet::GltfCompression {

struct Plan {
    struct DracoPrimitive {
        int mesh = 0, primitive = 0;
        int indices = -1; // the primitive's own index accessor, taken out for tinygltf's sake
    };
    std::vector<DracoPrimitive> draco;
    /// meshopt's fallback buffers (index, stated byteLength): they get their bytes from the decoder.
    std::vector<std::pair<int, std::uint64_t>> fallbackBuffers;
};

struct Prepared {
    std::vector<std::uint8_t> file; ///< the rewritten file, GLB or text as it came; empty: unchanged
    Plan plan;
};

/// Nothing when the file uses neither compression (or its JSON can't be read, which tinygltf then
/// reports). Throws ModelLoader::ReadError for a compressed file whose JSON is damaged.
std::optional<Prepared> prepare(const std::vector<std::uint8_t>& file, bool binary);

/// Decodes what `plan` names into the loaded model. Throws ModelLoader::ReadError for data that does
/// not decode or does not fit the file's accessors and views: nothing is read past a buffer's end.
void decode(tinygltf::Model& model, const Plan& plan);

} // namespace nodlet::GltfCompression
