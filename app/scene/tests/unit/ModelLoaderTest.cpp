/*
 * Writes small models into a scratch folder, loads them with ModelLoader and checks the node tree,
 * the materials and, once MeshMerger has flattened the tree, the final vertices. glTF files are
 * assembled with a builder or by editing a fixture's JSON and binary parts, while OBJ and Collada
 * files are written out as text. Good files are checked value by value; damaged or forbidden ones
 * are checked by the text of the error or by a line in the log. The colour tests share a picture
 * with four different pixels, so a flipped or swapped texture axis shows as a wrong colour.
 */
#include "scene/ModelLoader.hpp"

#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Log.hpp"
#include "scene/MeshMerger.hpp"
#include "scene/tests/unit/ModelFilesFixture.hpp"
#include "support/GltfBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

using namespace nodlet;
using nlohmann::json;
using test::GltfBuilder;

namespace {

// glTF's component type codes for unsigned and signed 16-bit integers.
constexpr int u16 = 5123, i16 = 5122;

// 2 × 2 opaque image: red top left, green top right, blue bottom left, white bottom right.
Image quadrants() {
    // Rows run from the top, four bytes a pixel. No two pixels are alike, so a mirrored or
    // transposed lookup can't pass by luck.
    return Image(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});
}

// Nearest pixel without wrapping, with v counted down from the top row. On the 2 × 2 image a u of
// 0.25 gives floor(0.5) = 0 and 0.75 gives floor(1.5) = 1; a u of 1 gives 2, which the clamp
// brings back to 1.
std::vector<std::uint8_t> pixelAt(const Image& image, glm::vec2 uv) {
    const int x = std::clamp(int(std::floor(uv.x * float(image.width()))), 0, image.width() - 1);
    const int y = std::clamp(int(std::floor(uv.y * float(image.height()))), 0, image.height() - 1);
    const std::uint8_t* p = image.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// A unit quad in the xy plane with normals and texture coordinates (glTF: v down from the top).
void addQuad(GltfBuilder& b, json& primitive) {
    // The order of these calls matters to other tests: in a fresh builder they make accessors 0 to
    // 3 as positions, normals, texture coordinates and indices, and the tests on damage and sparse
    // data name them by those numbers.
    primitive["attributes"]["POSITION"] = b.addFloats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3");
    primitive["attributes"]["NORMAL"] = b.addFloats({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3");
    // The corner at (0, 0, 0) gets v = 1, the bottom of the picture, so the picture stands upright
    // on the quad.
    primitive["attributes"]["TEXCOORD_0"] = b.addFloats({0, 1, 1, 1, 1, 0, 0, 0}, "VEC2");
    primitive["indices"] = b.addIndices({0, 1, 2, 0, 2, 3});
}

// Each call appends fresh accessors to the builder, so two primitives made this way share no data.
// It also fills the builder's binary buffer, so it has to run before the file is written out.
json quadPrimitive(GltfBuilder& b) {
    json p = json::object();
    addQuad(b, p);
    return p;
}

// The pointers lead into the tree and don't keep it alive: the root must outlive their use. A
// temporary root is fine only while the whole expression using the list is being evaluated.
std::vector<Node*> geometryNodes(Node& root) {
    std::vector<Node*> out;
    root.enumerateHierarchy([&](Node& n) {
        if (n.geometry) out.push_back(&n);
        return true;
    });
    return out;
}

class ModelLoaderTest : public test::ModelFilesFixture {
  protected:
    // Turns a load into one string, so a table can hold expected errors and "(loaded)" alike. Only
    // Error is caught; an exception of another type escapes and fails the test, so library
    // exceptions must arrive converted.
    std::string loadError(const std::string& path) {
        try {
            ModelLoader::loadNode(path);
        } catch (const Error& e) {
            return e.what();
        }
        return "(loaded)";
    }
};

} // namespace

// ---- names -------------------------------------------------------------------------------------------

TEST_F(ModelLoaderTest, ExtensionDecidesTheReaderAndUnknownOnesAreRefused) {
    // The model is sound and only its extension is in capitals, which shows that the reader is
    // chosen without regard to case.
    GltfBuilder b;
    b.add("meshes", {{"primitives", {quadPrimitive(b)}}});
    b.add("nodes", {{"mesh", 0}});
    b.json["scenes"] = {{{"nodes", {0}}}};
    const std::string upper = write("X.GLB", b.glb());
    EXPECT_EQ(geometryNodes(*ModelLoader::loadNode(upper)).size(), 1u);

    struct Case {
        const char* name;
        const char* message;
        ModelLoader::LoadError::Kind kind;
    };
    // Two kinds of refusal are kept apart: a format unknown to the loader is unsupported, while
    // one it knows but can't read on this platform is unavailable. A name without an extension
    // leaves nothing after the dot in the message.
    const Case cases[] = {
        {"x.fbx", "Unsupported model format: .fbx", ModelLoader::LoadError::Kind::unsupported},
        {"X.FBX", "Unsupported model format: .fbx", ModelLoader::LoadError::Kind::unsupported},
        {"noextension", "Unsupported model format: .", ModelLoader::LoadError::Kind::unsupported},
        {"figure.usdz", "Can't read .usdz models on Linux.", ModelLoader::LoadError::Kind::unavailable},
        {"figure.USD", "Can't read .usd models on Linux.", ModelLoader::LoadError::Kind::unavailable},
        {"figure.usdc", "Can't read .usdc models on Linux.", ModelLoader::LoadError::Kind::unavailable},
        {"figure.scn", "Can't read .scn models on Linux.", ModelLoader::LoadError::Kind::unavailable},
    };
    // Every file holds the same text, which is no model at all, yet the message speaks of the
    // format: the extension is judged before any content.
    for (const auto& c : cases) {
        const std::string path = write(c.name, std::string("not a model"));
        try {
            ModelLoader::loadNode(path);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const ModelLoader::LoadError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
            EXPECT_EQ(e.kind(), c.kind) << c.name;
        }
    }
    // Order counts in this comparison. The list includes formats that are refused as unavailable
    // above, so being accepted by name doesn't mean a file of that kind can be read here.
    EXPECT_EQ(ModelLoader::acceptedExtensions(),
              (std::vector<std::string>{"glb", "gltf", "usdz", "usd", "usdc", "obj", "scn", "dae"}));
}

// ---- glTF --------------------------------------------------------------------------------------------

TEST_F(ModelLoaderTest, GlbKeepsItsNodeTreeTransformsPrimitivesAndMaterials) {
    // One file with as much variety as the loader has to keep: a parent and two children,
    // placement by rotation and by matrix, a mesh of two primitives, and materials that are full,
    // tinted and absent.
    GltfBuilder b;
    // In glTF's codes this clamps along s, mirrors along t, magnifies with the nearest pixel, and
    // minifies with the nearest pixel while blending linearly between mip levels. The four
    // settings differ enough that mixing up two of them shows below.
    const int sampler =
        b.add("samplers", {{"wrapS", 33071}, {"wrapT", 33648}, {"magFilter", 9728}, {"minFilter", 9986}});
    const int texture = b.addImageTexture(ImageCodec::encodePng(quadrants()), "image/png", sampler);
    b.add("materials",
          {{"name", "Skin"},
           {"pbrMetallicRoughness",
            {{"baseColorTexture", {{"index", texture}}}, {"metallicFactor", 0.0}, {"roughnessFactor", 0.7}}},
           {"alphaMode", "MASK"},
           {"alphaCutoff", 0.3},
           {"doubleSided", true}});
    b.add("materials",
          {{"name", "Tinted"},
           {"pbrMetallicRoughness",
            {{"baseColorFactor", {0.5, 1.0, 1.0, 1.0}}, {"baseColorTexture", {{"index", texture}}}}},
           {"emissiveFactor", {0.1, 0.2, 0.3}},
           {"normalTexture", {{"index", texture}, {"scale", 0.5}}},
           {"alphaMode", "BLEND"}});
    // The second primitive is left without a material on purpose, to bring out the default one.
    json first = quadPrimitive(b), second = quadPrimitive(b), third = quadPrimitive(b);
    first["material"] = 0;
    third["material"] = 1;
    b.add("meshes", {{"name", "Face"}, {"primitives", {first, second}}});
    b.add("meshes", {{"name", "Plate"}, {"primitives", {third}}});
    // Children are given by position in the node list, so Head and Hand must be added next, in
    // this order, to become nodes 1 and 2.
    b.add("nodes",
          {{"name", "Body"}, {"translation", {0, 1, 0}}, {"scale", {2, 2, 2}}, {"children", {1, 2}}});
    // The quaternion is x, y, z, w. 0.7071068 for both y and w is the sine and cosine of 45°, half
    // the angle, so Head turns by 90° about y.
    b.add("nodes", {{"name", "Head"}, {"rotation", {0, 0.7071068, 0, 0.7071068}}, {"mesh", 0}});
    // glTF writes matrices column by column, so the translation is in the last four numbers.
    b.add("nodes", {{"name", "Hand"},
                    {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.25, -0.5, 0.1, 1}},
                    {"mesh", 1}});
    b.json["scenes"] = {{{"nodes", {0}}}};
    b.json["scene"] = 0;

    const auto root = ModelLoader::loadNode(write("figure.glb", b.glb()));
    // The returned root is an identity node above the scene's own nodes; Body hangs below it and
    // keeps its transform.
    EXPECT_EQ(root->transform(), glm::mat4(1.0f));
    ASSERT_EQ(root->children().size(), 1u);
    const auto& body = root->children()[0];
    EXPECT_EQ(body->name, "Body");
    EXPECT_EQ(body->position, glm::vec3(0, 1, 0));
    EXPECT_EQ(body->scale, glm::vec3(2, 2, 2));
    ASSERT_EQ(body->children().size(), 2u);
    const auto& head = body->children()[0];
    const auto& hand = body->children()[1];
    EXPECT_EQ(head->name, "Head");
    // 90° in radians, compared with a tolerance because the angle is worked out from a rounded
    // quaternion.
    EXPECT_NEAR(head->eulerAngles.y, 1.5707963f, 1e-5f);
    // Two primitives: one identity child each; one primitive: the node's own geometry.
    EXPECT_FALSE(head->geometry);
    ASSERT_EQ(head->children().size(), 2u);
    for (const auto& part : head->children()) {
        EXPECT_EQ(part->transform(), glm::mat4(1.0f));
        ASSERT_TRUE(part->geometry);
        EXPECT_EQ(part->geometry->elements.size(), 1u);
        EXPECT_EQ(part->geometry->materials.size(), 1u);
    }
    ASSERT_TRUE(hand->geometry);
    // A node given by a matrix keeps that matrix as it is, not only a position, rotation and scale
    // taken from it. Column 3 is its translation.
    ASSERT_TRUE(hand->matrix);
    EXPECT_EQ((*hand->matrix)[3], glm::vec4(0.25f, -0.5f, 0.1f, 1.0f));

    // These references point into the tree held by root, so root has to stay alive until the end
    // of the test.
    const Material& skin = *head->children()[0]->geometry->materials[0];
    EXPECT_EQ(skin.name, "Skin");
    EXPECT_EQ(skin.lightingModel, LightingModel::physicallyBased);
    ASSERT_TRUE(skin.diffuse.texture);
    // This material has no base colour factor, so the picture must come through byte for byte.
    EXPECT_EQ(skin.diffuse.texture->image.bytes(), quadrants().bytes());
    EXPECT_EQ(skin.diffuse.wrapS, WrapMode::clamp);
    EXPECT_EQ(skin.diffuse.wrapT, WrapMode::mirror);
    EXPECT_EQ(skin.diffuse.magnification, FilterMode::nearest);
    EXPECT_EQ(skin.diffuse.minification, FilterMode::nearest);
    EXPECT_EQ(skin.diffuse.mip, FilterMode::linear);
    // Plain numbers such as metalness and roughness are stored in the red channel of their colour.
    EXPECT_EQ(skin.metalness.color.r, 0.0f);
    EXPECT_EQ(skin.roughness.color.r, 0.7f);
    EXPECT_EQ(skin.alphaMode, AlphaMode::mask);
    EXPECT_EQ(skin.alphaCutoff, 0.3f);
    EXPECT_TRUE(skin.doubleSided);

    // A primitive without a material gets glTF's default one.
    const Material& plain = *head->children()[1]->geometry->materials[0];
    // glTF's defaults are white, fully metallic and fully rough. The metalness of 1 is easy to get
    // wrong, since many formats start from 0.
    EXPECT_EQ(plain.lightingModel, LightingModel::physicallyBased);
    EXPECT_EQ(plain.diffuse.color, glm::vec4(1.0f));
    EXPECT_FALSE(plain.diffuse.texture);
    EXPECT_EQ(plain.metalness.color.r, 1.0f);
    EXPECT_EQ(plain.roughness.color.r, 1.0f);
    EXPECT_EQ(plain.alphaMode, AlphaMode::opaque);
    EXPECT_FALSE(plain.doubleSided);

    // The base colour factor is multiplied into the texture.
    const Material& tinted = *hand->geometry->materials[0];
    ASSERT_TRUE(tinted.diffuse.texture);
    // Red 255 × 0.5 = 127.5, stored as 128; green, blue and alpha are multiplied by 1. The second
    // lookup at 0.9 lands on the white pixel at the bottom right, where only red drops.
    EXPECT_EQ(pixelAt(tinted.diffuse.texture->image, {0.0f, 0.0f}),
              (std::vector<std::uint8_t>{128, 0, 0, 255}));
    EXPECT_EQ(pixelAt(tinted.diffuse.texture->image, {0.9f, 0.9f}),
              (std::vector<std::uint8_t>{128, 255, 255, 255}));
    // glTF's emissive factor has three parts; the fourth here is filled with 1.
    EXPECT_EQ(tinted.emission.color, glm::vec4(0.1f, 0.2f, 0.3f, 1.0f));
    ASSERT_TRUE(tinted.normal.texture);
    EXPECT_EQ(tinted.normal.intensity, 0.5f);
    EXPECT_EQ(tinted.alphaMode, AlphaMode::blend);

    // Merged in pre-order: Head's two primitives, then Hand's; texture coordinates untouched.
    const auto merged = MeshMerger::merge(*root);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->geometry->elements.size(), 3u);
    // Compared by address: the merged geometry shares the tree's material objects instead of
    // copying them, in the order of the elements.
    EXPECT_EQ(merged->geometry->materials[0].get(), &skin);
    EXPECT_EQ(merged->geometry->materials[2].get(), &tinted);
    // Three primitives of four vertices each. The merge doesn't weld equal corners, though the two
    // of Head lie on the same spot.
    EXPECT_EQ(merged->positions.size(), 12u);
    // Hand's vertex (1, 1, 0) lands at Body × Hand: (2 × 1.25, 1 + 2 × 0.5, 2 × 0.1).
    EXPECT_NEAR(merged->positions[10].x, 2.5f, 1e-6f);
    // Hand's vertices are numbers 8 to 11 of the merged mesh, after the eight of Head, so index 10
    // is the third corner of its quad.
    EXPECT_NEAR(merged->positions[10].y, 2.0f, 1e-6f);
    EXPECT_NEAR(merged->positions[10].z, 0.2f, 1e-6f);
    const auto uv = merged->geometry->source(Semantic::texcoord)->packedFloats();
    // The first vertex had (0, 1) in the file and still has it: glTF counts v down from the top as
    // the images here do, so turning v over would be wrong.
    EXPECT_EQ(uv[0], 0.0f);
    EXPECT_EQ(uv[1], 1.0f);
}

