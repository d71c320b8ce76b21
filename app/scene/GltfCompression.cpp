/*
 * Lets glTF files with Draco or meshopt data pass through tinygltf, in two stages around its
 * parse. Beforehand, prepare edits the JSON so that the loader meets no missing buffer data, and
 * notes in a plan what it took out. Afterwards, decode uses that plan and the extension values
 * kept in the model to fill in plain data. Meshopt output goes into the buffers the views already
 * name, while Draco output becomes new buffers, views and accessors. Sizes and offsets come from
 * the file, so they are checked before they are used to allocate or address memory, and failures
 * surface as ReadError.
 */
#include "scene/GltfCompression.hpp"

#include "scene/ModelLoader.hpp"

#include <draco/compression/decode.h>
#include <meshoptimizer.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace nodlet::GltfCompression {

using ModelLoader::ReadError;
using nlohmann::json;

namespace {

// These names serve both as raw text to search for and as keys in the JSON and the model's
// extension maps.
constexpr const char* draco = "KHR_draco_mesh_compression";
constexpr const char* meshopt = "EXT_meshopt_compression";
// Decoded data is allocated from sizes the file states; a few bytes may claim gigabytes. Real models
// stay far below this; past it the file is refused before anything is allocated.
constexpr std::uint64_t maxDecodedBytes = std::uint64_t(1) << 30;
// A stand-in that tinygltf reads as a three-byte buffer; the decoder replaces it.
constexpr const char* placeholderUri = "data:application/octet-stream;base64,AAAA";

// Being noreturn, it lets the checks below act as guards: the code after one may rely on its
// condition.
[[noreturn]] void damaged(const std::string& what) {
    throw ReadError("The model file is damaged: " + what + ".");
}

// Assembles the value byte by byte, so p needs no alignment and the host's byte order does not
// matter. The caller must ensure four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// The inverse of le32, lowest byte first: 0x12345678 is appended as 78 56 34 12.
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

// A plain byte search, cheap but coarse: the name may also turn up inside an unrelated string, so
// a hit merely justifies a full parse.
bool mentions(const std::uint8_t* begin, std::size_t length, const char* name) {
    const std::size_t n = std::strlen(name);
    return std::search(begin, begin + length, name, name + n) != begin + length;
}

// ---- reading the tinygltf model's extension values --------------------------------------------------

std::uint64_t number(const tinygltf::Value& object, const char* key, std::uint64_t fallback,
                     const std::string& where) {
    // Callers pass the largest 64-bit value as fallback for required keys, so a missing key fails
    // their next range check without a test of its own.
    if (!object.Has(key)) return fallback;
    const tinygltf::Value& v = object.Get(key);
    const double d = v.IsNumber() ? v.GetNumberAsDouble() : -1.0;
    // Written as a negated comparison so that NaN is refused as well. The upper limit is 2^53, up
    // to which a double holds whole numbers exactly; a value that isn't a number arrives as -1 and
    // fails here.
    if (!(d >= 0.0) || d > 9007199254740992.0 || d != std::floor(d))
        damaged(where + " has an invalid " + key);
    return std::uint64_t(d);
}

// A value of the wrong type is treated like a missing one and gives the fallback.
std::string text(const tinygltf::Value& object, const char* key, const char* fallback) {
    if (!object.Has(key) || !object.Get(key).IsString()) return fallback;
    return object.Get(key).Get<std::string>();
}

// ---- meshopt ------------------------------------------------------------------------------------------

void decodeMeshopt(tinygltf::Model& model, const Plan& plan) {
    std::uint64_t decoded = 0;
    for (const auto& [index, length] : plan.fallbackBuffers) {
        if (index < 0 || std::size_t(index) >= model.buffers.size()) continue;
        decoded += length;
        if (decoded > maxDecodedBytes) damaged("its compressed buffers are too large");
        // Replaces the placeholder's three bytes with zeroed room of the size the file stated,
        // which the views below decode into.
        model.buffers[std::size_t(index)].data.assign(std::size_t(length), 0);
    }
    for (std::size_t i = 0; i < model.bufferViews.size(); ++i) {
        tinygltf::BufferView& view = model.bufferViews[i];
        const auto it = view.extensions.find(meshopt);
        if (it == view.extensions.end()) continue;
        const tinygltf::Value& ext = it->second;
        const std::string where = "bufferView " + std::to_string(i);
        const std::uint64_t source = number(ext, "buffer", std::uint64_t(-1), where);
        const std::uint64_t offset = number(ext, "byteOffset", 0, where);
        const std::uint64_t length = number(ext, "byteLength", std::uint64_t(-1), where);
        const std::uint64_t stride = number(ext, "byteStride", 0, where);
        const std::uint64_t count = number(ext, "count", std::uint64_t(-1), where);
        const std::string mode = text(ext, "mode", "");
        const std::string filter = text(ext, "filter", "NONE");
        if (source >= model.buffers.size()) damaged(where + " names a buffer that does not exist");
        const std::vector<unsigned char>& in = model.buffers[std::size_t(source)].data;
        // The offset is tested first so that the subtraction cannot wrap; adding offset and length
        // instead could overflow.
        if (offset > in.size() || length > in.size() - offset)
            damaged(where + " has compressed data past the end of its buffer");

        const bool attributes = mode == "ATTRIBUTES";
        const bool triangles = mode == "TRIANGLES", indices = mode == "INDICES";
        if (!attributes && !triangles && !indices) damaged(where + " has an unknown compression mode");
        // Attribute strides are multiples of 4 up to 256, index strides 2 or 4. Stride 0 is
        // refused in both cases, which the division below depends on.
        if (attributes ? (stride == 0 || stride % 4 != 0 || stride > 256) : (stride != 2 && stride != 4))
            damaged(where + " has an invalid compressed stride");
        if (triangles && count % 3 != 0) damaged(where + " holds a partial triangle");
        // Dividing the limit avoids overflow in the product that follows: at stride 16, at most
        // 67,108,864 elements are accepted.
        if (count > maxDecodedBytes / stride) damaged(where + " is too large");
        const std::uint64_t bytes = count * stride;

        if (view.buffer < 0 || std::size_t(view.buffer) >= model.buffers.size())
            damaged(where + " names a buffer that does not exist");
        std::vector<unsigned char>& out = model.buffers[std::size_t(view.buffer)].data;
        // The decoded bytes must fit the view and the view must fit its buffer, since the decoders
        // write straight to that address.
        if (bytes > view.byteLength || view.byteOffset > out.size() ||
            view.byteLength > out.size() - view.byteOffset)
            damaged(where + " runs past the end of its buffer");
        if (bytes == 0) continue;

        unsigned char* target = out.data() + view.byteOffset;
        const unsigned char* data = in.data() + offset;
        int status = -1;
        if (attributes)
            status = meshopt_decodeVertexBuffer(target, std::size_t(count), std::size_t(stride), data,
                                                std::size_t(length));
        else if (triangles)
            status = meshopt_decodeIndexBuffer(target, std::size_t(count), std::size_t(stride), data,
                                               std::size_t(length));
        else
            status = meshopt_decodeIndexSequence(target, std::size_t(count), std::size_t(stride), data,
                                                 std::size_t(length));
        if (status != 0) damaged(where + " does not decode");

        // Filters rewrite the freshly decoded elements in place, so they must follow a successful
        // decode. Their element sizes are fixed: 4 or 8 bytes for octahedral, 8 for quaternion.
        // The exponential filter needs no stride test, because attribute strides are already
        // multiples of 4.
        if (filter == "OCTAHEDRAL") {
            if (!attributes || (stride != 4 && stride != 8)) damaged(where + " has an invalid filter");
            meshopt_decodeFilterOct(target, std::size_t(count), std::size_t(stride));
        } else if (filter == "QUATERNION") {
            if (!attributes || stride != 8) damaged(where + " has an invalid filter");
            meshopt_decodeFilterQuat(target, std::size_t(count), std::size_t(stride));
        } else if (filter == "EXPONENTIAL") {
            if (!attributes) damaged(where + " has an invalid filter");
            meshopt_decodeFilterExp(target, std::size_t(count), std::size_t(stride));
        } else if (filter != "NONE") {
            damaged(where + " has an unknown filter");
        }
        // Must stay last, because ext refers to the entry being erased. Without the extension the
        // view reads as ordinary data.
        view.extensions.erase(it);
    }
}

// ---- Draco ----------------------------------------------------------------------------------------------

bool integral(draco::DataType type) {
    switch (type) {
    case draco::DT_INT8:
    case draco::DT_UINT8:
    case draco::DT_INT16:
    case draco::DT_UINT16:
    case draco::DT_INT32:
    case draco::DT_UINT32:
        return true;
    default:
        return false;
    }
}

// What a normalised integer of the accessor's component type means as a float.
float normalizedScale(int componentType) {
    // Signed types divide by their positive maximum, so -128 as a byte becomes about -1.008; the
    // caller clamps that to -1.
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
        return 1.0f / 127.0f;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        return 1.0f / 255.0f;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
        return 1.0f / 32767.0f;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
        return 1.0f / 65535.0f;
    default:
        return 1.0f;
    }
}

