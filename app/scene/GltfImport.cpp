/*
 * Turns a .gltf or .glb file into a node tree in two stages. First load screens the JSON, lets
 * tinygltf parse it through callbacks confined to the model's folder, checks version and size
 * budgets and decodes compressed meshes. Then a Converter walks the chosen scene from its root
 * nodes, building geometry, materials and textures on demand and caching them by glTF index so
 * that nodes can share them. Image bytes stay encoded until a material asks for them, and float
 * attributes keep pointing into the file's buffers. Bad indices and ranges end the load with a
 * ReadError, while a primitive without usable positions is just left out.
 */
#include "scene/GltfImport.hpp"

#include "platform/Files.hpp"
#include "platform/Log.hpp"
#include "scene/GltfCompression.hpp"
#include "scene/ModelFolder.hpp"
#include "scene/ModelLoader.hpp"
#include "scene/ModelScreening.hpp"
#include "scene/ModelTextures.hpp"

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <glm/mat3x3.hpp>
#include <map>
#include <set>
#include <string_view>

namespace nodlet::GltfImport {

using ModelLoader::ReadError;

namespace {

// tinygltf takes sizes as unsigned int; GLB itself stops at 4 GiB.
constexpr std::uint64_t maxFileBytes = std::uint64_t(1) << 31;
// Far deeper than any real model; a chain this deep would only exhaust the stack of the tree walks.
constexpr int maxDepth = 1000;

// Strips the end only; line breaks between several messages stay.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Adds the closing full stop itself, so callers pass text without one.
[[noreturn]] void damaged(const std::string& what) {
    throw ReadError("The model file is damaged: " + what + ".");
}

// ---- tinygltf callbacks: every file it opens passes the folder rule --------------------------------

bool fileExists(const std::string& path, void* user) {
    // The folder rule comes first, so the disk is not asked about a path outside it.
    return static_cast<const ModelFolder*>(user)->allows(path) && Files::exists(path) &&
           !Files::isDirectory(path);
}

// tinygltf's own expansion runs wordexp(3) on the path, which would expand shell syntax from the file.
std::string expandFilePath(const std::string& path, void*) {
    return path;
}

bool readWholeFile(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
    // Checked here as well as in fileExists, since this is the callback that really opens the
    // file.
    if (!static_cast<const ModelFolder*>(user)->allows(path)) {
        *err = "outside the model's folder";
        return false;
    }
    try {
        *out = Files::read(path, maxFileBytes);
        // Failures go back as text and false, which tinygltf turns into a failed load, instead of
        // an exception passing through its parser.
        return true;
    } catch (const Files::FileError& e) {
        *err = e.what();
        return false;
    }
}

// Fills the write slot of the callback set with a plain refusal.
bool writeWholeFile(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    *err = "models are never written";
    return false;
}

// Keeps the encoded bytes for our own decoder. tinygltf passes an image's bufferView bytes without
// checking that the view lies inside its buffer, so that is checked here, before the bytes are touched.
bool keepImageBytes(tinygltf::Image* image, const int index, std::string* err, std::string*, int, int,
                    const unsigned char* bytes, int size, void* user) {
    // This is the model still being loaded. tinygltf fills its buffers and bufferViews before it
    // comes to the images, so both can be looked up here.
    const auto* model = static_cast<const tinygltf::Model*>(user);
    if (image->bufferView >= 0) {
        const tinygltf::BufferView& view = model->bufferViews[std::size_t(image->bufferView)];
        const std::size_t available = model->buffers[std::size_t(view.buffer)].data.size();
        // The subtraction avoids an overflowing sum: in a 100-byte buffer, offset 90 with length
        // 20 fails because 20 is more than the 10 bytes left. The INT_MAX test is there because
        // the size arrives as an int.
        if (view.byteOffset > available || view.byteLength > available - view.byteOffset ||
            view.byteLength > std::size_t(INT_MAX)) {
            *err += "image[" + std::to_string(index) + "] bufferView runs past the end of its buffer.\n";
            return false;
        }
    }
    // A negative size would put the end of the range below before its start.
    if (size < 0) return false;
    // Copies the bytes, so they no longer depend on the buffer, which Converter later empties. The
    // as_is flag marks them as still encoded; Converter::image hands them to the decoder.
    image->image.assign(bytes, bytes + size);
    image->as_is = true;
    return true;
}

// ---- accessors ---------------------------------------------------------------------------------------

struct View {
    const std::uint8_t* base = nullptr; // null: the accessor has no bufferView and reads as zeros
    // Bytes from one element to the next. It stays 0 when base is null, so callers test base
    // before stepping through elements.
    std::size_t stride = 0;
    std::size_t count = 0;
    int components = 0;
    int componentSize = 0;
    // Index into Converter::buffers_, used to share ownership of the bytes that base points into.
    std::size_t buffer = 0;
    std::size_t offset = 0; // of the first element within the buffer
};

// Converts one loaded model. It keeps a reference to the model and empties its buffers, so the
// model must outlive it and can't be converted a second time.
class Converter {
  public:
    Converter(tinygltf::Model& model, std::string path) : model_(model), path_(std::move(path)) {
        // The buffers move into shared byte arrays, so that float attributes are sources over the file's
        // own data instead of copies.
        for (auto& b : model_.buffers)
            buffers_.push_back(std::make_shared<Bytes>(std::move(b.data)));
    }

    // Root nodes start at depth 1. The skinned meshes are collected during the walk, so they can
    // be attached only once it has finished, beside the root nodes and free of any node's
    // transform.
    std::shared_ptr<Node> scene(const tinygltf::Scene& scene) {
        auto root = Node::make();
        used_.assign(model_.nodes.size(), false);
        for (int index : scene.nodes)
            root->addChild(node(index, 1));
        for (auto& skinned : skinned_)
            root->addChild(std::move(skinned));
        return root;
    }

