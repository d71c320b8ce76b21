#pragma once
// Builds small glTF files in code for the model-import tests and benchmarks: one binary buffer, views
// and accessors over it, and a JSON document the caller extends freely. Written out as GLB, or as
// .gltf text whose buffer is a data: URI or a file name.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace nodlet::test {

class GltfBuilder {
  public:
    GltfBuilder();

    nlohmann::json json;           // "asset" is set; everything else is the caller's
    std::vector<std::uint8_t> bin; // the one buffer

    /// Appends bytes (4-byte aligned) and a bufferView over them; returns the view's index.
    int addView(const void* data, std::size_t bytes, std::size_t stride = 0);
    /// An accessor; `type` is "SCALAR", "VEC2", ...; returns its index.
    int addAccessor(int view, int componentType, std::size_t count, const std::string& type,
                    std::size_t byteOffset = 0, bool normalized = false);
    /// A view plus an accessor over packed values; float VEC3 data gets min and max.
    int addFloats(const std::vector<float>& values, const std::string& type);
    int addIndices(const std::vector<std::uint16_t>& indices);
    int addIndices32(const std::vector<std::uint32_t>& indices);
    /// An image stored in a bufferView, and a texture over it; returns the texture index.
    int addImageTexture(const std::vector<std::uint8_t>& encoded, const std::string& mimeType,
                        int sampler = -1);
    /// Appends to the named top-level array and returns the new element's index.
    int add(const std::string& array, nlohmann::json element);

    /// The buffer as a base64 data: URI.
    std::string dataUri() const;
    /// Binary glTF: header, JSON chunk and (when the buffer is not empty) BIN chunk.
    std::vector<std::uint8_t> glb() const;
    /// glTF text whose buffer 0 has the given uri (a data: URI, a file name, or anything else).
    std::string gltf(const std::string& bufferUri) const;

  private:
    nlohmann::json withBuffer(const std::string* uri) const;
};

} // namespace nodlet::test
