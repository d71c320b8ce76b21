/*
 * Loads a Collada or OBJ model through assimp and rebuilds it as a tree of the program's own
 * nodes. load() reads the model file, screens those bytes and lets assimp parse the same bytes
 * through FolderIOSystem; Converter then walks the resulting scene. One ModelFolder decides for
 * both assimp's file requests and the texture lookup which files may be opened. The scene belongs
 * to the importer, so the conversion has to be complete before load() returns.
 */
#include "scene/AssimpImport.hpp"

#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Log.hpp"
#include "scene/ModelFolder.hpp"
#include "scene/ModelLoader.hpp"
#include "scene/ModelScreening.hpp"
#include "scene/ModelTextures.hpp"

#include <assimp/DefaultIOSystem.h>
#include <assimp/Importer.hpp>
#include <assimp/MemoryIOWrapper.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>
#include <map>
#include <new>
#include <string_view>

namespace nodlet::AssimpImport {

using ModelLoader::ReadError;

namespace {

// Both limits are 2^30 bytes, that is 1 GiB for each file.
constexpr std::uint64_t maxTextureBytes = std::uint64_t(1) << 30;
constexpr std::uint64_t maxFileBytes = std::uint64_t(1) << 30;
// Bounds the recursion of Converter::node(). The root's children count as depth 1, so depth 1000
// still passes and 1001 throws.
constexpr int maxDepth = 1000;

// A file's bytes and assimp's stream over them, in one object; the bytes are constructed first.
struct HeldBytes {
    std::vector<std::uint8_t> bytes;
};
// The order of the base classes matters: the stream is given a pointer into the vector, which must
// exist by then. The final false leaves the buffer to the vector, so it is freed once, together
// with the stream.
class HeldStream : private HeldBytes, public Assimp::MemoryIOStream {
  public:
    explicit HeldStream(std::vector<std::uint8_t> b)
        : HeldBytes{std::move(b)}, MemoryIOStream(bytes.data(), bytes.size(), false) {}
};

// Every file assimp opens (the model, an OBJ's material library) passes the folder rule.
class FolderIOSystem : public Assimp::IOSystem {
  public:
    /// `model`: the model file's bytes as they were screened; assimp reads those, never the file anew.
    FolderIOSystem(const ModelFolder& folder, const std::vector<std::uint8_t>& model)
        : folder_(folder), model_(model) {}

    // The folder rule is asked first, so the disk is not touched for a path it forbids.
    bool Exists(const char* file) const override {
        return file && folder_.allows(file) && inner_.Exists(file);
    }
    char getOsSeparator() const override { return '/'; }
    // The file is read whole through Files::read, which opens regular files only: assimp's own fopen
    // would wait for ever on a FIFO and read a device without end.
    Assimp::IOStream* Open(const char* file, const char* mode) override {
        // Reading only: a mode such as "rb" passes, while any with w, a or + is turned down.
        if (!file || !mode || std::strpbrk(mode, "wa+")) return nullptr;
        if (!folder_.allows(file)) return nullptr;
        // MemoryIOStream copies from its buffer even for a read of nothing: never a null buffer.
        if (file == folder_.modelFile() && !model_.empty())
            return new Assimp::MemoryIOStream(model_.data(), model_.size(), false);
        std::vector<std::uint8_t> bytes;
        try {
            bytes = Files::read(file, maxFileBytes);
        } catch (const Files::FileError& e) {
            // Kept instead of thrown: assimp gets a null stream, as for any file that won't open,
            // and load() reports the text after the import.
            errors_.push_back(e.what());
            return nullptr;
        }
        // MemoryIOStream copies from its buffer even for a read of nothing: never a null buffer.
        if (bytes.empty()) bytes.reserve(1);
        return new HeldStream(std::move(bytes));
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }

    /// What Files::read said about the files it refused, in order.
    const std::vector<std::string>& errors() const { return errors_; }