  private:
    tinygltf::Model& model_;
    std::string path_;
    // One entry per glTF buffer in the same order. After construction the bytes live here and the
    // model's own buffers are empty, so reads must go through bufferOf or this list.
    std::vector<SharedBytes> buffers_;
    // Marks glTF nodes already visited, by index.
    std::vector<bool> used_;
    std::vector<std::shared_ptr<Node>> skinned_; // skinned meshes, placed at the root
    // These three caches are keyed by glTF index. A mesh used by ten nodes is converted once and
    // its geometries are shared by all ten.
    std::map<int, std::vector<std::shared_ptr<Geometry>>> meshes_;
    std::map<int, std::shared_ptr<Material>> materials_;
    std::map<int, std::shared_ptr<Texture>> images_;
    std::shared_ptr<Material> defaultMaterial_;
    // One budget runs through every decode and every factor multiplication of the file, so
    // textures count together and not one by one.
    ModelTextures::Budget budget_;

    // Bounds check for indices that come from the file. A negative index, glTF's "absent" in
    // tinygltf, is refused too, so optional references must be tested before they get here.
    template <typename T> const T& at(const std::vector<T>& list, int index, const char* kind) const {
        if (index < 0 || std::size_t(index) >= list.size())
            damaged(std::string(kind) + " " + std::to_string(index) + " does not exist");
        return list[std::size_t(index)];
    }

    // The index is checked against the model's list, which has the same length as buffers_
    // although its bytes have moved out.
    const Bytes& bufferOf(const tinygltf::BufferView& bv) const {
        at(model_.buffers, bv.buffer, "buffer");
        return *buffers_[std::size_t(bv.buffer)];
    }

    // Resolves an accessor to a checked range of bytes: once it returns with a base, all count
    // elements lie inside the bufferView and the view inside its buffer. The reading loops rely on
    // this and check nothing themselves.
    View view(int accessorIndex) const {
        const tinygltf::Accessor& a = at(model_.accessors, accessorIndex, "accessor");
        const std::string name = "accessor " + std::to_string(accessorIndex);
        View v;
        v.count = a.count;
        v.components = tinygltf::GetNumComponentsInType(std::uint32_t(a.type));
        v.componentSize = tinygltf::GetComponentSizeInBytes(std::uint32_t(a.componentType));
        // tinygltf answers -1 for a type it doesn't know; this has to stop before the casts below
        // turn that into a huge size.
        if (v.components <= 0 || v.componentSize <= 0) damaged(name + " has an unknown type");
        const std::size_t elementSize = std::size_t(v.components) * std::size_t(v.componentSize);
        // The limit is 2^26 components in total, so a three-component accessor may state at most
        // 22,369,621 elements.
        if (a.bufferView < 0) {
            // All zeros, made in memory: bounded, since no data in the file vouches for the count.
            if (v.count > (std::size_t(1) << 26) / std::size_t(v.components)) damaged(name + " is too large");
            return v;
        }
        const tinygltf::BufferView& bv = at(model_.bufferViews, a.bufferView, "bufferView");
        const Bytes& data = bufferOf(bv);
        if (bv.byteOffset > data.size() || bv.byteLength > data.size() - bv.byteOffset)
            damaged("bufferView " + std::to_string(a.bufferView) + " runs past the end of its buffer");
        // A stride of 0 means the elements are packed without gaps.
        v.stride = bv.byteStride ? bv.byteStride : elementSize;
        if (v.stride < elementSize) damaged(name + " has elements wider than their stride");
        if (v.count > 0) {
            // offset + stride × (count − 1) + elementSize ≤ byteLength, without overflow
            const std::size_t length = bv.byteLength;
            // For example, length 100, offset 4, element size 12 and stride 16 give (100 - 4 - 12)
            // / 16 = 5, so up to 6 elements fit; the sixth ends at 4 + 80 + 12 = 96. The first two
            // tests must pass before the subtraction in the third, or it would wrap around.
            if (a.byteOffset > length || elementSize > length - a.byteOffset ||
                (v.count - 1) > (length - a.byteOffset - elementSize) / v.stride)
                damaged(name + " runs past the end of its bufferView");
        }
        v.buffer = std::size_t(bv.buffer);
        v.offset = bv.byteOffset + a.byteOffset;
        v.base = data.data() + v.offset;
        return v;
    }