// Covers the text form of glTF with its buffer inside the file, and a primitive that is neither
// indexed nor a plain triangle list.
TEST_F(ModelLoaderTest, GltfTextWithADataUriBuffer) {
    GltfBuilder b;
    json p = quadPrimitive(b);
    p["mode"] = 6; // a fan of the four corners: two triangles
    // Without the indices the fan runs over the four vertices in order. Corner 0 is shared by both
    // triangles, which gives 0, 1, 2 and 0, 2, 3.
    p.erase("indices");
    b.add("meshes", {{"primitives", {p}}});
    b.add("nodes", {{"mesh", 0}});
    b.json["scenes"] = {{{"nodes", {0}}}};
    const auto root = ModelLoader::loadNode(write("quad.gltf", b.gltf(b.dataUri())));
    const auto merged = MeshMerger::merge(*root);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->positions[2], glm::vec3(1, 1, 0));
    // The fan arrives as a triangle list on the four original vertices, not as six separate ones.
    EXPECT_EQ(merged->geometry->elements[0].indices32(), (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
}

// The file has a light, a camera and an animation; none of them may survive, but the nodes that
// carried them stay in the tree as plain nodes.
TEST_F(ModelLoaderTest, SceneChoiceAndTheTreeWithoutLightsCamerasOrAnimations) {
    GltfBuilder b;
    b.add("meshes", {{"primitives", {quadPrimitive(b)}}});
    b.json["extensionsUsed"] = {"KHR_lights_punctual"};
    b.json["extensions"]["KHR_lights_punctual"]["lights"] = {{{"type", "point"}, {"intensity", 5}}};
    b.add("cameras", {{"type", "perspective"}, {"perspective", {{"yfov", 0.8}, {"znear", 0.1}}}});
    // A is node 0, B is node 1 and Lamp is node 2, a child of A. Lamp is therefore reached only in
    // a scene that contains A.
    b.add("nodes", {{"name", "A"}, {"mesh", 0}, {"translation", {1, 0, 0}}, {"children", {2}}});
    b.add("nodes", {{"name", "B"}, {"camera", 0}});
    b.add("nodes", {{"name", "Lamp"}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
    // The animation would carry A from x = 1 to x = 2 within a second. Since animations are
    // dropped, the node's own position of 1 must be what is left.
    const int times = b.addFloats({0.0f, 1.0f}, "SCALAR");
    const int values = b.addFloats({1, 0, 0, 2, 0, 0}, "VEC3");
    b.add("animations",
          {{"samplers", {{{"input", times}, {"output", values}}}},
           {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}}}}});
    // Scene 0 holds only B and scene 1 holds A and B, so the number of children tells which scene
    // was loaded.
    b.json["scenes"] = {{{"nodes", {1}}}, {{"nodes", {0, 1}}}};

    b.json["scene"] = 1;
    auto root = ModelLoader::loadNode(write("scene1.glb", b.glb()));
    EXPECT_EQ(root->transform(), glm::mat4(1.0f));
    ASSERT_EQ(root->children().size(), 2u);
    EXPECT_EQ(root->children()[0]->name, "A");
    EXPECT_EQ(root->children()[1]->name, "B");
    EXPECT_EQ(root->children()[0]->position, glm::vec3(1, 0, 0))
        << "a top-level node keeps its own transform";
    // Walks below the top level too, because the light sits on Lamp, under A.
    root->enumerateHierarchy([](Node& n) {
        EXPECT_FALSE(n.light) << n.name;
        EXPECT_FALSE(n.camera) << n.name;
        return true;
    });

    // Naming a default scene is optional in glTF. Without one the loader takes the first, which
    // here has the single child B.
    b.json.erase("scene"); // no default: the first scene
    root = ModelLoader::loadNode(write("scene0.glb", b.glb()));
    ASSERT_EQ(root->children().size(), 1u);
    EXPECT_EQ(root->children()[0]->name, "B");

    // The nodes are still in the file, but with no scene nothing says which of them to show, so
    // this is an error and not an empty tree.
    b.json.erase("scenes");
    EXPECT_EQ(loadError(write("none.glb", b.glb())), "The model file has no scene.");
}