// Appends `bytes` as a new buffer with one view over it and an accessor describing it; returns the
// accessor's index.
int appendAccessor(tinygltf::Model& model, std::vector<unsigned char> bytes, tinygltf::Accessor accessor) {
    tinygltf::Buffer buffer;
    buffer.data = std::move(bytes);
    tinygltf::BufferView view;
    // The indices are taken before the push, when the current size equals the position the new
    // element will get.
    view.buffer = int(model.buffers.size());
    view.byteOffset = 0;
    view.byteLength = buffer.data.size();
    model.buffers.push_back(std::move(buffer));
    accessor.bufferView = int(model.bufferViews.size());
    accessor.byteOffset = 0;
    // Sparse overrides described the accessor's former data and would corrupt the decoded values
    // if kept.
    accessor.sparse = {};
    model.bufferViews.push_back(view);
    // The three vectors may reallocate here, so references a caller holds into buffers,
    // bufferViews or accessors are invalid after this call.
    model.accessors.push_back(std::move(accessor));
    return int(model.accessors.size() - 1);
}

// Decodes one compressed primitive and points its attributes and indices at newly appended
// accessors. The compressed buffer stays in the model.
void decodeDraco(tinygltf::Model& model, const Plan::DracoPrimitive& p) {
    const std::string where = "mesh " + std::to_string(p.mesh);
    if (p.mesh < 0 || std::size_t(p.mesh) >= model.meshes.size() || p.primitive < 0 ||
        std::size_t(p.primitive) >= model.meshes[std::size_t(p.mesh)].primitives.size())
        damaged(where + " does not exist");
    tinygltf::Primitive& primitive = model.meshes[std::size_t(p.mesh)].primitives[std::size_t(p.primitive)];
    const auto it = primitive.extensions.find(draco);
    if (it == primitive.extensions.end()) damaged(where + " lost its compressed data");
    const tinygltf::Value& ext = it->second;

    const std::uint64_t viewIndex = number(ext, "bufferView", std::uint64_t(-1), where);
    if (viewIndex >= model.bufferViews.size()) damaged(where + " names a bufferView that does not exist");
    // view and data refer into vectors that appendAccessor grows, so they must not be used once
    // the attribute loop has begun.
    const tinygltf::BufferView& view = model.bufferViews[std::size_t(viewIndex)];
    if (view.buffer < 0 || std::size_t(view.buffer) >= model.buffers.size())
        damaged(where + " names a buffer that does not exist");
    const std::vector<unsigned char>& data = model.buffers[std::size_t(view.buffer)].data;
    if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset)
        damaged(where + " has compressed data past the end of its buffer");

    draco::DecoderBuffer buffer;
    buffer.Init(reinterpret_cast<const char*>(data.data() + view.byteOffset), view.byteLength);
    draco::Decoder decoder;
    auto result = decoder.DecodeMeshFromBuffer(&buffer);
    if (!result.ok() || !result.value()) damaged(where + " has compressed data that does not decode");
    const std::unique_ptr<draco::Mesh> mesh = std::move(result).value();
    const std::size_t points = mesh->num_points();
    // An empty mesh is refused here, so the buffers built below have at least one element.
    if (points == 0 || mesh->num_faces() == 0) damaged(where + " has compressed data without triangles");
    // A face takes 12 bytes, three 32-bit indices. Points are budgeted at 64 bytes, which admits
    // 16,777,216 of them.
    if (std::uint64_t(mesh->num_faces()) * 12 > maxDecodedBytes ||
        std::uint64_t(points) * 64 > maxDecodedBytes)
        damaged(where + " is too large");

    std::vector<unsigned char> indexBytes(std::size_t(mesh->num_faces()) * 12);
    for (draco::FaceIndex f(0); f < mesh->num_faces(); ++f) {
        const auto& face = mesh->face(f);
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t v = face[k].value();
            // Checked for each corner, so the index buffer cannot refer past the vertex arrays,
            // which hold exactly `points` elements.
            if (v >= points) damaged(where + " has a compressed index past its vertices");
            std::memcpy(indexBytes.data() + (std::size_t(f.value()) * 3 + std::size_t(k)) * 4, &v, 4);
        }
    }

    // Maps attribute names to Draco's unique ids. If the object is absent, the empty value has no
    // names and the loop leaves the accessors as they are.
    const tinygltf::Value attributes = ext.Has("attributes") ? ext.Get("attributes") : tinygltf::Value();
    for (auto& [name, accessorIndex] : primitive.attributes) {
        if (!attributes.Has(name)) continue; // stored plainly beside the compressed ones
        const std::uint64_t id = number(attributes, name.c_str(), std::uint64_t(-1), where);
        // The id is range-checked before narrowing; otherwise a huge number could be cut down to
        // the id of a different attribute.
        const draco::PointAttribute* attribute = id <= std::numeric_limits<std::uint32_t>::max()
                                                     ? mesh->GetAttributeByUniqueId(std::uint32_t(id))
                                                     : nullptr;
        if (!attribute) damaged(where + " has no compressed " + name);
        if (accessorIndex < 0 || std::size_t(accessorIndex) >= model.accessors.size())
            damaged("accessor " + std::to_string(accessorIndex) + " does not exist");
        // A copy, for two reasons: other primitives may share the original accessor, and appending
        // to the vector would invalidate a reference.
        tinygltf::Accessor accessor = model.accessors[std::size_t(accessorIndex)];
        const int components = tinygltf::GetNumComponentsInType(std::uint32_t(accessor.type));
        if (components <= 0 || components > 4) damaged(where + " has a " + name + " of an unknown type");

        // Integers that the accessor calls normalised come out of Draco as stored; scaled here as the
        // accessor would be read.
        const float scale =
            accessor.normalized && integral(attribute->data_type()) && !attribute->normalized()
                ? normalizedScale(accessor.componentType)
                : 1.0f;
        std::vector<float> values(points * std::size_t(components), 0.0f);
        for (std::size_t i = 0; i < points; ++i) {
            float* out = values.data() + i * std::size_t(components);
            // Draco can store a value once for several points. Looking it up per point expands the
            // data, so that one index addresses the same vertex in the attributes.
            if (!attribute->ConvertValue<float>(attribute->mapped_index(draco::PointIndex(std::uint32_t(i))),
                                                std::int8_t(components), out))
                damaged(where + " has a compressed " + name + " that does not decode");
            for (int c = 0; c < components && scale != 1.0f; ++c)
                out[c] = std::max(out[c] * scale, -1.0f);
        }
        std::vector<unsigned char> bytes(values.size() * 4);
        std::memcpy(bytes.data(), values.data(), bytes.size());
        // The values are floats from here on and already scaled, so leaving the normalised flag
        // set would misdescribe them.
        accessor.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
        accessor.normalized = false;
        accessor.count = points;
        // accessorIndex is a reference into the primitive's attribute map, so this assignment is
        // what switches the primitive to the decoded data.
        accessorIndex = appendAccessor(model, std::move(bytes), std::move(accessor));
    }

    // Starts from the file's own index accessor, if the plan recorded one, to keep its remaining
    // fields; those describing layout and range are replaced below.
    tinygltf::Accessor indices;
    if (p.indices >= 0 && std::size_t(p.indices) < model.accessors.size())
        indices = model.accessors[std::size_t(p.indices)];
    indices.type = TINYGLTF_TYPE_SCALAR;
    indices.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
    indices.normalized = false;
    indices.count = std::size_t(mesh->num_faces()) * 3;
    // The old bounds belonged to the file's index order, which decoding need not preserve.
    indices.minValues.clear();
    indices.maxValues.clear();
    primitive.indices = appendAccessor(model, std::move(indexBytes), std::move(indices));
    primitive.mode = TINYGLTF_MODE_TRIANGLES; // Draco holds triangles only
    // ext refers into this entry, so it may go only after the last read of it.
    primitive.extensions.erase(draco);
}

} // namespace