    // Reads one component as a float; p must have the type's full size readable. The wider types
    // go through memcpy because a file may place them at any alignment. Only the 8-bit and 16-bit
    // types heed the normalized flag.
    static float component(const std::uint8_t* p, int type, bool normalized) {
        switch (type) {
        case TINYGLTF_COMPONENT_TYPE_FLOAT: {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        case TINYGLTF_COMPONENT_TYPE_DOUBLE: {
            double d;
            std::memcpy(&d, p, 8);
            return float(d);
        }
        case TINYGLTF_COMPONENT_TYPE_BYTE: {
            const float c = float(std::int8_t(*p));
            // Signed bytes reach -128, and -128 / 127 is just under -1, hence the clamp; the
            // 16-bit case does the same for -32768.
            return normalized ? std::max(c / 127.0f, -1.0f) : c;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
            return normalized ? float(*p) / 255.0f : float(*p);
        case TINYGLTF_COMPONENT_TYPE_SHORT: {
            std::int16_t s;
            std::memcpy(&s, p, 2);
            return normalized ? std::max(float(s) / 32767.0f, -1.0f) : float(s);
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            std::uint16_t s;
            std::memcpy(&s, p, 2);
            return normalized ? float(s) / 65535.0f : float(s);
        }
        case TINYGLTF_COMPONENT_TYPE_INT: {
            std::int32_t s;
            std::memcpy(&s, p, 4);
            return float(s);
        }
        // Unsigned int lands here, the one known type without a case of its own; view has already
        // refused unknown ones. Above 2^24 the float is rounded.
        default: {
            std::uint32_t s;
            std::memcpy(&s, p, 4);
            return float(s);
        }
        }
    }

    // Every element as floats, dequantised by the glTF rules, with sparse substitutions applied.
    std::vector<float> floats(int accessorIndex) const {
        // Indexed without a check: callers pass an accessor index that has already been through
        // at.
        const tinygltf::Accessor& a = model_.accessors[std::size_t(accessorIndex)];
        const View v = view(accessorIndex);
        const std::size_t c = std::size_t(v.components);
        std::vector<float> out(v.count * c, 0.0f);
        // Without a bufferView the zeros from the constructor stand, and the sparse values below
        // may still replace some of them.
        if (v.base)
            for (std::size_t j = 0; j < v.count; ++j)
                for (std::size_t m = 0; m < c; ++m)
                    out[j * c + m] = component(v.base + j * v.stride + m * std::size_t(v.componentSize),
                                               a.componentType, a.normalized);
        if (a.sparse.isSparse) applySparse(a, accessorIndex, c, v.componentSize, out);
        return out;
    }

    // Overwrites single elements of out, which must already hold count x c floats. Indices and
    // values each come from a bufferView of their own and are packed tightly, with no stride.
    void applySparse(const tinygltf::Accessor& a, int accessorIndex, std::size_t c, int componentSize,
                     std::vector<float>& out) const {
        const std::string name = "accessor " + std::to_string(accessorIndex);
        // A negative count is taken as zero, since the cast alone would make it enormous.
        const std::size_t n = std::size_t(std::max(a.sparse.count, 0));
        const int indexSize =
            tinygltf::GetComponentSizeInBytes(std::uint32_t(a.sparse.indices.componentType));
        if (indexSize != 1 && indexSize != 2 && indexSize != 4)
            damaged(name + " has sparse indices of an unknown type");
        // Returns a pointer to the given number of bytes, after checking the view against its
        // buffer and then the request against the view. Nothing is read from either region until
        // both have passed.
        const auto region = [&](int viewIndex, int offset, std::size_t bytes) {
            const tinygltf::BufferView& bv = at(model_.bufferViews, viewIndex, "bufferView");
            const Bytes& data = bufferOf(bv);
            if (offset < 0 || bv.byteOffset > data.size() || bv.byteLength > data.size() - bv.byteOffset ||
                std::size_t(offset) > bv.byteLength || bytes > bv.byteLength - std::size_t(offset))
                damaged(name + " has sparse data past the end of its bufferView");
            return data.data() + bv.byteOffset + std::size_t(offset);
        };
        const std::uint8_t* indices =
            region(a.sparse.indices.bufferView, a.sparse.indices.byteOffset, n * std::size_t(indexSize));
        const std::size_t elementSize = c * std::size_t(componentSize);
        const std::uint8_t* values =
            region(a.sparse.values.bufferView, a.sparse.values.byteOffset, n * elementSize);
        for (std::size_t k = 0; k < n; ++k) {
            // Starts at zero because only the low one or two bytes are filled for the narrow index
            // types.
            std::uint32_t target = 0;
            std::memcpy(&target, indices + k * std::size_t(indexSize),
                        std::size_t(indexSize)); // little-endian host
            // Tested before the write. Ten three-component elements make 30 floats, so index 9
            // starts at 27 and passes, while index 10 gives 30 and is refused.
            if (std::size_t(target) * c >= out.size()) damaged(name + " has a sparse index past its count");
            for (std::size_t m = 0; m < c; ++m)
                out[target * c + m] = component(values + k * elementSize + m * std::size_t(componentSize),
                                                a.componentType, a.normalized);
        }
    }

    std::vector<std::uint32_t> indices(int accessorIndex) const {
        const tinygltf::Accessor& a = at(model_.accessors, accessorIndex, "accessor");
        // With the type limited to unsigned scalars of 1, 2 or 4 bytes, each index fits the 32-bit
        // value it is copied into below.
        if (a.type != TINYGLTF_TYPE_SCALAR || (a.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
                                               a.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
                                               a.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT))
            damaged("accessor " + std::to_string(accessorIndex) + " holds no indices");
        if (a.sparse.isSparse) {
            // Rare for indices; floats hold every u8 and u16 exactly, and u32 up to 2^24.
            const std::vector<float> f = floats(accessorIndex);
            std::vector<std::uint32_t> out(f.size());
            // Converting a float of 2^32 or more to 32 bits is undefined in C++, and the largest
            // index rounds up to exactly that value, so it is pinned to the maximum instead.
            for (std::size_t i = 0; i < f.size(); ++i)
                out[i] = f[i] < 4294967296.0f ? std::uint32_t(f[i]) : 0xffffffffu;
            return out;
        }
        const View v = view(accessorIndex);
        std::vector<std::uint32_t> out(v.count, 0);
        // An accessor without a bufferView reads as zeros, so every index is 0.
        if (!v.base) return out;
        if (v.componentSize == 4 && v.stride == 4) { // packed 32-bit indices, the usual large mesh
            std::memcpy(out.data(), v.base, v.count * 4);
            return out;
        }
        for (std::size_t j = 0; j < v.count; ++j) {
            const std::uint8_t* p = v.base + j * v.stride;
            std::uint32_t value = 0;
            std::memcpy(&value, p, std::size_t(v.componentSize)); // little-endian host
            out[j] = value;
        }
        return out;
    }

    // A source straight over the file's bytes where the data is plain floats; dequantised copies else.
    GeometrySource source(int accessorIndex, Semantic semantic) const {
        // As in floats, the accessor index must have been checked by the caller.
        const tinygltf::Accessor& a = model_.accessors[std::size_t(accessorIndex)];
        const View v = view(accessorIndex);
        // The source stores offset, stride and count as int, so an offset or count past INT_MAX
        // takes the copying path, as do integer data, sparse accessors and accessors without a
        // bufferView.
        if (a.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT && v.base && !a.sparse.isSparse &&
            v.offset <= std::size_t(INT_MAX) && v.count <= std::size_t(INT_MAX)) {
            GeometrySource s;
            s.semantic = semantic;
            s.vectorCount = int(v.count);
            s.componentsPerVector = v.components;
            s.bytesPerComponent = 4;
            s.floatComponents = true;
            s.dataOffset = int(v.offset);
            s.dataStride = int(v.stride);
            // Shared ownership: the buffer lives as long as any geometry refers to it, after the
            // converter and the model are gone.
            s.data = buffers_[v.buffer];
            return s;
        }
        return GeometrySource::floats(semantic, floats(accessorIndex), v.components);
    }

    // ---- meshes ----------------------------------------------------------------------------------------

    std::shared_ptr<Geometry> primitive(const tinygltf::Primitive& p, int meshIndex) {
        // Gives the accessor index of a named attribute, or -1 when it is absent or has an
        // unexpected type. A wrong type costs only that attribute and a log line, but an index
        // that doesn't exist ends the load.
        const auto attribute = [&](const char* name, std::initializer_list<int> types) -> int {
            const auto it = p.attributes.find(name);
            if (it == p.attributes.end()) return -1;
            const tinygltf::Accessor& a = at(model_.accessors, it->second, "accessor");
            for (int t : types)
                if (a.type == t) return it->second;
            Log::error("model " + path_ + ": mesh " + std::to_string(meshIndex) + " has a " + name +
                       " of the wrong type, left out");
            return -1;
        };
        // Without positions there is nothing to draw (glTF lets such primitives exist).
        const int position = attribute("POSITION", {TINYGLTF_TYPE_VEC3});
        // A null result makes mesh leave this primitive out and keep the others.
        if (position < 0) return nullptr;

        auto g = std::make_shared<Geometry>();
        g->sources.push_back(source(position, Semantic::vertex));
        if (int n = attribute("NORMAL", {TINYGLTF_TYPE_VEC3}); n >= 0)
            g->sources.push_back(source(n, Semantic::normal));
        if (int t = attribute("TEXCOORD_0", {TINYGLTF_TYPE_VEC2}); t >= 0) {
            // The transform is written into a private copy of the coordinates, because another
            // primitive may use the same accessor with a material that has a different transform
            // or none.
            if (const auto m = p.material >= 0 ? uvTransform(p.material) : std::nullopt) {
                std::vector<float> uv = floats(t);
                for (std::size_t k = 0; k + 1 < uv.size(); k += 2) {
                    const glm::vec3 moved = *m * glm::vec3(uv[k], uv[k + 1], 1.0f);
                    uv[k] = moved.x;
                    uv[k + 1] = moved.y;
                }
                g->sources.push_back(GeometrySource::floats(Semantic::texcoord, std::move(uv), 2));
            } else {
                g->sources.push_back(source(t, Semantic::texcoord));
            }
        }
        if (int c = attribute("COLOR_0", {TINYGLTF_TYPE_VEC3, TINYGLTF_TYPE_VEC4}); c >= 0)
            g->sources.push_back(source(c, Semantic::color));

        std::vector<std::uint32_t> list;
        if (p.indices >= 0) {
            list = indices(p.indices);
        } else {
            // Without indices the vertices are taken in order. The count is usable as a size here
            // because source has already put the position accessor through view.
            list.resize(model_.accessors[std::size_t(position)].count);
            for (std::size_t i = 0; i < list.size(); ++i)
                list[i] = std::uint32_t(i);
        }

        GeometryElement e;
        switch (p.mode) {
        case TINYGLTF_MODE_TRIANGLES:
            e = GeometryElement::triangles(list);
            break;
        case TINYGLTF_MODE_TRIANGLE_STRIP:
            // The element is first made as a plain index list, then its type and count are
            // corrected. Each index after the second adds one triangle, so 5 indices give 3, and
            // fewer than 3 give none.
            e = GeometryElement::triangles(list);
            e.primitiveType = PrimitiveType::triangleStrip;
            e.primitiveCount = list.size() >= 3 ? int(list.size() - 2) : 0;
            break;
        case TINYGLTF_MODE_TRIANGLE_FAN: {
            // Fans are unrolled into separate triangles around the first index: 0 1 2 3 4 becomes
            // (0, 1, 2), (0, 2, 3), (0, 3, 4). Fewer than three indices leave the list empty.
            std::vector<std::uint32_t> fan;
            for (std::size_t k = 1; k + 1 < list.size(); ++k)
                fan.insert(fan.end(), {list[0], list[k], list[k + 1]});
            e = GeometryElement::triangles(fan);
            break;
        }
        case TINYGLTF_MODE_POINTS:
            e = GeometryElement::triangles(list);
            e.primitiveType = PrimitiveType::point;
            // Each index is one point, so the count taken from triangles is replaced.
            e.primitiveCount = int(list.size());
            break;
        case TINYGLTF_MODE_LINE:
        case TINYGLTF_MODE_LINE_LOOP:
        case TINYGLTF_MODE_LINE_STRIP:
            e = GeometryElement::triangles(list);
            e.primitiveType = PrimitiveType::line;
            e.primitiveCount = int(list.size() / 2);
            break;
        default:
            damaged("mesh " + std::to_string(meshIndex) + " has an unknown primitive mode");
        }
        g->elements.push_back(std::move(e));
        // Each geometry gets exactly one element and one material, so the two lists stay in step.
        g->materials.push_back(p.material >= 0 ? material(p.material) : defaultMaterial());
        return g;
    }

    // Converts a mesh on first use. The returned reference stays valid while more meshes are
    // added, since std::map doesn't move its values.
    const std::vector<std::shared_ptr<Geometry>>& mesh(int index) {
        if (auto it = meshes_.find(index); it != meshes_.end()) return it->second;
        const tinygltf::Mesh& m = at(model_.meshes, index, "mesh");
        std::vector<std::shared_ptr<Geometry>> list;
        for (const auto& p : m.primitives)
            if (auto g = primitive(p, index)) list.push_back(std::move(g));
        // Stored only after all primitives have been converted, and stored even when the list is
        // empty, so a mesh with nothing to draw isn't tried again.
        return meshes_[index] = std::move(list);
    }

    // Builds one node and, by recursion, everything below it. Both guards come before any work:
    // depth bounds the recursion, and used_ stops a loop at its second visit.
    std::shared_ptr<Node> node(int index, int depth) {
        const tinygltf::Node& n = at(model_.nodes, index, "node");
        if (depth > maxDepth) damaged("its node tree is nested too deeply");
        // glTF nodes form strict trees; a node met twice is a loop or a shared subtree.
        if (used_[std::size_t(index)])
            damaged("node " + std::to_string(index) + " appears twice in the scene");
        // Set before the children are visited; otherwise a node listing itself as its child would
        // recurse until the depth limit.
        used_[std::size_t(index)] = true;

        auto out = Node::make(n.name);
        // A full matrix wins over separate translation, rotation and scale. glTF stores it column
        // by column as glm does, so values 12 to 14 become m[3][0] to m[3][2], the translation.
        if (n.matrix.size() == 16) {
            glm::mat4 m;
            for (int i = 0; i < 16; ++i)
                m[i / 4][i % 4] = float(n.matrix[std::size_t(i)]);
            out->matrix = m;
        } else {
            if (n.translation.size() == 3)
                out->position = {float(n.translation[0]), float(n.translation[1]), float(n.translation[2])};
            // glTF writes a quaternion as x, y, z, w while this glm constructor takes w first,
            // hence index 3 in front.
            if (n.rotation.size() == 4)
                out->setOrientation(glm::quat(float(n.rotation[3]), float(n.rotation[0]),
                                              float(n.rotation[1]), float(n.rotation[2])));
            if (n.scale.size() == 3) out->scale = {float(n.scale[0]), float(n.scale[1]), float(n.scale[2])};
        }
        if (n.mesh >= 0) {
            // A skinned mesh is placed by its joints, never by its node or the node's parents (glTF
            // says to ignore them, and exporters leave any transform there, a scale of 0 too). Without
            // skinning applied, it stands in its bind pose, in the scene's own space.
            const bool skinned = n.skin >= 0;
            auto holder = skinned ? Node::make(n.name) : out;
            const auto& geometries = mesh(n.mesh);
            // A single geometry sits directly on the holder. Several become child nodes named
            // after the mesh, and none leaves the holder empty.
            if (geometries.size() == 1) {
                holder->geometry = geometries.front();
            } else {
                for (const auto& g : geometries) {
                    auto part = Node::make(model_.meshes[std::size_t(n.mesh)].name);
                    part->geometry = g;
                    holder->addChild(part);
                }
            }
            // Only the geometry leaves the tree; the node itself stays in place with its
            // transform, because its children are still placed by it.
            if (skinned) skinned_.push_back(std::move(holder));
        }
        for (int child : n.children)
            out->addChild(node(child, depth + 1));
        return out;
    }

    // ---- materials -------------------------------------------------------------------------------------

    // KHR_texture_transform of one texture slot as a matrix on (u, v, 1): scaled, turned, then offset.
    static std::optional<glm::mat3> transformOf(const tinygltf::TextureInfo& info) {
        // An empty slot has index -1 and asks for no transform.
        if (info.index < 0) return std::nullopt;
        const auto it = info.extensions.find("KHR_texture_transform");
        if (it == info.extensions.end() || !it->second.IsObject()) return std::nullopt;
        const tinygltf::Value& t = it->second;
        // Reads a two-number array and keeps the default where the key is missing or the array has
        // another length. Within a proper array, a member that isn't a number keeps only its own
        // default.
        const auto pair = [&](const char* key, glm::vec2 fallback) {
            if (!t.Has(key) || !t.Get(key).IsArray() || t.Get(key).ArrayLen() != 2) return fallback;
            for (int i = 0; i < 2; ++i)
                if (t.Get(key).Get(i).IsNumber()) fallback[i] = float(t.Get(key).Get(i).GetNumberAsDouble());
            return fallback;
        };
        const glm::vec2 offset = pair("offset", glm::vec2(0.0f)), scale = pair("scale", glm::vec2(1.0f));
        const float rotation = t.Has("rotation") && t.Get("rotation").IsNumber()
                                   ? float(t.Get("rotation").GetNumberAsDouble())
                                   : 0.0f;
        // A huge JSON number can become infinite as a float; the whole transform is then ignored,
        // so that no broken coordinates reach the geometry.
        if (!std::isfinite(offset.x) || !std::isfinite(offset.y) || !std::isfinite(scale.x) ||
            !std::isfinite(scale.y) || !std::isfinite(rotation))
            return std::nullopt;
        const float c = std::cos(rotation), s = std::sin(rotation);
        // translation × rotation × scale, each given column by column (glm is column-major).
        const glm::mat3 translation(1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, offset.x, offset.y, 1.0f);
        const glm::mat3 turn(c, s, 0.0f, -s, c, 0.0f, 0.0f, 0.0f, 1.0f);
        const glm::mat3 scaling(scale.x, 0.0f, 0.0f, 0.0f, scale.y, 0.0f, 0.0f, 0.0f, 1.0f);
        // The product applies right to left. With offset (0.5, 0), no rotation and scale (2, 2),
        // the coordinate (0.25, 0.25) is scaled to (0.5, 0.5) and ends at (1.0, 0.5).
        return translation * turn * scaling;
    }

    // The transform that a material's textures ask of the primitive's texture coordinates. The scene model
    // has one set of them per vertex, so the base colour's transform (the one that shows most) is applied;
    // exporters write the same transform on every slot of a material.
    std::optional<glm::mat3> uvTransform(int materialIndex) const {
        const tinygltf::Material& m = at(model_.materials, materialIndex, "material");
        // The first slot with a usable transform decides, in this order: base colour, emissive,
        // metallic-roughness, then normal and occlusion.
        for (const tinygltf::TextureInfo* info :
             {&m.pbrMetallicRoughness.baseColorTexture, &m.emissiveTexture,
              &m.pbrMetallicRoughness.metallicRoughnessTexture})
            if (auto t = transformOf(*info)) return t;
        // tinygltf gives normal and occlusion textures types of their own, so their extensions are
        // put into a plain TextureInfo. Index 0 is there only to get past the empty-slot test in
        // transformOf.
        for (const auto* extensions : {&m.normalTexture.extensions, &m.occlusionTexture.extensions}) {
            tinygltf::TextureInfo info;
            info.index = 0;
            info.extensions = *extensions;
            if (auto t = transformOf(info)) return t;
        }
        return std::nullopt;
    }

    // One shared material for all primitives that name none, made on first need. Metalness and
    // roughness of 1 are glTF's own defaults.
    std::shared_ptr<Material> defaultMaterial() {
        if (!defaultMaterial_) {
            defaultMaterial_ = std::make_shared<Material>();
            defaultMaterial_->lightingModel = LightingModel::physicallyBased;
            defaultMaterial_->metalness = MaterialProperty::ofValue(1.0f);
            defaultMaterial_->roughness = MaterialProperty::ofValue(1.0f);
            defaultMaterial_->alphaMode = AlphaMode::opaque;
        }
        return defaultMaterial_;
    }

    std::shared_ptr<Texture> image(int index) {
        // A null result is cached as well, so an image that could not be decoded isn't tried again
        // for each slot that uses it.
        if (auto it = images_.find(index); it != images_.end()) return it->second;
        const tinygltf::Image& img = at(model_.images, index, "image");
        return images_[index] =
                   ModelTextures::decode(img.image, "image " + std::to_string(index) + " of " + path_, budget_);
    }

    // Repeat is glTF's default, and unknown values fall back to it too.
    static WrapMode wrap(int mode) {
        switch (mode) {
        case TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE:
            return WrapMode::clamp;
        case TINYGLTF_TEXTURE_WRAP_MIRRORED_REPEAT:
            return WrapMode::mirror;
        default:
            return WrapMode::repeat;
        }
    }

    // Puts texture `textureIndex` (a glTF texture, not an image) into a slot with its sampler.
    std::shared_ptr<Texture> texture(int textureIndex, int texCoord, MaterialProperty& slot) {
        // Writes only the coordinate set and sampler settings into the slot and returns the
        // texture, so that the caller can multiply in a factor before storing it. On a null return
        // the slot is left untouched.
        const tinygltf::Texture& t = at(model_.textures, textureIndex, "texture");
        int source = t.source;
        // The WebP extension names its own image, which is preferred over the ordinary source when
        // both are given.
        if (auto ext = t.extensions.find("EXT_texture_webp");
            ext != t.extensions.end() && ext->second.Has("source"))
            source = ext->second.Get("source").GetNumberAsInt();
        if (source < 0) return nullptr;
        auto decoded = image(source);
        if (!decoded) return nullptr;
        slot.uvSet = texCoord;
        // A texture without a sampler leaves the slot's own wrap and filter defaults in place.
        if (t.sampler >= 0) {
            const tinygltf::Sampler& s = at(model_.samplers, t.sampler, "sampler");
            slot.wrapS = wrap(s.wrapS);
            slot.wrapT = wrap(s.wrapT);
            slot.magnification =
                s.magFilter == TINYGLTF_TEXTURE_FILTER_NEAREST ? FilterMode::nearest : FilterMode::linear;
            // glTF's minification filters name the texel filter and the mipmap filter together.
            struct MinFilter {
                int mode;
                FilterMode texel, mip;
            };
            static constexpr MinFilter filters[] = {
                {TINYGLTF_TEXTURE_FILTER_NEAREST, FilterMode::nearest, FilterMode::none},
                {TINYGLTF_TEXTURE_FILTER_LINEAR, FilterMode::linear, FilterMode::none},
                {TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST, FilterMode::nearest, FilterMode::nearest},
                {TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST, FilterMode::linear, FilterMode::nearest},
                {TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR, FilterMode::nearest, FilterMode::linear},
            };
            // Set first, then replaced when the table has the stated mode, so a mode outside the
            // table ends up fully linear.
            slot.minification = FilterMode::linear; // also LINEAR_MIPMAP_LINEAR and unstated
            slot.mip = FilterMode::linear;
            for (const auto& f : filters)
                if (f.mode == s.minFilter) {
                    slot.minification = f.texel;
                    slot.mip = f.mip;
                }
        }
        return decoded;
    }

    // Copies up to four numbers and leaves the rest at the fallback: an emissive factor of three
    // values keeps the fallback's alpha of 1.
    static glm::vec4 vec4Of(const std::vector<double>& v, glm::vec4 fallback) {
        for (std::size_t i = 0; i < std::min<std::size_t>(v.size(), 4); ++i)
            fallback[int(i)] = float(v[i]);
        return fallback;
    }

    std::shared_ptr<Material> material(int index) {
        // Primitives that name the same glTF material share one object, so changing it afterwards
        // affects all of them.
        if (auto it = materials_.find(index); it != materials_.end()) return it->second;
        const tinygltf::Material& m = at(model_.materials, index, "material");
        const tinygltf::PbrMetallicRoughness& pbr = m.pbrMetallicRoughness;
        auto out = std::make_shared<Material>();
        out->name = m.name;
        out->lightingModel = m.extensions.count("KHR_materials_unlit") ? LightingModel::constant
                                                                       : LightingModel::physicallyBased;

        const glm::vec4 base = vec4Of(pbr.baseColorFactor, glm::vec4(1.0f));
        // The colour holds the factor for the untextured case; with a texture, the same factor is
        // also multiplied into the pixels.
        out->diffuse.color = base;
        if (pbr.baseColorTexture.index >= 0)
            out->diffuse.texture = ModelTextures::multiplied(
                texture(pbr.baseColorTexture.index, pbr.baseColorTexture.texCoord, out->diffuse), base, budget_);

        const float metal = float(pbr.metallicFactor), rough = float(pbr.roughnessFactor);
        // Plain values first: they remain in force when there is no texture or it can't be
        // decoded.
        out->metalness = MaterialProperty::ofValue(metal);
        out->roughness = MaterialProperty::ofValue(rough);
        if (pbr.metallicRoughnessTexture.index >= 0) {
            // The sampler settings go into the metalness slot, and roughness receives them through
            // the copy of the whole slot below.
            auto t = texture(pbr.metallicRoughnessTexture.index, pbr.metallicRoughnessTexture.texCoord,
                             out->metalness);
            if (t) {
                // Roughness in green, metalness in blue, each scaled by its factor.
                t = ModelTextures::multiplied(t, glm::vec4(1.0f, rough, metal, 1.0f), budget_);
                // This copy must come before the colours and channels are set, since those differ
                // between the two slots while texture, wrapping and filters are the same. With a
                // roughness factor of 0.5, the green values have already been halved at this
                // point.
                out->roughness = out->metalness;
                out->metalness.texture = out->roughness.texture = t;
                out->metalness.color = glm::vec4(metal, metal, metal, 1.0f);
                out->roughness.color = glm::vec4(rough, rough, rough, 1.0f);
                // Channels count from red as 0, so 2 is blue and 1 is green.
                out->metalness.channel = 2;
                out->roughness.channel = 1;
            }
        }

        if (m.normalTexture.index >= 0) {
            out->normal.texture = texture(m.normalTexture.index, m.normalTexture.texCoord, out->normal);
            // The normal scale and the occlusion strength travel as the slot's intensity and are
            // not multiplied into the pixels, unlike the colour factors.
            out->normal.intensity = float(m.normalTexture.scale);
        }
        if (m.occlusionTexture.index >= 0) {
            out->ambientOcclusion.texture =
                texture(m.occlusionTexture.index, m.occlusionTexture.texCoord, out->ambientOcclusion);
            out->ambientOcclusion.intensity = float(m.occlusionTexture.strength);
        }
        const glm::vec4 emissive = vec4Of(m.emissiveFactor, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
        out->emission.color = glm::vec4(glm::vec3(emissive), 1.0f);
        // A black factor would turn every pixel black, so the image is not decoded and takes
        // nothing from the budget.
        if (m.emissiveTexture.index >= 0 && glm::vec3(emissive) != glm::vec3(0.0f))
            out->emission.texture = ModelTextures::multiplied(
                texture(m.emissiveTexture.index, m.emissiveTexture.texCoord, out->emission),
                glm::vec4(glm::vec3(emissive), 1.0f), budget_);

        // Any other text, including a misspelt mode, counts as opaque, which is glTF's default.
        if (m.alphaMode == "MASK")
            out->alphaMode = AlphaMode::mask;
        else if (m.alphaMode == "BLEND")
            out->alphaMode = AlphaMode::blend;
        else
            out->alphaMode = AlphaMode::opaque;
        out->alphaCutoff = float(m.alphaCutoff);
        out->doubleSided = m.doubleSided;
        // Entered only when complete, so an exception on the way leaves no half-filled material in
        // the cache.
        return materials_[index] = out;
    }
};

// The file's JSON: all of a .gltf, the first chunk of a GLB (empty when its length is impossible).
std::string_view jsonText(const Bytes& file, bool binary) {
    // The result is a view into file, so file must outlive it.
    const char* bytes = reinterpret_cast<const char*>(file.data());
    if (!binary) return {bytes, file.size()};
    // A GLB has a 12-byte header, then the first chunk's length at byte 12, its type at 16 and its
    // data from 20. This test also keeps the subtraction below from wrapping: a 100-byte file
    // allows a chunk of at most 80 bytes.
    if (file.size() < 20) return {};
    std::uint32_t chunk = 0;
    std::memcpy(&chunk, file.data() + 12, 4);
    if (chunk > file.size() - 20) return {};
    return {bytes + 20, chunk};
}

// The asset version from the file's JSON, read on its own when tinygltf refuses the file; empty when
// there is none.
std::string assetVersion(const Bytes& file, bool binary) {
    const std::string_view text = jsonText(file, binary);
    // The last argument turns exceptions off; text that doesn't parse gives a discarded value,
    // which is not an object and so yields an empty version.
    const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!doc.is_object() || !doc.contains("asset") || !doc["asset"].is_object()) return {};
    const auto& version = doc["asset"]["version"];
    return version.is_string() ? version.get<std::string>() : std::string();
}

// Triangles as the accessors state them, before any is read: a count alone may ask for gigabytes.
void checkBudget(const tinygltf::Model& model) {
    // Summed in 64 bits, so that large stated counts don't wrap round to a small total.
    std::uint64_t triangles = 0, vertices = 0, parts = 0;
    std::set<int> positionAccessors;
    // An index that doesn't exist counts as zero here; the converter reports it if the scene uses
    // it.
    const auto count = [&](int accessor) -> std::uint64_t {
        return accessor >= 0 && std::size_t(accessor) < model.accessors.size()
                   ? std::uint64_t(model.accessors[std::size_t(accessor)].count)
                   : 0;
    };
    for (const tinygltf::Mesh& mesh : model.meshes) {
        for (const tinygltf::Primitive& p : mesh.primitives) {
            ++parts;
            const auto position = p.attributes.find("POSITION");
            const std::uint64_t positions = position == p.attributes.end() ? 0 : count(position->second);
            const std::uint64_t corners = p.indices >= 0 ? count(p.indices) : positions;
            // Vertices count once per position accessor, however many primitives share it: two
            // primitives over the same 1,000 positions add 1,000. Triangles are counted for each
            // primitive.
            if (position != p.attributes.end() && positionAccessors.insert(position->second).second)
                vertices += positions;
            switch (p.mode) {
            case TINYGLTF_MODE_TRIANGLE_STRIP:
            case TINYGLTF_MODE_TRIANGLE_FAN:
                // The first two corners of a strip or fan only open it, so 5 corners make 3
                // triangles.
                triangles += corners > 2 ? corners - 2 : 0;
                break;
            // Lines and points are weighed here as well, at a third of their corners.
            default:
                triangles += corners / 3;
                break;
            }
        }
    }
    if (triangles > ModelScreening::maxTriangles)
        ModelScreening::tooMany("triangles", triangles, ModelScreening::maxTriangles);
    if (vertices > ModelScreening::maxVertices)
        ModelScreening::tooMany("vertices", vertices, ModelScreening::maxVertices);
    if (parts > ModelScreening::maxParts)
        ModelScreening::tooMany("mesh parts", parts, ModelScreening::maxParts);
    if (model.materials.size() > ModelScreening::maxParts)
        ModelScreening::tooMany("materials", model.materials.size(), ModelScreening::maxParts);
}

// glTF 1.0 keeps its scenes, meshes and materials in another shape, which tinygltf reads as a file with
// no scene at all; that must not read as an empty file.
void requireVersion2(const std::string& version) {
    // An empty version passes, so that the reader's own error can be reported for such a file. The
    // search at position 0 is a prefix test: "2.1" is accepted and "20" is not.
    if (version.empty() || version.rfind("2.", 0) == 0 || version == "2") return;
    throw ReadError("The model file is glTF " + version + "; only glTF 2.0 files can be read.");
}

} // namespace

std::shared_ptr<Node> load(const std::string& path) {
    // Lives for the whole load, because the callbacks hold a pointer to it and its lists of
    // refused files are read after parsing.
    ModelFolder folder(path);
    const Bytes file = Files::read(path, maxFileBytes);
    // The format is told from the first four bytes, not from the file name.
    const bool binary = file.size() >= 4 && std::memcmp(file.data(), "glTF", 4) == 0;
    // glTF 1.0's binary container carries version 1 in its header.
    if (binary && file.size() >= 8 && file[4] == 1 && file[5] == 0 && file[6] == 0 && file[7] == 0)
        requireVersion2("1.0");

    // Before any JSON parser recurses into it.
    ModelScreening::json(jsonText(file, binary));

    const std::optional<GltfCompression::Prepared> compressed = GltfCompression::prepare(file, binary);
    // Either the rewritten file or the original, without a copy. Version lookups after a failure
    // still use the original.
    const Bytes& input = compressed && !compressed->file.empty() ? compressed->file : file;

    tinygltf::Model model;
    tinygltf::TinyGLTF reader;
    reader.SetFsCallbacks({&fileExists, &expandFilePath, &readWholeFile, &writeWholeFile, &folder});
    // The model is passed as user data so that keepImageBytes can look up the buffers.
    reader.SetImageLoader(&keepImageBytes, &model);
    std::string err, warn;
    const bool ok =
        binary ? reader.LoadBinaryFromMemory(&model, &err, &warn, input.data(), unsigned(input.size()),
                                             folder.path())
               : reader.LoadASCIIFromString(&model, &err, &warn, reinterpret_cast<const char*>(input.data()),
                                            unsigned(input.size()), folder.path());
    // Logged before any error is thrown, so refusals are on record even when tinygltf still
    // accepts the model.
    for (const auto& refused : folder.refused())
        Log::error("model " + path + ": refused to open " + refused +
                   ", which lies outside the model's folder");
    for (const auto& unsafe : folder.unsafe())
        Log::error("model " + path + ": refused to open " + unsafe);
    // Comes before the general failure below, so a glTF 1.0 file is named as such instead of
    // showing whatever tinygltf said about it.
    requireVersion2(ok ? model.asset.version : assetVersion(file, binary));
    if (!ok) {
        // A refused file explains the failure better than tinygltf's text, so it takes precedence,
        // and only the first one is named.
        if (!folder.refused().empty())
            throw ReadError("The model refers to a file outside its folder: " + folder.refused().front());
        if (!folder.unsafe().empty())
            throw ReadError("The model refers to a file it may not use: " + folder.unsafe().front() +
                            ".");
        err = trimmed(err);
        throw ReadError(err.empty() ? "The model file can't be read." : err);
    }
    if (!warn.empty()) Log::info("model " + path + ": " + trimmed(warn));
    // The counts the file states, before compressed data is decoded to them; again after.
    checkBudget(model);
    // Has to run before the Converter is made, because its constructor moves the buffers out of
    // the model.
    if (compressed) GltfCompression::decode(model, compressed->plan);

    int sceneIndex = model.defaultScene;
    // A default scene that is missing or out of range falls back to the first one; a file without
    // scenes counts as empty.
    if (sceneIndex < 0 || std::size_t(sceneIndex) >= model.scenes.size())
        sceneIndex = model.scenes.empty() ? -1 : 0;
    if (sceneIndex < 0) throw ModelLoader::LoadError::empty();
    checkBudget(model);
    Converter converter(model, path);
    // The returned tree shares the buffers and textures it needs, so model and converter may end
    // here.
    return converter.scene(model.scenes[std::size_t(sceneIndex)]);
}

} // namespace nodlet::GltfImport