  private:
    // Both are references, so the folder and the model's bytes must outlive this object. load()
    // declares them before the importer that owns it, and so they are destroyed after it.
    const ModelFolder& folder_;
    const std::vector<std::uint8_t>& model_;
    Assimp::DefaultIOSystem inner_;
    std::vector<std::string> errors_;
};

glm::mat4 toGlm(const aiMatrix4x4& m) {
    // aiMatrix4x4 is row-major (a4, b4, c4 hold the translation); glm is column-major.
    glm::mat4 out;
    // Row and column change places: a4, which is m[0][3], lands in out[3][0], the x of glm's
    // translation column.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[c][r] = m[unsigned(r)][unsigned(c)];
    return out;
}

bool invertible(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r])) return false;
    const float d = glm::determinant(glm::mat3(m));
    return std::isfinite(d) && std::abs(d) > 1e-30f;
}

// What assimp puts into a Collada file's root: the unit of length times the turn that stands the up
// axis upright. The rig normalises the size, so only the turn matters; it is read again from the file
// when the unit spoilt the product (a unit that reads as 0 puts every vertex into one point).
glm::mat4 colladaUpright(const std::string& path) {
    std::string text;
    try {
        const auto bytes = Files::read(path, std::uint64_t(1) << 30);
        text.assign(bytes.begin(), bytes.end());
    } catch (const Files::FileError&) {
        // Without the text there is no turn to find, so the model is taken as upright already.
        return glm::mat4(1.0f);
    }
    const auto open = text.find("<up_axis>");
    const auto close = open == std::string::npos ? open : text.find("</up_axis>", open);
    // 9 is the length of "<up_axis>". For "<up_axis>Z_UP</up_axis>" at position 0 the closing tag
    // is at 13, which leaves the 4 characters "Z_UP". If either tag is missing the axis stays
    // empty and the result is the identity.
    const std::string axis = close == std::string::npos ? "" : text.substr(open + 9, close - open - 9);
    glm::mat4 m(1.0f); // Y_UP
    // Searched for rather than compared, so white space around the word does no harm.
    if (axis.find("Z_UP") != std::string::npos) {
        m[1] = {0.0f, 0.0f, -1.0f, 0.0f}; // columns: y goes to -z, z goes to y
        m[2] = {0.0f, 1.0f, 0.0f, 0.0f};
    } else if (axis.find("X_UP") != std::string::npos) {
        m[0] = {0.0f, 1.0f, 0.0f, 0.0f}; // x goes to y, y goes to -x
        m[1] = {-1.0f, 0.0f, 0.0f, 0.0f};
    }
    return m;
}

// Converts one scene. It only refers to the scene and the folder, so both must outlive it.
class Converter {
  public:
    Converter(const aiScene& scene, const ModelFolder& folder, std::string path)
        : scene_(scene), folder_(folder), path_(std::move(path)) {}

    // Needs a scene with a root node, which load() checks beforehand. The returned root is a new
    // node without a transform of its own; assimp's root transform is moved down onto each of its
    // children instead.
    std::shared_ptr<Node> convert() {
        const aiNode& top = *scene_.mRootNode;
        glm::mat4 rootTransform = toGlm(top.mTransformation);
        if (!invertible(rootTransform)) {
            const bool collada = Files::extension(path_) == "dae";
            Log::error("model " + path_ + ": its unit of length reads as 0 or is unreadable; taken as 1");
            // Only Collada names an up axis that can be recovered from the file; other models go
            // on with the identity.
            rootTransform = collada ? colladaUpright(path_) : glm::mat4(1.0f);
        }
        auto root = Node::make();
        if (top.mNumMeshes > 0) {
            // Meshes on the scene root itself would be lost with the root: they get a node of their own.
            auto holder = Node::make(top.mName.C_Str());
            holder->matrix = rootTransform;
            attachMeshes(top, *holder);
            root->addChild(holder);
        }
        for (unsigned i = 0; i < top.mNumChildren; ++i) {
            auto child = node(*top.mChildren[i], 1);
            // The root's matrix stands on the left: a vertex goes through the child's transform
            // first and then the root's, as it did in assimp's tree.
            child->matrix = rootTransform * child->transform();
            root->addChild(child);
        }
        // Has to follow the walk, because materials_ fills up only as meshes are attached.
        opaqueWhenEveryMaterialIsInvisible();
        return root;
    }