// No value means nothing needs decoding or the JSON could not be examined. A result with an empty
// file means the bytes need no rewrite but decode must still run; otherwise the result's file
// replaces the input.
std::optional<Prepared> prepare(const std::vector<std::uint8_t>& file, bool binary) {
    std::size_t begin = 0, length = file.size();
    if (binary) {
        // In the binary container a 12-byte header comes first, then the first chunk's length at
        // byte 12, its type at 16 and its content from 20. The size test comes first so that both
        // reads stay inside the file.
        if (file.size() < 20 || le32(file.data() + 16) != 0x4E4F534Au) return std::nullopt;
        length = le32(file.data() + 12);
        begin = 20;
        if (length > file.size() - begin) return std::nullopt;
    }
    // Most files use neither; they are not parsed twice.
    if (!mentions(file.data() + begin, length, draco) && !mentions(file.data() + begin, length, meshopt))
        return std::nullopt;
    // Parsing with exceptions off yields a discarded value on bad syntax, which is not an object
    // and so leaves through the next line.
    json doc = json::parse(file.begin() + std::ptrdiff_t(begin),
                           file.begin() + std::ptrdiff_t(begin + length), nullptr, false);
    if (!doc.is_object()) return std::nullopt;

    Prepared prepared;
    try {
        if (doc.contains("meshes") && doc["meshes"].is_array()) {
            auto& meshes = doc["meshes"];
            for (std::size_t m = 0; m < meshes.size(); ++m) {
                if (!meshes[m].is_object() || !meshes[m].contains("primitives") ||
                    !meshes[m]["primitives"].is_array())
                    continue;
                auto& primitives = meshes[m]["primitives"];
                for (std::size_t k = 0; k < primitives.size(); ++k) {
                    auto& primitive = primitives[k];
                    if (!primitive.is_object() || !primitive.contains("extensions") ||
                        !primitive["extensions"].is_object() || !primitive["extensions"].contains(draco))
                        continue;
                    // The index accessor is noted before it is erased from the JSON, because
                    // decodeDraco uses it as a template; -1 stands for none.
                    Plan::DracoPrimitive p{int(m), int(k), -1};
                    if (primitive.contains("indices") && primitive["indices"].is_number_integer())
                        p.indices = primitive["indices"].get<int>();
                    primitive.erase("indices");
                    prepared.plan.draco.push_back(p);
                }
            }
        }
        if (doc.contains("buffers") && doc["buffers"].is_array()) {
            auto& buffers = doc["buffers"];
            for (std::size_t b = 0; b < buffers.size(); ++b) {
                auto& buffer = buffers[b];
                if (!buffer.is_object() || !buffer.contains("extensions") ||
                    !buffer["extensions"].is_object() || !buffer["extensions"].contains(meshopt))
                    continue;
                const auto& ext = buffer["extensions"][meshopt];
                const bool fallback = ext.is_object() && ext.value("fallback", false);
                // A fallback buffer with a file of its own holds the plain data too; tinygltf reads it.
                if (!fallback || buffer.contains("uri")) continue;
                // The stated length must be read before it is overwritten below, as the plan is
                // then the one place that keeps it.
                const auto stated = buffer.value("byteLength", std::uint64_t(0));
                prepared.plan.fallbackBuffers.emplace_back(int(b), stated);
                buffer["uri"] = placeholderUri;
                // Has to match the three bytes the placeholder URI decodes to.
                buffer["byteLength"] = 3;
            }
        }
    } catch (const json::exception&) {
        // JSON access throws when a member has the wrong type, such as a byteLength given as text;
        // that becomes the same error as other damage.
        damaged("its compressed meshes are described wrongly");
    }
    if (prepared.plan.draco.empty() && prepared.plan.fallbackBuffers.empty()) {
        // meshopt views over buffers that hold their data need no rewrite; the decoder still runs.
        if (!mentions(file.data() + begin, length, meshopt)) return std::nullopt;
        return prepared;
    }

    // Writing the document out again can change its length even outside the edited members, so the
    // binary branch recomputes its sizes.
    const std::string text = doc.dump();
    if (!binary) {
        prepared.file.assign(text.begin(), text.end());
        return prepared;
    }
    std::vector<std::uint8_t>& out = prepared.file;
    // Chunks are aligned to 4 bytes: 41 bytes of text become 44. The resize below fills the gap
    // with spaces, which JSON ignores.
    const std::size_t padded = (text.size() + 3) / 4 * 4;
    const std::size_t rest = file.size() - (begin + length);
    out.reserve(20 + padded + rest);
    out.insert(out.end(), file.begin(), file.begin() + 8); // magic and version
    putLe32(out, std::uint32_t(std::min<std::uint64_t>(20 + padded + rest, 0xffffffffu)));
    putLe32(out, std::uint32_t(padded));
    putLe32(out, 0x4E4F534Au);
    out.insert(out.end(), text.begin(), text.end());
    out.resize(20 + padded, ' ');
    // Whatever followed the JSON chunk, including the binary data, is carried over byte for byte.
    out.insert(out.end(), file.begin() + std::ptrdiff_t(begin + length), file.end());
    return prepared;
}

// Meshopt goes first, so that its buffers have their full size and content when decodeDraco reads
// a view over them. An error thrown midway leaves the model partly decoded, so it should then be
// discarded.
void decode(tinygltf::Model& model, const Plan& plan) {
    decodeMeshopt(model, plan);
    for (const auto& p : plan.draco)
        decodeDraco(model, p);
}

} // namespace nodlet::GltfCompression