TEST_F(ModelLoaderTest, DamagedGltfGivesAClearErrorNeverAnOutOfBoundsRead) {
    // Starts each case from a fresh, sound one-quad model and lets the edit break a single thing.
    // The edit is given the builder and, by reference, the quad's primitive, so its changes go
    // straight into the file.
    const auto model = [](auto&& edit) {
        GltfBuilder b;
        b.add("meshes", {{"primitives", {quadPrimitive(b)}}});
        b.add("nodes", {{"mesh", 0}});
        b.json["scenes"] = {{{"nodes", {0}}}};
        edit(b, b.json["meshes"][0]["primitives"][0]);
        return b;
    };
    const auto none = [](GltfBuilder&, json&) {};

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    std::vector<Case> cases;
    // The intact bytes, cut at two places below to imitate files that were only partly copied.
    const auto good = model(none).glb();
    cases.push_back({"truncated",
                     {good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)},
                     "Invalid glTF binary."});
    // 12 bytes are exactly the GLB header: the signature, the version and the length, with no
    // chunk after them.
    cases.push_back(
        {"header only", {good.begin(), good.begin() + 12}, "Too short data size for glTF Binary."});
    cases.push_back({"index accessor past its view",
                     model([](GltfBuilder& b, json& p) {
                         // The accessor's data is six indices long, but it now claims 100. Reading
                         // by the claimed count would run past the view.
                         b.json["accessors"][std::size_t(p["indices"].get<int>())]["count"] = 100;
                     }).glb(),
                     "The model file is damaged: accessor 3 runs past the end of its bufferView."});
    cases.push_back({"view past the buffer",
                     model([](GltfBuilder& b, json& p) {
                         // The accessor's number serves as the number of its view. That holds here
                         // because each of the quad's four accessors has a view of its own, made
                         // in the same order, so both are 3.
                         b.json["bufferViews"][std::size_t(p["indices"].get<int>())]["byteLength"] = 4000;
                     }).glb(),
                     "The model file is damaged: bufferView 3 runs past the end of its buffer."});
    // Reference 42 is far outside the list of accessors; it must be checked before it is used as
    // an index.
    cases.push_back({"accessor that does not exist",
                     model([](GltfBuilder&, json& p) { p["attributes"]["NORMAL"] = 42; }).glb(),
                     "The model file is damaged: accessor 42 does not exist."});
    cases.push_back({"material that does not exist",
                     model([](GltfBuilder&, json& p) { p["material"] = 3; }).glb(),
                     "The model file is damaged: material 3 does not exist."});
    // Node 0 is its own child. Following children without remembering which nodes were met would
    // recurse until the stack runs out.
    cases.push_back({"node loop",
                     model([](GltfBuilder& b, json&) { b.json["nodes"][0]["children"] = {0}; }).glb(),
                     "The model file is damaged: node 0 appears twice in the scene."});
    cases.push_back({"scene naming a missing node",
                     model([](GltfBuilder& b, json&) { b.json["scenes"][0]["nodes"] = {5}; }).glb(),
                     "The model file is damaged: node 5 does not exist."});
    // No material uses this picture, and the bad view is still reported.
    cases.push_back({"image view past the buffer", model([](GltfBuilder& b, json&) {
                                                       b.addImageTexture(ImageCodec::encodePng(quadrants()),
                                                                         "image/png");
                                                       // The picture was added just before, so its view is
                                                       // the last one in the list.
                                                       b.json["bufferViews"].back()["byteLength"] = 100000;
                                                   }).glb(),
                     "image[0] bufferView runs past the end of its buffer."});
    const std::string text = "Hello, this is not a model.\n";
    // The name says binary, but the file lacks the GLB signature and is read as JSON text, so the
    // complaint is the JSON parser's, about the first character.
    cases.push_back(
        {"text file named .glb",
         {text.begin(), text.end()},
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
         "value - invalid literal; last read: 'H'"});
    // All the messages are compared whole, so a change in wording, even in a library's own text,
    // shows up here.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(loadError(write("damaged" + std::to_string(i) + ".glb", cases[i].bytes)), cases[i].message)
            << cases[i].name;
}