  private:
    const aiScene& scene_;
    const ModelFolder& folder_;
    std::string path_;
    // These maps let meshes, materials and textures used in several places be converted once and
    // shared. An entry may be null: a mesh without vertices or a texture that could not be loaded
    // is remembered as such.
    std::map<unsigned, std::shared_ptr<Geometry>> geometries_;
    std::map<unsigned, std::shared_ptr<Material>> materials_;
    std::map<std::string, std::shared_ptr<Texture>> textures_;
    // One budget for all the model's textures together, whether they come from files or are
    // embedded.
    ModelTextures::Budget budget_;

    // Some exporters write Collada transparency inverted (a white <transparent> in A_ONE mode with a
    // <transparency> of 0), so that every material reads as fully transparent. A model made only of
    // invisible surfaces is never what its author meant: its materials are drawn opaque. Any material
    // that shows keeps every transparency as the file says it.
    void opaqueWhenEveryMaterialIsInvisible() {
        // Despite its name, `transparency` is 1 for opaque and 0 for invisible. The limit is about
        // 0.00196, so 0.001 counts as invisible and 0.01 as showing.
        constexpr float invisible = 0.5f / 255.0f; // below half a step of an 8-bit alpha
        bool any = false;
        for (const auto& [index, m] : materials_) {
            if (m->transparency >= invisible) return;
            any = true;
        }
        // Without any material there is nothing to change, and nothing worth logging.
        if (!any) return;
        Log::info("model " + path_ + ": every material reads as fully transparent; drawn opaque");
        for (const auto& [index, m] : materials_)
            m->transparency = 1.0f;
    }

    // Copies a node with everything below it, one level of recursion for each level of the tree.
    // Matrices stay relative to the parent, as they are in assimp.
    std::shared_ptr<Node> node(const aiNode& n, int depth) {
        if (depth > maxDepth)
            throw ReadError("The model file is damaged: its node tree is nested too deeply.");
        auto out = Node::make(n.mName.C_Str());
        out->matrix = toGlm(n.mTransformation);
        attachMeshes(n, *out);
        for (unsigned i = 0; i < n.mNumChildren; ++i)
            out->addChild(node(*n.mChildren[i], depth + 1));
        return out;
    }

    // Puts a node's meshes on `out`. Indices out of range and meshes without vertices are dropped
    // before the count, so a node with three references of which one is usable still takes that
    // geometry directly.
    void attachMeshes(const aiNode& n, Node& out) {
        std::vector<std::shared_ptr<Geometry>> list;
        for (unsigned i = 0; i < n.mNumMeshes; ++i)
            if (n.mMeshes[i] < scene_.mNumMeshes)
                if (auto g = geometry(n.mMeshes[i])) list.push_back(std::move(g));
        if (list.size() == 1) {
            out.geometry = list.front();
            return;
        }
        // A node carries a single geometry, so several meshes become child nodes that bear its
        // name and move with it.
        for (auto& g : list) {
            auto part = Node::make(out.name);
            part->geometry = std::move(g);
            out.addChild(part);
        }
    }

