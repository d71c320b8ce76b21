/*
 * Grows one binary buffer and one JSON document side by side. Raw bytes go in as a bufferView, an
 * accessor then says how to read that view, and meshes or textures refer to these by the index
 * each step returned, so a view has to be added before anything that points at it. The buffers
 * entry stays out of the document while it grows and is put into a copy at output, when the byte
 * count is known, so a builder can be extended after an export and exported again.
 */
#include "support/GltfBuilder.hpp"

#include "platform/Text.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace nodlet::test {

GltfBuilder::GltfBuilder() {
    json["asset"] = {{"version", "2.0"}};
}

int GltfBuilder::add(const std::string& array, nlohmann::json element) {
    // A missing key starts as null and push_back turns null into an array, so the first element of
    // a new array gets index 0.
    json[array].push_back(std::move(element));
    return int(json[array].size()) - 1;
}

int GltfBuilder::addView(const void* data, std::size_t bytes, std::size_t stride) {
    // Four-byte components must start on a multiple of four. Three 16-bit indices take 6 bytes, so
    // the next view starts at 8; the two padding bytes belong to neither view's byteLength.
    while (bin.size() % 4)
        bin.push_back(0);
    const std::size_t offset = bin.size();
    bin.resize(offset + bytes);
    if (bytes) std::memcpy(bin.data() + offset, data, bytes);
    nlohmann::json view = {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", bytes}};
    // Without byteStride a reader takes the elements as tightly packed, so zero must be left out,
    // not written.
    if (stride) view["byteStride"] = stride;
    return add("bufferViews", view);
}

int GltfBuilder::addAccessor(int view, int componentType, std::size_t count, const std::string& type,
                             std::size_t byteOffset, bool normalized) {
    nlohmann::json a = {{"componentType", componentType}, {"count", count}, {"type", type}};
    // A negative view gives an accessor without a bufferView, which glTF reads as all zeros.
    if (view >= 0) a["bufferView"] = view;
    if (byteOffset) a["byteOffset"] = byteOffset;
    if (normalized) a["normalized"] = true;
    return add("accessors", a);
}

int GltfBuilder::addFloats(const std::vector<float>& values, const std::string& type) {
    // Names other than the first three count as four components. Twelve floats as VEC3 make a
    // count of 4.
    const std::size_t components = type == "SCALAR" ? 1 : type == "VEC2" ? 2 : type == "VEC3" ? 3 : 4;
    const int view = addView(values.data(), values.size() * sizeof(float));
    const int index = addAccessor(view, 5126, values.size() / components, type);
    // glTF demands these bounds for positions. Normals and other VEC3 data get them too, since the
    // purpose isn't known here.
    if (type == "VEC3" && !values.empty()) {
        // The upper bound starts at minus max() because min() of a float type is its smallest
        // positive normal value, which would hide all-negative data.
        std::vector<float> lo(3, std::numeric_limits<float>::max()),
            hi(3, -std::numeric_limits<float>::max());
        for (std::size_t i = 0; i < values.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], values[i]);
            hi[i % 3] = std::max(hi[i % 3], values[i]);
        }
        json["accessors"][std::size_t(index)]["min"] = lo;
        json["accessors"][std::size_t(index)]["max"] = hi;
    }
    return index;
}

int GltfBuilder::addIndices(const std::vector<std::uint16_t>& indices) {
    return addAccessor(addView(indices.data(), indices.size() * 2), 5123, indices.size(), "SCALAR");
}

int GltfBuilder::addIndices32(const std::vector<std::uint32_t>& indices) {
    return addAccessor(addView(indices.data(), indices.size() * 4), 5125, indices.size(), "SCALAR");
}

int GltfBuilder::addImageTexture(const std::vector<std::uint8_t>& encoded, const std::string& mimeType,
                                 int sampler) {
    const int view = addView(encoded.data(), encoded.size());
    const int image = add("images", {{"bufferView", view}, {"mimeType", mimeType}});
    nlohmann::json texture = {{"source", image}};
    if (sampler >= 0) texture["sampler"] = sampler;
    return add("textures", texture);
}

nlohmann::json GltfBuilder::withBuffer(const std::string* uri) const {
    nlohmann::json out = json;
    // A null uri means the GLB form, where an empty buffer is not listed at all; with a uri,
    // buffer 0 is listed even at length 0.
    if (!bin.empty() || uri) {
        nlohmann::json buffer = {{"byteLength", bin.size()}};
        if (uri) buffer["uri"] = *uri;
        out["buffers"] = nlohmann::json::array({buffer});
    }
    return out;
}

std::string GltfBuilder::dataUri() const {
    return "data:application/octet-stream;base64," +
           Text::base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
}

std::vector<std::uint8_t> GltfBuilder::glb() const {
    std::string text = withBuffer(nullptr).dump();
    // GLB chunks end on four-byte boundaries: JSON is padded with spaces so that it still parses,
    // binary data with zeros. The buffer's byteLength keeps the unpadded size.
    while (text.size() % 4)
        text.push_back(' ');
    std::vector<std::uint8_t> binChunk = bin;
    while (binChunk.size() % 4)
        binChunk.push_back(0);

    std::vector<std::uint8_t> out;
    // GLB integers are little-endian whatever the host, so 2 becomes the bytes 2, 0, 0, 0.
    const auto u32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(std::uint8_t(v >> (8 * i)));
    };
    // The file header takes 12 bytes and each chunk header 8. With 100 bytes of JSON and 6 of
    // data, padded to 8, the total is 12 + 8 + 100 + 8 + 8 = 136.
    const std::size_t total = 12 + 8 + text.size() + (binChunk.empty() ? 0 : 8 + binChunk.size());
    out.reserve(total);
    for (char c : std::string("glTF")) out.push_back(std::uint8_t(c));
    u32(2);
    u32(std::uint32_t(total));
    u32(std::uint32_t(text.size()));
    u32(0x4E4F534Au); // JSON
    out.insert(out.end(), text.begin(), text.end());
    if (!binChunk.empty()) {
        u32(std::uint32_t(binChunk.size()));
        u32(0x004E4942u); // BIN
        out.insert(out.end(), binChunk.begin(), binChunk.end());
    }
    return out;
}

std::string GltfBuilder::gltf(const std::string& bufferUri) const {
    return withBuffer(&bufferUri).dump(2);
}

} // namespace nodlet::test