// Holes that make single faces or parts useless, as opposed to damage that makes the file
// unreadable, must not stop the load.
TEST_F(ModelLoaderTest, IndicesAndAttributesOutsideTheMeshAreDroppedByTheMerge) {
    GltfBuilder b;
    json p;
    p["attributes"]["POSITION"] = b.addFloats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3");
    p["attributes"]["NORMAL"] = b.addFloats({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3");
    // Index 9 points past the four vertices. Its triangle is dropped as a whole and the first one
    // stays, so three indices are left.
    p["indices"] = b.addIndices({0, 1, 2, 0, 2, 9});
    // Borrows the first mesh's normals, so the accessor is valid and the lack of positions is the
    // only defect.
    json noPositions = {{"attributes", {{"NORMAL", p["attributes"]["NORMAL"]}}}};
    b.add("meshes", {{"primitives", {p}}});
    b.add("meshes", {{"primitives", {noPositions}}});
    b.add("nodes", {{"mesh", 0}});
    b.add("nodes", {{"name", "Ghost"}, {"mesh", 1}});
    b.json["scenes"] = {{{"nodes", {0, 1}}}};

    const auto root = ModelLoader::loadNode(write("holes.glb", b.glb()));
    ASSERT_EQ(root->children().size(), 2u);
    EXPECT_FALSE(root->children()[1]->geometry) << "a primitive without POSITION draws nothing";
    const auto merged = MeshMerger::merge(*root);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->geometry->elements[0].indices32(), (std::vector<std::uint32_t>{0, 1, 2}));

    // The same defect with nothing else in the model: the load succeeds, but the merge has no
    // geometry to return and gives back null.
    GltfBuilder lone;
    lone.add("meshes", {{"primitives", {{{"attributes", {{"NORMAL", lone.addFloats({0, 0, 1}, "VEC3")}}}}}}});
    lone.add("nodes", {{"mesh", 0}});
    lone.json["scenes"] = {{{"nodes", {0}}}};
    EXPECT_FALSE(MeshMerger::merge(*ModelLoader::loadNode(write("nopositions.glb", lone.glb()))));
}

// Normalised integers must come out as real numbers before any transform: 32767 becomes 1, and the
// node's scale of 2 then makes it 2.
TEST_F(ModelLoaderTest, QuantisedAttributesAreDequantised) {
    GltfBuilder b;
    // Vertex attributes are padded to 4-byte strides.
    const std::vector<std::int16_t> positions = {0, 0, 0, 0, 32767, 0, 0, 0, 0, -32767, 0, 0};
    // The last normal is −32768, and −32768 / 32767 is a little below −1. glTF clamps that to −1,
    // which the check on n[8] pins down.
    const std::vector<std::int16_t> normals = {0, 0, 32767, 0, 0, 0, 32767, 0, 0, 0, -32768, 0};
    const std::vector<std::uint16_t> uv = {0, 0, 65535, 0, 0, 65535};
    json p;
    // Three 16-bit numbers take 6 bytes and the fourth is padding, hence a stride of 8 and 24
    // bytes for three vertices. A reader that ignored the stride would take the padding for a
    // coordinate.
    p["attributes"]["POSITION"] = b.addAccessor(b.addView(positions.data(), 24, 8), i16, 3, "VEC3", 0, true);
    p["attributes"]["NORMAL"] = b.addAccessor(b.addView(normals.data(), 24, 8), i16, 3, "VEC3", 0, true);
    // Two 16-bit numbers already fill 4 bytes, so this view needs no padding and is given no
    // stride.
    p["attributes"]["TEXCOORD_0"] = b.addAccessor(b.addView(uv.data(), 12), u16, 3, "VEC2", 0, true);
    b.json["extensionsRequired"] = {"KHR_mesh_quantization"};
    b.add("meshes", {{"primitives", {p}}});
    b.add("nodes", {{"mesh", 0}, {"scale", {2, 2, 2}}});
    b.json["scenes"] = {{{"nodes", {0}}}};

    const auto merged = MeshMerger::merge(*ModelLoader::loadNode(write("quantised.glb", b.glb())));
    ASSERT_TRUE(merged);
    // With no indices, the three vertices form the one triangle; scaling after decoding gives 2
    // and −2.
    EXPECT_EQ(merged->positions[1], glm::vec3(2, 0, 0));
    EXPECT_EQ(merged->positions[2], glm::vec3(0, -2, 0));
    const auto n = merged->geometry->source(Semantic::normal)->packedFloats();
    EXPECT_EQ(n[8], -1.0f);
    const auto t = merged->geometry->source(Semantic::texcoord)->packedFloats();
    // 65535 is the largest unsigned value and becomes exactly 1. Index 2 is the second vertex's u,
    // and index 5 the third vertex's v.
    EXPECT_EQ(t[2], 1.0f);
    EXPECT_EQ(t[5], 1.0f);
}

// Runs once with a valid position and once with one too many: the quad has vertices 0 to 3, so 2
// can be replaced while 4 would write past the end.
TEST_F(ModelLoaderTest, SparseAccessorsReplaceTheirListedElements) {
    for (const std::uint8_t target : {std::uint8_t(2), std::uint8_t(4)}) {
        GltfBuilder b;
        json p = quadPrimitive(b);
        // Only the first byte is an index, as the count of 1 says; the other three fill the view
        // up to 4 bytes.
        const std::uint8_t which[4] = {target, 0, 0, 0};
        const float value[3] = {5, 6, 7};
        const int indexView = b.addView(which, 4), valueView = b.addView(value, 12);
        // Accessor 0 holds the positions, because quadPrimitive adds them first. 5121 is glTF's
        // unsigned byte.
        b.json["accessors"][0]["sparse"] = {{"count", 1},
                                            {"indices", {{"bufferView", indexView}, {"componentType", 5121}}},
                                            {"values", {{"bufferView", valueView}}}};
        b.add("meshes", {{"primitives", {p}}});
        b.add("nodes", {{"mesh", 0}});
        b.json["scenes"] = {{{"nodes", {0}}}};
        const std::string path = write("sparse.glb", b.glb());
        if (target == 4) {
            EXPECT_EQ(loadError(path),
                      "The model file is damaged: accessor 0 has a sparse index past its count.");
            continue;
        }
        const auto merged = MeshMerger::merge(*ModelLoader::loadNode(path));
        ASSERT_TRUE(merged);
        // The neighbour keeps its stored value: a sparse accessor replaces the listed elements and
        // leaves the rest as the view has them.
        EXPECT_EQ(merged->positions[1], glm::vec3(1, 0, 0));
        EXPECT_EQ(merged->positions[2], glm::vec3(5, 6, 7));
    }
}

// A file the model names is looked for relative to the model's folder and refused if it ends up
// elsewhere, however the path is written. For a buffer that ends the load; for a picture it costs
// only the picture.
TEST_F(ModelLoaderTest, ExternalFilesResolveOnlyInsideTheModelsFolder) {
    GltfBuilder b;
    b.add("meshes", {{"primitives", {quadPrimitive(b)}}});
    b.add("nodes", {{"mesh", 0}});
    b.json["scenes"] = {{{"nodes", {0}}}};
    // The same bytes are put inside and outside the folder, so the refusals below can't be caused
    // by a missing or unsuitable file.
    write("model/sub/quad.bin", b.bin);
    write("outside.bin", b.bin);

    const auto root = ModelLoader::loadNode(write("model/ok.gltf", b.gltf("sub/quad.bin")));
    EXPECT_TRUE(MeshMerger::merge(*root)) << "a relative uri inside the folder loads";
    // %2F is an encoded slash. It must be decoded for the file to be found, and the refusals below
    // show that the check looks at the decoded path.
    EXPECT_TRUE(
        MeshMerger::merge(*ModelLoader::loadNode(write("model/encoded.gltf", b.gltf("sub%2Fquad.bin")))));

    const std::string outside = (dir / "outside.bin").string();
    // The first string goes into the file, the second is how the message names it. They differ
    // where the path was encoded: ..%2Foutside.bin is reported as ../outside.bin. The second entry
    // begins inside the folder and leaves it only through its dots.
    const std::pair<std::string, std::string> refused[] = {
        {"../outside.bin", "../outside.bin"},
        {"sub/../../outside.bin", "sub/../../outside.bin"},
        {"..%2Foutside.bin", "../outside.bin"},
        {outside, outside},
        {"file://" + outside, "file://" + outside},
        {"http://127.0.0.1:9/quad.bin", "http://127.0.0.1:9/quad.bin"},
    };
    for (const auto& [uri, named] : refused)
        EXPECT_EQ(loadError(write("model/bad.gltf", b.gltf(uri))),
                  "The model refers to a file outside its folder: " + named)
            << uri;

    // An image outside the folder is left out; the model still loads, drawn without it.
    write("secret.png", ImageCodec::encodePng(quadrants()));
    // A copy of the builder, so the textured model has the same quad and buffer while b stays as
    // it was.
    GltfBuilder t = b;
    t.add("images", {{"uri", "../secret.png"}});
    t.add("textures", {{"source", 0}});
    t.add("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}});
    t.json["meshes"][0]["primitives"][0]["material"] = 0;
    // With the buffer as a data URI, the picture is the only outside file, and the load succeeding
    // shows that its refusal isn't fatal.
    const auto textured = ModelLoader::loadNode(write("model/img.gltf", t.gltf(t.dataUri())));
    ASSERT_TRUE(textured->children()[0]->geometry);
    // The geometry and its material are there, just without a texture; the log line is what tells
    // the user why.
    EXPECT_FALSE(textured->children()[0]->geometry->materials[0]->diffuse.texture);
    EXPECT_TRUE(logged("refused to open ../secret.png"));
}

// A GLB split into its JSON and its BIN chunk, edited and put back together, all its buffers kept.
struct Glb {
    // The parsed JSON chunk, edited freely by the tests; its length is worked out again when the
    // file is put back together.
    json doc;
    // The contents of the binary chunk without its 8-byte header. It stays empty when the file
    // ends after the JSON.
    std::vector<std::uint8_t> bin;

    // Expects an intact file of the known layout: a 12-byte header, then the JSON chunk with its
    // length at byte 12, its type at 16 and its text from 20.
    explicit Glb(const std::vector<std::uint8_t>& file) {
        // GLB numbers are little-endian; putting them together byte by byte needs neither
        // alignment nor a matching machine.
        const auto u32 = [&](std::size_t at) {
            return std::uint32_t(file[at]) | std::uint32_t(file[at + 1]) << 8 |
                   std::uint32_t(file[at + 2]) << 16 | std::uint32_t(file[at + 3]) << 24;
        };
        const std::size_t jsonLength = u32(12);
        doc = json::parse(file.begin() + 20, file.begin() + 20 + std::ptrdiff_t(jsonLength));
        // Right after the JSON comes the next chunk's length and type, 8 bytes that are skipped.
        // The rest of the file is taken as binary data.
        const std::size_t binAt = 20 + jsonLength;
        if (binAt + 8 <= file.size()) bin.assign(file.begin() + std::ptrdiff_t(binAt + 8), file.end());
    }

    std::vector<std::uint8_t> bytes() const {
        std::string text = doc.dump();
        // GLB chunks must be a multiple of 4 bytes long. Spaces are the padding for JSON because a
        // parser ignores them at the end, and they have to be added before the lengths are
        // written.
        while (text.size() % 4)
            text.push_back(' ');
        std::vector<std::uint8_t> out;
        const auto u32 = [&out](std::size_t v) {
            for (int i = 0; i < 4; ++i)
                out.push_back(std::uint8_t(v >> (8 * i)));
        };
        u32(0x46546C67u); // "glTF"
        u32(2);
        // The length of the whole file: a 12-byte header and, for each chunk, 8 bytes of header
        // and its contents. With 100 bytes of JSON and 40 of data it is 12 + 8 + 100 + 8 + 40 =
        // 168.
        u32(12 + 8 + text.size() + 8 + bin.size());
        u32(text.size());
        // The chunk types are the letters JSON here and BIN followed by a zero byte below, read as
        // little-endian numbers.
        u32(0x4E4F534Au);
        out.insert(out.end(), text.begin(), text.end());
        u32(bin.size());
        u32(0x004E4942u);
        out.insert(out.end(), bin.begin(), bin.end());
        return out;
    }
};

// Built on the source folder set at compile time, so the fixtures are found whatever folder the
// tests are started in.
std::string fixture(const std::string& name) {
    return std::string(NODLET_SOURCE_DIR) + "/tests/data/models/" + name;
}

TEST_F(ModelLoaderTest, DamagedCompressedBuffersGiveAClearErrorNeverAnOutOfBoundsRead) {
    // How each compressed figure loads intact: the decoded mesh merges whole.
    for (const char* name : {"figure-draco.glb", "figure-meshopt.glb"}) {
        // The fixtures are first shown to load undamaged. Otherwise the errors below could come
        // from a decoder that fails on everything.
        const auto merged = MeshMerger::merge(*ModelLoader::loadNode(fixture(name)));
        ASSERT_TRUE(merged) << name;
        // 192 triangles; Draco's encoder drops the ones that meet in a point at the poles.
        EXPECT_GE(merged->geometry->elements.at(0).indices32().size(), 540u) << name;
        EXPECT_LE(merged->geometry->elements.at(0).indices32().size(), 576u) << name;
    }

    struct Case {
        const char* name;
        const char* file;
        std::function<void(Glb&)> damage;
        const char* message;
    };
    // The json& return type is needed: without it the lambda would return a copy, and the damage
    // would never reach the file.
    const auto dracoExt = [](Glb& g) -> json& {
        return g.doc["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"];
    };
    // meshopt compresses whole buffer views, so its settings hang on a view, while Draco's hang on
    // a primitive. This is also why the messages name a bufferView for one and a mesh for the
    // other.
    const auto meshoptExt = [](Glb& g, int view) -> json& {
        return g.doc["bufferViews"][view]["extensions"]["EXT_meshopt_compression"];
    };
    // For both schemes the cases go through data that is too short, data or counts past the end,
    // and settings that make no sense. Only the JSON is changed, except in the scrambled case,
    // which overwrites 192 bytes of the compressed data. 1 << 20 is 1,048,576.
    const Case cases[] = {
        {"Draco data cut short", "figure-draco.glb",
         [](Glb& g) { g.doc["bufferViews"][0]["byteLength"] = 100; },
         "The model file is damaged: mesh 0 has compressed data that does not decode."},
        {"Draco data scrambled", "figure-draco.glb",
         [](Glb& g) { std::fill(g.bin.begin() + 8, g.bin.begin() + 200, std::uint8_t(0xA5)); },
         "The model file is damaged: mesh 0 has compressed data that does not decode."},
        {"Draco view past its buffer", "figure-draco.glb",
         [](Glb& g) { g.doc["bufferViews"][0]["byteLength"] = 1 << 20; },
         "The model file is damaged: mesh 0 has compressed data past the end of its buffer."},
        {"Draco attribute that is not there", "figure-draco.glb",
         [&](Glb& g) { dracoExt(g)["attributes"]["POSITION"] = 9; },
         "The model file is damaged: mesh 0 has no compressed POSITION."},
        {"meshopt data cut short", "figure-meshopt.glb", [&](Glb& g) { meshoptExt(g, 1)["byteLength"] = 20; },
         "The model file is damaged: bufferView 1 does not decode."},
        {"meshopt count past its view", "figure-meshopt.glb",
         [&](Glb& g) { meshoptExt(g, 1)["count"] = 100000; },
         "The model file is damaged: bufferView 1 runs past the end of its buffer."},
        {"meshopt data past its buffer", "figure-meshopt.glb",
         [&](Glb& g) { meshoptExt(g, 2)["byteOffset"] = 1 << 20; },
         "The model file is damaged: bufferView 2 has compressed data past the end of its buffer."},
        {"meshopt mode unknown", "figure-meshopt.glb", [&](Glb& g) { meshoptExt(g, 4)["mode"] = "STRIPS"; },
         "The model file is damaged: bufferView 4 has an unknown compression mode."},
        {"meshopt index stride", "figure-meshopt.glb", [&](Glb& g) { meshoptExt(g, 4)["byteStride"] = 3; },
         "The model file is damaged: bufferView 4 has an invalid compressed stride."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is read anew for each case, so the damage of one doesn't carry over to the
        // next.
        Glb glb(Files::read(fixture(c.file)));
        c.damage(glb);
        EXPECT_EQ(loadError(write("damaged.glb", glb.bytes())), c.message);
    }
}

TEST_F(ModelLoaderTest, GltfOneIsNamedAsSuch) {
    // Text and binary files of the old format get the same message, so the user learns of the
    // version and isn't told that the file is damaged.
    const std::string message = "The model file is glTF 1.0; only glTF 2.0 files can be read.";
    // glTF 1.0 keeps scenes in an object keyed by name.
    const std::string text = R"({"asset": {"version": "1.0"}, "scene": "defaultScene",
        "scenes": {"defaultScene": {"nodes": ["node_1"]}}, "nodes": {"node_1": {"meshes": []}}})";
    // A glTF 2.0 reader expects scenes to be an array and would fail on its type; the version has
    // to be looked at before the structure.
    EXPECT_EQ(loadError(write("old.gltf", text)), message);
    // Binary glTF 1.0: version 1 in the header, a JSON chunk of format 0.
    std::vector<std::uint8_t> glb = {'g', 'l', 'T', 'F', 1, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The 20 bytes are only a header, with no JSON behind it. The version can therefore be learnt
    // from the header alone.
    EXPECT_EQ(loadError(write("old.glb", glb)), message);
}

// ---- OBJ and Collada ---------------------------------------------------------------------------------

TEST_F(ModelLoaderTest, ObjTextureIsLookedUpTopLeftFirst) {
    // The material library below names this file, and both must be in place before the OBJ is
    // loaded.
    write("tex.png", ImageCodec::encodePng(quadrants()));
    write("quad.mtl", std::string("newmtl Paint\nKd 1 1 1\nmap_Kd tex.png\n"));
    // OBJ texture coordinates count v up from the image's bottom edge.
    const std::string obj = "mtllib quad.mtl\n"
                            "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                            "vt 0.25 0.25\nvt 0.75 0.25\nvt 0.75 0.75\nvt 0.25 0.75\n"
                            "usemtl Paint\nf 1/1 2/2 3/3 4/4\n";
    const auto root = ModelLoader::loadNode(write("quad.obj", obj));
    // Like a glTF scene, an OBJ comes back under a root with an identity transform.
    EXPECT_EQ(root->transform(), glm::mat4(1.0f));
    const auto merged = MeshMerger::merge(*root);
    ASSERT_TRUE(merged);
    // The quad's corners stay four shared vertices; the two triangles reuse them through six
    // indices.
    ASSERT_EQ(merged->positions.size(), 4u);
    ASSERT_EQ(merged->geometry->elements.size(), 1u);
    EXPECT_EQ(merged->geometry->elements[0].indices32().size(), 6u) << "the quad is triangulated";
    const auto& texture = merged->geometry->materials[0]->diffuse.texture;
    ASSERT_TRUE(texture);
    // The file's v counts up while pixelAt counts down, so the loader must have turned it over: v
    // = 0.25 becomes 0.75, row 1 of the image. Vertex (0, 0) then finds blue at the bottom left.
    const auto uv = merged->geometry->source(Semantic::texcoord)->packedFloats();
    // Corner colours as the OBJ means them: bottom left blue, bottom right white, top right green,
    // top left red.
    const std::map<std::pair<float, float>, std::vector<std::uint8_t>> expected = {
        {{0, 0}, {0, 0, 255, 255}},
        {{1, 0}, {255, 255, 255, 255}},
        {{1, 1}, {0, 255, 0, 255}},
        {{0, 1}, {255, 0, 0, 255}}};
    // Each vertex is looked up by its position, so the loader may reorder them. The exact float
    // keys work because the coordinates are 0 and 1; at() throws for a position that is no corner.
    for (std::size_t k = 0; k < 4; ++k) {
        const glm::vec3 p = merged->positions[k];
        EXPECT_EQ(pixelAt(texture->image, {uv[2 * k], uv[2 * k + 1]}), expected.at({p.x, p.y}))
            << "vertex " << k;
    }
}

TEST_F(ModelLoaderTest, ObjMaterialLibraryOutsideItsFolderIsNotRead) {
    // The library is real and would paint the triangle red, so a red result means that it was
    // read.
    write("x.mtl", std::string("newmtl Paint\nKd 1 0 0\n"));
    const std::string obj = "mtllib ../x.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Paint\nf 1 2 3\n";
    const auto root = ModelLoader::loadNode(write("model/tri.obj", obj));
    const auto merged = MeshMerger::merge(*root);
    ASSERT_TRUE(merged);
    // Any colour but the library's will do: the test doesn't fix what the fallback material looks
    // like.
    EXPECT_NE(merged->geometry->materials[0]->diffuse.color, glm::vec4(1, 0, 0, 1));
    EXPECT_TRUE(logged("refused to open ../x.mtl"));
}

// Checks the scale and the turn to y up together, on a triangle whose height is twice its width,
// so that swapped axes show as well as a wrong size.
TEST_F(ModelLoaderTest, ColladaStandsUprightWhateverItsUnitReadsAs) {
    // A triangle 2 units tall along the file's up axis and 1 wide along x.
    const auto dae = [](const std::string& unit, const std::string& up, const std::string& tall) {
        // The unit goes into the XML exactly as given, so that text which is no proper number can
        // be tested too.
        return R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><unit name="unit" meter=")" +
               unit + R"("/><up_axis>)" + up + R"(</up_axis></asset>
  <library_geometries>
    <geometry id="tri" name="tri"><mesh>
      <source id="tri-pos"><float_array id="tri-pos-array" count="9">)" +
               tall + R"(</float_array>
        <technique_common><accessor source="#tri-pos-array" count="3" stride="3">
          <param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>
        </accessor></technique_common></source>
      <vertices id="tri-vtx"><input semantic="POSITION" source="#tri-pos"/></vertices>
      <triangles count="1"><input semantic="VERTEX" source="#tri-vtx" offset="0"/><p>0 1 2</p></triangles>
    </mesh></geometry>
  </library_geometries>
  <library_visual_scenes>
    <visual_scene id="Scene" name="Scene">
      <node id="Figure" name="Figure"><instance_geometry url="#tri"/></node>
    </visual_scene>
  </library_visual_scenes>
  <scene><instance_visual_scene url="#Scene"/></scene>
</COLLADA>
)";
    };
    // The height is the file's 2 units times the unit as it is understood: "0,01" gives 2 × 0.01 =
    // 0.02, and text that reads as 0 gives 2 × 1 = 2.
    const struct {
        const char* unit;
        const char* up;
        float height; // along y after import
    } cases[] = {
        {"1", "Z_UP", 2.0f},
        {"0,01", "Z_UP", 0.02f}, // a decimal comma reads as one
        // A unit that reads as 0 would put every vertex into one point: it counts as 1.
        {"0", "Z_UP", 2.0f},
        {"0.0.1", "Z_UP", 2.0f},
        {"0", "Y_UP", 2.0f},
        {"0", "X_UP", 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " " + c.up);
        const std::string up = c.up;
        // The 2 is put on the axis the file calls up. With X_UP that uses x itself, so the width
        // of 1 goes along y instead and has to end up along x after the import.
        const char* tall = up == "Z_UP"   ? "0 0 0 1 0 0 0 0 2"
                           : up == "Y_UP" ? "0 0 0 1 0 0 0 2 0"
                                          : "0 0 0 2 0 0 0 1 0";
        const auto root = ModelLoader::loadNode(write("upright.dae", dae(c.unit, c.up, tall)));
        // The turn and the scale may not be left on the root; the sizes measured below come from
        // the merged vertices.
        EXPECT_EQ(root->transform(), glm::mat4(1.0f));
        const auto merged = MeshMerger::merge(*root);
        ASSERT_TRUE(merged);
        // Starts with the bounds the wrong way round, so the first vertex replaces both.
        glm::vec3 lo(1e9f), hi(-1e9f);
        for (const auto& p : merged->positions) {
            lo = glm::min(lo, p);
            hi = glm::max(hi, p);
        }
        EXPECT_NEAR(hi.y - lo.y, c.height, 1e-5f) << "height along y";
        // The triangle is flat, and its flat direction must be z after the turn, whichever axis
        // was up.
        EXPECT_NEAR(hi.z - lo.z, 0.0f, 1e-5f);
        // The width was half the height in the file and still has to be, so the unit is applied
        // equally along both axes.
        EXPECT_NEAR(hi.x - lo.x, c.height / 2.0f, 1e-5f);
    }
}