    // Converts a mesh on first use; later nodes that refer to it get the same object. The result
    // is null for a mesh without vertices, which attachMeshes() skips.
    std::shared_ptr<Geometry> geometry(unsigned index) {
        if (auto it = geometries_.find(index); it != geometries_.end()) return it->second;
        const aiMesh& m = *scene_.mMeshes[index];
        std::shared_ptr<Geometry> g;
        if (m.mNumVertices > 0 && m.mVertices) {
            g = std::make_shared<Geometry>();
            const std::size_t v = m.mNumVertices;
            std::vector<float> values;
            values.reserve(v * 3);
            for (std::size_t k = 0; k < v; ++k)
                values.insert(values.end(), {m.mVertices[k].x, m.mVertices[k].y, m.mVertices[k].z});
            g->sources.push_back(GeometrySource::floats(Semantic::vertex, values, 3));
            if (m.mNormals) {
                values.clear();
                for (std::size_t k = 0; k < v; ++k)
                    values.insert(values.end(), {m.mNormals[k].x, m.mNormals[k].y, m.mNormals[k].z});
                g->sources.push_back(GeometrySource::floats(Semantic::normal, values, 3));
            }
            if (m.mTextureCoords[0]) {
                values.clear();
                // assimp keeps three components for each coordinate; only u and v are taken, to
                // match the 2 given below.
                for (std::size_t k = 0; k < v; ++k)
                    values.insert(values.end(), {m.mTextureCoords[0][k].x, m.mTextureCoords[0][k].y});
                g->sources.push_back(GeometrySource::floats(Semantic::texcoord, values, 2));
            }
            if (m.mColors[0]) {
                values.clear();
                for (std::size_t k = 0; k < v; ++k) {
                    const aiColor4D& c = m.mColors[0][k];
                    values.insert(values.end(), {c.r, c.g, c.b, c.a});
                }
                g->sources.push_back(GeometrySource::floats(Semantic::color, values, 4));
            }
            std::vector<std::uint32_t> indices;
            indices.reserve(std::size_t(m.mNumFaces) * 3);
            for (unsigned f = 0; f < m.mNumFaces; ++f) {
                const aiFace& face = m.mFaces[f];
                // The indices form a flat list of triples, so a face with any other number of
                // corners would shift all the triangles after it.
                if (face.mNumIndices != 3 || !face.mIndices) continue;
                indices.insert(indices.end(), {face.mIndices[0], face.mIndices[1], face.mIndices[2]});
            }
            // An assimp mesh has exactly one material, so one element is paired with one material.
            g->elements.push_back(GeometryElement::triangles(indices));
            g->materials.push_back(material(m.mMaterialIndex));
        }
        return geometries_[index] = g;
    }

    // Looks for a texture among those already tried, then among the ones embedded in the scene,
    // and last in the model's folder. Whatever goes wrong is logged and gives null, so the model
    // still loads without that texture.
    std::shared_ptr<Texture> texture(const aiString& reference) {
        const std::string name = reference.C_Str();
        if (auto it = textures_.find(name); it != textures_.end()) return it->second;
        std::shared_ptr<Texture> out;
        if (const aiTexture* embedded = scene_.GetEmbeddedTexture(name.c_str())) {
            out = embeddedTexture(*embedded, name);
        } else if (auto file = folder_.resolve(name)) {
            try {
                out = ModelTextures::decode(Files::read(*file, maxTextureBytes),
                                            "texture " + name + " of " + path_, budget_);
            } catch (const Files::FileError& e) {
                Log::error("model " + path_ + ": " + e.what() + ", drawn without it");
            }
        } else if (!folder_.unsafe().empty() && folder_.unsafe().back().rfind(name + ", ", 0) == 0) {
            // The last unsafe() entry is about this texture if it starts with its name and ", ".
            // With "skin.png" an entry for "skin.png.bak" doesn't match, because the comma has to
            // follow directly.
            Log::error("model " + path_ + ": refused to open texture " + folder_.unsafe().back());
        } else {
            Log::error("model " + path_ + ": refused to open texture " + name +
                       ", which lies outside the model's folder");
        }
        // Null is stored as well, so further materials naming the same texture neither try again
        // nor repeat the message.
        return textures_[name] = out;
    }

    std::shared_ptr<Texture> embeddedTexture(const aiTexture& t, const std::string& name) {
        if (!t.pcData) return nullptr;
        // By assimp's convention a height of 0 marks a compressed image file held in memory, whose
        // length in bytes is mWidth.
        if (t.mHeight == 0) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(t.pcData);
            return ModelTextures::decode(std::vector<std::uint8_t>(bytes, bytes + t.mWidth),
                                         "texture " + name + " of " + path_, budget_);
        }
        // Raw texels: held to the codec's budget for what is kept, as decoded images are.
        if (std::uint64_t(t.mWidth) * t.mHeight > ImageCodec::maxKeptPixels) {
            Log::error("model " + path_ + ": texture " + name + " is too large to keep, drawn without it");
            return nullptr;
        }
        // Allocated only after the size check, so a large claimed size is refused before it takes
        // memory. The width is widened before multiplying, since the product of two 32-bit sizes
        // may not fit in 32 bits.
        std::vector<std::uint8_t> rgba(std::size_t(t.mWidth) * t.mHeight * 4);
        for (std::size_t i = 0; i < std::size_t(t.mWidth) * t.mHeight; ++i) {
            const aiTexel& p = t.pcData[i];
            // Copied by name, since assimp stores a texel as blue, green, red, alpha and the image
            // wants red first.
            rgba[4 * i] = p.r;
            rgba[4 * i + 1] = p.g;
            rgba[4 * i + 2] = p.b;
            rgba[4 * i + 3] = p.a;
        }
        // Straight alpha becomes premultiplied: red 255 at alpha 128 turns into 128.
        Image::premultiply(rgba);
        Image image(int(t.mWidth), int(t.mHeight), std::move(rgba));
        if (!budget_.take(image, "texture " + name + " of " + path_)) return nullptr;
        return std::make_shared<Texture>(std::move(image));
    }

    static WrapMode wrap(aiTextureMapMode mode) {
        switch (mode) {
        case aiTextureMapMode_Clamp:
            return WrapMode::clamp;
        case aiTextureMapMode_Mirror:
            return WrapMode::mirror;
        case aiTextureMapMode_Decal:
            return WrapMode::clampToBorder;
        // Also catches values outside assimp's own list, which then repeat.
        default:
            return WrapMode::repeat;
        }
    }

    // Fills a slot from the first texture of the given type. If the material names none, or it
    // can't be loaded, the slot is left as it was and keeps its colour.
    void textureSlot(const aiMaterial& m, aiTextureType type, MaterialProperty& slot) {
        aiString reference;
        unsigned uvIndex = 0;
        // Set beforehand because GetTexture leaves them alone when the material says nothing about
        // wrapping; the same goes for uvIndex.
        aiTextureMapMode modes[3] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
        if (m.GetTexture(type, 0, &reference, nullptr, &uvIndex, nullptr, nullptr, modes) != AI_SUCCESS)
            return;
        auto t = texture(reference);
        if (!t) return;
        slot.texture = std::move(t);
        slot.uvSet = int(uvIndex);
        slot.wrapS = wrap(modes[0]);
        slot.wrapT = wrap(modes[1]);
    }

    // Never returns null: an index without a material gives one with default values, so each
    // geometry has something to be drawn with.
    std::shared_ptr<Material> material(unsigned index) {
        if (auto it = materials_.find(index); it != materials_.end()) return it->second;
        auto out = std::make_shared<Material>();
        if (index < scene_.mNumMaterials && scene_.mMaterials[index]) {
            const aiMaterial& m = *scene_.mMaterials[index];
            aiString name;
            if (m.Get(AI_MATKEY_NAME, name) == AI_SUCCESS) out->name = name.C_Str();
            // Get leaves the variable unchanged when the key is missing, so a material without a
            // shading model becomes blinn.
            int shading = aiShadingMode_Blinn;
            m.Get(AI_MATKEY_SHADING_MODEL, shading);
            switch (shading) {
            case aiShadingMode_Phong:
                out->lightingModel = LightingModel::phong;
                break;
            case aiShadingMode_Gouraud:
            case aiShadingMode_Flat:
                out->lightingModel = LightingModel::lambert;
                break;
            case aiShadingMode_NoShading:
                out->lightingModel = LightingModel::constant;
                break;
            default:
                out->lightingModel = LightingModel::blinn;
                break;
            }
            aiColor4D c;
            // Alpha is fixed at 1 here and for the colours below; how far the surface shows
            // through is read from the opacity alone.
            if (m.Get(AI_MATKEY_COLOR_DIFFUSE, c) == AI_SUCCESS)
                out->diffuse.color = glm::vec4(c.r, c.g, c.b, 1.0f);
            if (m.Get(AI_MATKEY_COLOR_SPECULAR, c) == AI_SUCCESS)
                out->specular.color = glm::vec4(c.r, c.g, c.b, 1.0f);
            if (m.Get(AI_MATKEY_COLOR_EMISSIVE, c) == AI_SUCCESS)
                out->emission.color = glm::vec4(c.r, c.g, c.b, 1.0f);
            // An exponent of 64.5 gives 63.5 / 127 = 0.5, and anything above 128 is held at 1.
            // Zero or less leaves the default shininess.
            float value = 0.0f;
            // Phong exponents 1 … 128 map onto the 0 … 1 shininess scale.
            if (m.Get(AI_MATKEY_SHININESS, value) == AI_SUCCESS && value > 0.0f)
                out->shininess = std::clamp((value - 1.0f) / 127.0f, 0.0f, 1.0f);
            // Both scales run the same way, with 1 as opaque, so the value is clamped but not
            // inverted.
            if (m.Get(AI_MATKEY_OPACITY, value) == AI_SUCCESS)
                out->transparency = std::clamp(value, 0.0f, 1.0f);
            int twoSided = 0;
            if (m.Get(AI_MATKEY_TWOSIDED, twoSided) == AI_SUCCESS) out->doubleSided = twoSided != 0;
            textureSlot(m, aiTextureType_DIFFUSE, out->diffuse);
            textureSlot(m, aiTextureType_SPECULAR, out->specular);
            textureSlot(m, aiTextureType_NORMALS, out->normal);
            textureSlot(m, aiTextureType_EMISSIVE, out->emission);
        }
        return materials_[index] = out;
    }
};

} // namespace