// Collada counts v up from the bottom edge as OBJ does, but the picture is reached by a longer
// way: material, effect, sampler, surface and image, each named by id.
TEST_F(ModelLoaderTest, ColladaTextureIsLookedUpTopLeftFirst) {
    write("skin.png", ImageCodec::encodePng(quadrants()));
    // A quad whose corners carry Collada's bottom-left texture coordinates.
    const std::string dae = R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><unit name="meter" meter="1"/><up_axis>Y_UP</up_axis></asset>
  <library_images><image id="skin" name="skin"><init_from>skin.png</init_from></image></library_images>
  <library_effects><effect id="paint-fx"><profile_COMMON>
    <newparam sid="surface"><surface type="2D"><init_from>skin</init_from></surface></newparam>
    <newparam sid="sampler"><sampler2D><source>surface</source></sampler2D></newparam>
    <technique sid="common"><phong><diffuse><texture texture="sampler" texcoord="UV0"/></diffuse></phong></technique>
  </profile_COMMON></effect></library_effects>
  <library_materials><material id="paint" name="paint"><instance_effect url="#paint-fx"/></material></library_materials>
  <library_geometries>
    <geometry id="quad" name="quad"><mesh>
      <source id="quad-pos"><float_array id="quad-pos-array" count="12">0 0 0 1 0 0 1 1 0 0 1 0</float_array>
        <technique_common><accessor source="#quad-pos-array" count="4" stride="3">
          <param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>
        </accessor></technique_common></source>
      <source id="quad-uv"><float_array id="quad-uv-array" count="8">0.25 0.25 0.75 0.25 0.75 0.75 0.25 0.75</float_array>
        <technique_common><accessor source="#quad-uv-array" count="4" stride="2">
          <param name="S" type="float"/><param name="T" type="float"/>
        </accessor></technique_common></source>
      <vertices id="quad-vtx"><input semantic="POSITION" source="#quad-pos"/></vertices>
      <triangles count="2" material="paint">
        <input semantic="VERTEX" source="#quad-vtx" offset="0"/>
        <input semantic="TEXCOORD" source="#quad-uv" offset="1" set="0"/>
        <p>0 0 1 1 2 2 0 0 2 2 3 3</p>
      </triangles>
    </mesh></geometry>
  </library_geometries>
  <library_visual_scenes>
    <visual_scene id="Scene" name="Scene">
      <node id="Card" name="Card"><instance_geometry url="#quad"><bind_material><technique_common>
        <instance_material symbol="paint" target="#paint"><bind_vertex_input semantic="UV0" input_semantic="TEXCOORD" input_set="0"/></instance_material>
      </technique_common></bind_material></instance_geometry></node>
    </visual_scene>
  </library_visual_scenes>
  <scene><instance_visual_scene url="#Scene"/></scene>
</COLLADA>
)";
    // The load result is a temporary that is gone after this line, so what follows relies on the
    // merged mesh alone.
    const auto merged = MeshMerger::merge(*ModelLoader::loadNode(write("card.dae", dae)));
    ASSERT_TRUE(merged);
    const auto& texture = merged->geometry->materials[0]->diffuse.texture;
    ASSERT_TRUE(texture);
    const auto uv = merged->geometry->source(Semantic::texcoord)->packedFloats();
    // Two numbers for each position. The number of vertices itself isn't fixed, since Collada
    // indexes positions and texture coordinates separately and a reader may split corners that the
    // two triangles share.
    ASSERT_EQ(uv.size(), 2 * merged->positions.size());
    const std::map<std::pair<float, float>, std::vector<std::uint8_t>> expected = {
        {{0, 0}, {0, 0, 255, 255}},
        {{1, 0}, {255, 255, 255, 255}},
        {{1, 1}, {0, 255, 0, 255}},
        {{0, 1}, {255, 0, 0, 255}}};
    // Goes over however many vertices there are; split copies of a corner have the same position
    // and must find the same colour.
    for (std::size_t k = 0; k < merged->positions.size(); ++k) {
        const glm::vec3 p = merged->positions[k];
        EXPECT_EQ(pixelAt(texture->image, {uv[2 * k], uv[2 * k + 1]}), expected.at({p.x, p.y}))
            << "vertex " << k;
    }
}