// Throws when the file can't be read, is refused by the screening, can't be parsed or exceeds a
// limit. Trouble with a texture or another file beside the model is logged.
std::shared_ptr<Node> load(const std::string& path) {
    ModelFolder folder(path);
    // Also the file error users expect ("Couldn't open …", "… is not a regular file").
    const std::vector<std::uint8_t> bytes = Files::read(path, maxFileBytes);
    {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Screened before assimp sees a byte. The extension decides: "dae" is checked as Collada,
        // anything else as OBJ.
        if (Files::extension(path) == "dae")
            ModelScreening::collada(text);
        else
            ModelScreening::obj(text);
    }

    Assimp::Importer importer;
    auto* io = new FolderIOSystem(folder, bytes);
    importer.SetIOHandler(io); // the importer owns it
    // Otherwise assimp would make up a mesh to show the skeleton of a file that has none.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_NO_SKELETON_MESHES, true);
    // SortByPType splits meshes by kind of primitive, and this drops the line and point ones,
    // leaving triangles.
    importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_LINE | aiPrimitiveType_POINT);
    const aiScene* scene = nullptr;
    try {
        scene =
            importer.ReadFile(folder.modelFile(), aiProcess_Triangulate | aiProcess_SortByPType |
                                                      aiProcess_FlipUVs | aiProcess_ValidateDataStructure);
    } catch (const std::bad_alloc&) {
        throw ReadError("The model is too large to open: it needs more memory than there is.");
    }
    // Reported before the result is looked at, so that the refusals reach the log even when the
    // import fails.
    for (const auto& refused : folder.refused())
        Log::error("model " + path + ": refused to open " + refused +
                   ", which lies outside the model's folder");
    for (const auto& unsafe : folder.unsafe())
        Log::error("model " + path + ": refused to open " + unsafe);
    for (const auto& error : io->errors())
        Log::error("model " + path + ": " + error);
    if (!scene) {
        // The model file itself refused by Files::read: its own words, not assimp's guess.
        if (!io->errors().empty() && io->errors().front().find(folder.modelFile()) != std::string::npos)
            throw Files::FileError(io->errors().front());
        // The text is copied, as the importer that holds it is destroyed when the exception
        // leaves.
        const std::string error = importer.GetErrorString();
        throw ReadError(error.empty() ? "The model file can't be read." : error);
    }
    if (!scene->mRootNode) throw ModelLoader::LoadError::empty();
    // Counted again after the import, when polygons have been split: a face of six corners makes
    // four triangles. The sum has 64 bits because each mesh's count alone may fill 32.
    std::uint64_t triangles = 0;
    for (unsigned i = 0; i < scene->mNumMeshes; ++i)
        if (scene->mMeshes[i]) triangles += scene->mMeshes[i]->mNumFaces;
    if (triangles > ModelScreening::maxTriangles)
        ModelScreening::tooMany("triangles", triangles, ModelScreening::maxTriangles);
    if (scene->mNumMeshes > ModelScreening::maxParts)
        ModelScreening::tooMany("meshes", scene->mNumMeshes, ModelScreening::maxParts);
    if (scene->mNumMaterials > ModelScreening::maxParts)
        ModelScreening::tooMany("materials", scene->mNumMaterials, ModelScreening::maxParts);
    Converter converter(*scene, folder, path);
    return converter.convert();
}

} // namespace nodlet::AssimpImport