// A missing file and an unparsable one are both errors with a text, never an empty tree.
TEST_F(ModelLoaderTest, UnreadableObjAndDaeReportTheReadersText) {
    const std::string missing = (dir / "missing.obj").string();
    // The message has the full path and the system's reason, so it can be compared whole.
    EXPECT_EQ(loadError(missing), "Couldn't open " + missing + ": No such file or directory");
    // This text comes from the reader library, so the test asks only that there is one and doesn't
    // pin its wording.
    const std::string notXml = loadError(write("broken.dae", std::string("this is no collada")));
    EXPECT_NE(notXml, "(loaded)");
    EXPECT_FALSE(notXml.empty());
}

// Transparency 1 is opaque and 0 invisible here. The correction to opaque applies only when not
// one material would be visible; a single partly visible one means the file's values are to be
// believed.
TEST_F(ModelLoaderTest, ColladaWhoseEveryMaterialReadsAsInvisibleIsDrawnOpaqueAndPartialTransparencyStays) {
    // The fixture's effects, as one exporter writes them, all read as fully transparent.
    const std::string inverted =
        Files::readText(std::string(NODLET_SOURCE_DIR) + "/tests/data/models/inverted-transparency.dae");
    // Collects the transparency of every material in use by its name, so the order of the nodes
    // doesn't matter. The load happens in here, and with it the logging that is checked
    // afterwards.
    const auto transparencies = [&](const std::string& name, const std::string& text) {
        std::map<std::string, float> out;
        const auto root = ModelLoader::loadNode(write(name, text));
        for (Node* n : geometryNodes(*root))
            for (const auto& m : n->geometry->materials)
                out[m->name] = m->transparency;
        return out;
    };
    // The blue effect made honestly half transparent: the red one still reads as invisible, and both stay.
    std::string partial = inverted;
    const std::string blue = "<effect id=\"blue-fx\">";
    // The search starts at the blue effect because the same text also stands in the red one. The
    // decimal comma is how the fixture writes its numbers.
    const auto at = partial.find("<float>0,000000</float>", partial.find(blue));
    // Stops here if the fixture no longer has that text; replace() at npos would throw an
    // exception that explains less.
    ASSERT_NE(at, std::string::npos);
    partial.replace(at, std::string("<float>0,000000</float>").size(), "<float>0.5</float>");

    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, float> expected;
        bool told;
    };
    // In the second case red stays at 0 although it alone could be the same exporter's mistake:
    // blue's 0.5 is enough to leave the whole file untouched.
    const Case cases[] = {
        {"inverted.dae", inverted, {{"red", 1.0f}, {"blue", 1.0f}}, true},
        {"partial.dae", partial, {{"red", 0.0f}, {"blue", 0.5f}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the first case's lines; otherwise its message would still be found in the second
        // case, where it must not appear. No lock is taken, as the loads here run on the test's
        // own thread and have returned.
        logLines.clear();
        // This has to come before the check of the log, because it is the call that loads the
        // model.
        EXPECT_EQ(transparencies(c.name, c.text), c.expected);
        EXPECT_EQ(logged("every material reads as fully transparent; drawn opaque"), c.told);
    }
}
