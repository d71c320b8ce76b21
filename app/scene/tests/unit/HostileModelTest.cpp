// Model files made to crash, hang or exhaust the readers: each is refused with a clear error, quickly,
// before the library sees it where the library would recurse, loop or allocate without bound.
#include "scene/ModelLoader.hpp"

#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"
#include "platform/Log.hpp"
#include "scene/CardModel.hpp"
#include "scene/ModelTextures.hpp"
#include "scene/NodletRig.hpp"
#include "scene/ReliefModel.hpp"
#include "scene/RigBuilder.hpp"
#include "scene/tests/unit/ModelFilesFixture.hpp"
#include "support/GltfBuilder.hpp"
#include "support/PixelFixtures.hpp"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

using namespace nodlet;
using nlohmann::json;
using test::GltfBuilder;

namespace {

// Every load that might meet a FIFO runs on a thread of its own, so a reader that blocks turns
// into a test failure instead of hanging the whole run. The order is fixed: start the work, pass
// its future to finishes(), and only then call get(), which has no time limit.
class HostileModelTest : public test::ModelFilesFixture {
  protected:
    // The FIFO has no writer, so an ordinary open for reading blocks for good, and the tests use
    // that to notice a reader that opens it. A failed mkfifo, for instance because the name is
    // already taken, is reported with EXPECT, since an ASSERT can't return from a function that
    // gives back a string.
    std::string fifo(const std::string& name) {
        const auto path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path.string();
    }

    // The load's error text, or "(loaded)"; a load blocked on a FIFO is a failure.
    std::string loadError(const std::string& path) {
        // The async policy is spelled out because a deferred task would not start until get(), and
        // wait_for() would then never report it as ready.
        auto result = std::async(std::launch::async, [path]() -> std::string {
            try {
                ModelLoader::loadNode(path);
            } catch (const Error& e) {
                // The text is copied into the returned string before the exception is destroyed.
                // An exception of another type is stored in the future and thrown again by get(),
                // which fails the test.
                return e.what();
            }
            return "(loaded)";
        });
        // finishes() has to come first: on a timeout it also releases the blocked reader, and
        // without that the get() below would wait for ever.
        if (!finishes(result)) ADD_FAILURE() << path << " blocked the reader";
        return result.get();
    }

    // False when the work is still blocked after a generous bound; the FIFOs are then opened for
    // writing and closed, so that a reader blocked on one gets its end.
    template <typename T> bool finishes(std::future<T>& work) {
        // The bound only matters on failure. A load that ends early returns as soon as it is done,
        // so a passing test doesn't wait the 20 seconds.
        if (work.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            if (entry.is_fifo()) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it
                // open for reading, so the FIFOs no reader is waiting on are skipped through the
                // negative descriptor. Where a reader is waiting, the open succeeds and the close
                // gives it end of file.
                const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        // Still false after the release: the reader may run to its end now, but it did block, and
        // that is what the caller reports.
        return false;
    }
};

// The smallest model that loads: three positions without indices make one triangle, used by one
// mesh, one node and one scene. Tests damage or extend a copy of it, so a refusal comes from what
// they changed.
GltfBuilder triangle() {
    GltfBuilder b;
    json primitive;
    primitive["attributes"]["POSITION"] = b.addFloats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
    b.add("meshes", {{"primitives", {primitive}}});
    b.add("nodes", {{"mesh", 0}});
    b.json["scenes"] = {{{"nodes", {0}}}};
    return b;
}

// JSON text with `depth` arrays nested in the first node's extras.
std::string deepExtras(const GltfBuilder& b, int depth) {
    // The nesting is spliced into the finished text, so no json value of that depth has to be
    // built, dumped or destroyed by the test itself. A depth of 2 inserts "extras":[[]], into the
    // node.
    std::string text = b.gltf(b.dataUri());
    const std::string nested = std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
    // The first "nodes" has to be the top-level list and not the one inside a scene.
    // nlohmann::json keeps object keys sorted, which puts nodes ahead of scenes.
    const auto at = text.find('{', text.find("\"nodes\""));
    // The text goes in right after the opening brace and ends with a comma, so it needs a node
    // that already has a member; the triangle's node has its mesh.
    text.insert(at + 1, "\"extras\":" + nested + ",");
    return text;
}

// Wraps the caller's XML in a valid document whose geometry "g" is one triangle. The scene text
// goes into the visual scene as it is, so a test controls the node graph and, through the last
// argument, the controllers that sit between geometries and nodes.
std::string collada(const std::string& libraryNodes, const std::string& scene,
                    const std::string& controllers = "") {
    return R"(<?xml version="1.0"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
<asset><up_axis>Y_UP</up_axis></asset>
<library_geometries><geometry id="g"><mesh>
<source id="p"><float_array id="pa" count="9">0 0 0 1 0 0 0 1 0</float_array>
<technique_common><accessor source="#pa" count="3" stride="3"><param name="X" type="float"/>
<param name="Y" type="float"/><param name="Z" type="float"/></accessor></technique_common></source>
<vertices id="v"><input semantic="POSITION" source="#p"/></vertices>
<triangles count="1"><input semantic="VERTEX" source="#v" offset="0"/><p>0 1 2</p></triangles>
</mesh></geometry></library_geometries>
)" + controllers +
           "<library_nodes>" + libraryNodes + "</library_nodes>\n" +
           "<library_visual_scenes><visual_scene id=\"s\">" + scene +
           "</visual_scene></library_visual_scenes>\n"
           "<scene><instance_visual_scene url=\"#s\"/></scene></COLLADA>\n";
}

// Gives a scene something to draw beside its broken nodes, so a refusal can't be put down to an
// empty scene.
const std::string geometryNode = R"(<node id="ok"><instance_geometry url="#g"/></node>)";

} // namespace

// Each case is a small or simply repetitive file that turns into endless or enormous work once its
// nodes are followed. The two loads at the end guard the other direction: moderate nesting and
// honest reuse must still pass.
TEST_F(HostileModelTest, NestingAndNodeCyclesAreRefusedBeforeTheReaderRecurses) {
    const GltfBuilder b = triangle();
    std::string deepNodes;
    // One hundred times the 1000 levels that the expected message allows. Every opened node is
    // closed again below, so the XML is well formed and depth is its only problem.
    for (int i = 0; i < 100000; ++i)
        deepNodes += "<node>";
    deepNodes += "<instance_geometry url=\"#g\"/>";
    for (int i = 0; i < 100000; ++i)
        deepNodes += "</node>";
    // Each level instances the next twice: 2^40 nodes once expanded.
    std::string doubling;
    // d0 instances d1 twice, d1 instances d2 twice, and so on up to d39, which names d40. There is
    // no cycle in it, so a cycle check alone would let the file through; the nodes have to be
    // counted as they would be placed.
    for (int i = 0; i < 40; ++i)
        doubling += "<node id=\"d" + std::to_string(i) + "\"><instance_node url=\"#d" +
                    std::to_string(i + 1) + "\"/><instance_node url=\"#d" + std::to_string(i + 1) +
                    "\"/></node>";
    // The end of the chain holds the geometry, so each of the expanded paths leads to something
    // drawable.
    doubling += "<node id=\"d40\"><instance_geometry url=\"#g\"/></node>";

    // The error column is a fragment looked for in the message, not the whole text, so the wording
    // around it may change without touching the table.
    const struct {
        const char* name;
        std::string file, text, error;
    } cases[] = {
        {"glTF extras 20,000 deep", "deep.gltf", deepExtras(b, 20000), "nested more than 1000 levels deep"},
        {"a node that instances itself", "self.dae",
         collada("", geometryNode + R"(<node id="a"><instance_node url="#a"/></node>)"), "in a cycle"},
        {"two nodes that instance each other", "mutual.dae",
         collada("", geometryNode + R"(<node id="a"><instance_node url="#b"/></node>)"
                                    R"(<node id="b"><instance_node url="#a"/></node>)"),
         "in a cycle"},
        {"a cycle through library_nodes", "library.dae",
         collada(R"(<node id="l1"><node id="l2"><instance_node url="#l1"/></node></node>)",
                 geometryNode + R"(<node id="a"><instance_node url="#l1"/></node>)"),
         "in a cycle"},
        {"nodes nested 100,000 deep", "deep.dae", collada("", deepNodes),
         "nested more than 1000 levels deep"},
        {"instances doubling 40 times", "doubling.dae",
         collada(doubling, R"(<node id="a"><instance_node url="#d0"/></node>)"),
         "once its instances are placed"},
    };
    for (const auto& c : cases)
        EXPECT_NE(loadError(write(c.file, c.text)).find(c.error), std::string::npos) << c.name;

    // Real files nest a few levels; the checks leave them alone.
    EXPECT_EQ(loadError(write("fine.gltf", deepExtras(b, 50))), "(loaded)");
    // l1 is instanced from two nodes. Reaching a node twice by separate paths is legal sharing, so
    // a check that merely remembers visited nodes would wrongly call this a cycle.
    EXPECT_EQ(loadError(write("fine.dae", collada(R"(<node id="l1"><instance_geometry url="#g"/></node>)",
                                                  R"(<node id="a"><instance_node url="#l1"/></node>)"
                                                  R"(<node id="b"><instance_node url="#l1"/></node>)"))),
              "(loaded)");
}

// The skin "c" names itself as its source, and the two morphs name each other, so following
// sources from controller to controller never arrives at a geometry.
TEST_F(HostileModelTest, ControllerBuiltOnItselfIsRefusedInsteadOfLoopingForEver) {
    const std::string controllers = R"(<library_controllers>
<controller id="c"><skin source="#c"><bind_shape_matrix>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</bind_shape_matrix>
</skin></controller>
<controller id="m1"><morph source="#m2"/></controller><controller id="m2"><morph source="#m1"/></controller>
</library_controllers>
)";
    // The scene instances only "c"; the morph loop is in the library but no node refers to it.
    const std::string scene = R"(<node id="a"><instance_controller url="#c"/></node>)";
    EXPECT_NE(loadError(write("skin.dae", collada("", scene, controllers))).find("is built on itself"),
              std::string::npos);
}

// Covers both kinds of outcome: a file the model can't do without makes the load fail, while a
// material library or a picture is left out with a line in the log.
TEST_F(HostileModelTest, FifosDevicesAndLinksOutOfTheFolderAreNeverOpened) {
    const GltfBuilder b = triangle();
    // This is the triangle's real data, one level above the folder of the models that try to reach
    // it, so only its place can be the reason for a refusal.
    write("outside.bin", b.bin);
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

    // The model file itself a FIFO, in each reader.
    for (const char* name : {"fifo/model.glb", "fifo/model.gltf", "fifo/model.obj", "fifo/model.dae"})
        EXPECT_NE(loadError(fifo(name)).find("is not a regular file"), std::string::npos) << name;

    // A glTF buffer that is a FIFO, a link to a device, a link out of the folder: the model is refused.
    fifo("buffer/fifo.bin");
    // Reading /dev/zero never reaches an end. The expected message speaks of the link leaving the
    // folder and not of the device, so the place of the target is judged before its type.
    std::filesystem::create_symlink("/dev/zero", dir / "buffer/zero.bin");
    std::filesystem::create_symlink(dir / "outside.bin", dir / "buffer/out.bin");
    const struct {
        std::string uri, error;
    } buffers[] = {
        {"fifo.bin", "fifo.bin, which is not a regular file"},
        {"zero.bin", "zero.bin, which is a link that leads outside the model's folder"},
        {"out.bin", "out.bin, which is a link that leads outside the model's folder"},
    };
    // The model is named after its buffer, as in buffer/fifo.bin.gltf, so the cases don't
    // overwrite one another.
    for (const auto& c : buffers)
        EXPECT_NE(loadError(write("buffer/" + c.uri + ".gltf", b.gltf(c.uri))).find(c.error),
                  std::string::npos)
            << c.uri;
    // A link that stays inside the folder is a file like any other.
    std::filesystem::create_symlink("data.bin", dir / "buffer/inside.bin");
    // The link above was made before this file exists, which a symbolic link allows; the target
    // only has to be there when the model is loaded.
    write("buffer/data.bin", b.bin);
    EXPECT_EQ(loadError(write("buffer/inside.gltf", b.gltf("inside.bin"))), "(loaded)");

    // An OBJ material library and a glTF image that are FIFOs: left out, the model loads without them.
    fifo("mtl/paint.mtl");
    // Paint.mtl is the FIFO made just above. Its loss costs only the material, so the triangle
    // still loads.
    EXPECT_EQ(loadError(write("mtl/tri.obj", "mtllib paint.mtl\n" + obj)), "(loaded)");
    EXPECT_TRUE(logged("is not a regular file"));
    fifo("image/picture.png");
    GltfBuilder t = triangle();
    t.add("images", {{"uri", "picture.png"}});
    t.add("textures", {{"source", 0}});
    t.add("materials", {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}});
    // The chain is primitive to material 0, texture 0, image 0, so the picture is really asked for
    // and its refusal has to show in the log.
    t.json["meshes"][0]["primitives"][0]["material"] = 0;
    // The buffer travels in the file as a data URI, which leaves the picture as the only outside
    // file.
    EXPECT_EQ(loadError(write("image/tri.gltf", t.gltf(t.dataUri()))), "(loaded)");
    EXPECT_TRUE(logged("picture.png, which is not a regular file"));
}

// The sizes are judged from what the file claims or will expand to, before memory is set aside for
// them. The OBJ cases really are long; the glTF and Collada ones are short files with a false
// count.
TEST_F(HostileModelTest, CountsOverTheBudgetAreRefusedBeforeAllocating) {
    std::string usemtl = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    // These are 100,000 triangles on three shared vertices, well under the 2,000,000 the next case
    // runs into, so it is the number of material changes that trips the limit.
    for (int i = 0; i < 100000; ++i)
        usemtl += "usemtl m" + std::to_string(i) + "\nf 1 2 3\n";
    // One polygon of 2.1 million corners is 2.1 million triangles once triangulated.
    std::string polygon = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf";
    // A polygon of n corners gives n − 2 triangles: 2,100,000 − 2 = 2,099,998, the number in the
    // expected message. Every corner is vertex 1, since only the count matters.
    for (int i = 0; i < 2100000; ++i)
        polygon += " 1";
    polygon += "\n";

    // A glTF whose index accessor claims six billion indices with no data behind it.
    GltfBuilder g = triangle();
    // 5125 is glTF's unsigned 32-bit integer. 6,000,000,000 indices divided by 3 are the
    // 2,000,000,000 triangles reported; the count doesn't fit 32 bits, so the reader must not
    // narrow it before checking.
    g.json["accessors"].push_back(
        {{"bufferView", 0}, {"componentType", 5125}, {"count", 6000000000LL}, {"type", "SCALAR"}});
    // The accessor just pushed is the last one, hence size − 1.
    g.json["meshes"][0]["primitives"][0]["indices"] = int(g.json["accessors"].size()) - 1;

    const std::string triangles = std::string("<triangles count=\"2000000000\">");
    std::string dae = collada("", geometryNode);
    // 21 is the length of the text being replaced. The index list still holds one triangle, so the
    // claimed count is the only thing wrong.
    dae.replace(dae.find("<triangles count=\"1\">"), 21, triangles);

    const struct {
        const char* name;
        std::string file, text, error;
    } cases[] = {
        {"OBJ of 100,000 usemtl lines", "usemtl.obj", usemtl, "100,000 material changes and objects"},
        {"OBJ of 2.1 million triangles", "polygon.obj", polygon, "2,099,998 triangles (at most 2,000,000)"},
        {"glTF of 2e9 triangles", "count.gltf", g.gltf(g.dataUri()), "2,000,000,000 triangles"},
        {"Collada of 2e9 triangles", "count.dae", dae, "2,000,000,000 triangles"},
    };
    // The load streamed at the end runs only when the check fails, to show the message that came
    // instead.
    for (const auto& c : cases)
        EXPECT_NE(loadError(write(c.file, c.text)).find("The model is too large to open: it has " + c.error),
                  std::string::npos)
            << c.name << ": " << loadError((dir / c.file).string());
}

// The far coordinate is finite and fits a float, so a check for infinity or NaN doesn't catch it;
// its square, however, overflows to infinity as soon as a length is computed.
TEST_F(HostileModelTest, AVertexTooFarOutToMeasureIsRefused) {
    GltfBuilder b;
    json primitive;
    primitive["attributes"]["POSITION"] =
        b.addFloats({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 2.9e38f, 0, 0}, "VEC3");
    b.add("meshes", {{"primitives", {primitive}}});
    b.add("nodes", {{"mesh", 0}});
    b.json["scenes"] = {{{"nodes", {0}}}};
    // Two triangles of ordinary size and a third that reaches the far vertex 4. That vertex is
    // used by a face, so it can't be dropped as unreferenced.
    b.json["meshes"][0]["primitives"][0]["indices"] = b.addIndices({0, 1, 2, 0, 2, 3, 1, 2, 4});
    const std::string path = write("far.glb", b.glb());
    try {
        // Goes through the whole rig build and not just the loader, because the refusal expected
        // here is a RigError. An error of another type isn't caught and fails the test.
        RigBuilder::makeRig(path, std::nullopt);
        ADD_FAILURE() << "a figure was built";
    } catch (const RigError& e) {
        EXPECT_EQ(e.kind(), RigError::Kind::vast);
    }
}

// A relief is a folder of pictures. Without a usable front there is no figure and make() throws;
// depth and back are optional.
TEST_F(HostileModelTest, ReliefImagesAreRegularFilesInsideTheirFolder) {
    const auto front = test::paintPng(60, 100, [](int x, int y) {
        return test::ellipse(60, 100, x, y, test::Rgba{200, 90, 40, 255});
    });
    write("photo.png", front);
    std::filesystem::create_directories(dir / "linked");
    // The target is a good picture, so the link leading out of the "linked" folder is the only
    // reason to refuse it.
    std::filesystem::create_symlink(dir / "photo.png", dir / "linked/front.png");
    fifo("fifo/front.png");
    write("fifo-depth/front.png", front);
    fifo("fifo-depth/depth.png");
    fifo("fifo-depth/back.png");

    for (const char* folder : {"linked", "fifo"}) {
        // The lambda holds references to locals. That works because get() below waits for the
        // thread within the same turn of the loop.
        auto built =
            std::async(std::launch::async, [&] { return ReliefModel::make((dir / folder).string()); });
        EXPECT_TRUE(finishes(built)) << folder << " blocked";
        EXPECT_THROW(built.get(), CardModel::Failure) << folder;
    }
    EXPECT_TRUE(logged("front.png, which is a link that leads outside the model's folder"));
    // A depth or back image that can't be opened is left out, as one that can't be read.
    auto built =
        std::async(std::launch::async, [&] { return ReliefModel::make((dir / "fifo-depth").string()); });
    // Both optional pictures are FIFOs, so this fails if either one is opened and waited on.
    EXPECT_TRUE(finishes(built)) << "blocked";
    EXPECT_TRUE(built.get().node);
}

TEST_F(HostileModelTest, TheTexturesOfOneModelShareOnePixelBudget) {
    // 8 × 8 is 64 pixels a texture. Of the budget of 150, the first two take 128 and leave 22, too
    // few for a third 64.
    const auto png = ImageCodec::encodePng(Image(8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 255)));
    ModelTextures::Budget budget(150); // two 8 x 8 textures fit, a third does not
    EXPECT_TRUE(ModelTextures::decode(png, "texture 0", budget));
    EXPECT_TRUE(ModelTextures::decode(png, "texture 1", budget));
    EXPECT_FALSE(ModelTextures::decode(png, "texture 2", budget));
    EXPECT_TRUE(logged("texture 2: the model's textures already hold all the pixels they may"));
    // A multiplied copy counts too; without room it is the texture as it is.
    ModelTextures::Budget small(64);
    // The one texture uses up all 64 pixels, so multiplied() has no room for a copy and must hand
    // back the very texture it was given, unscaled, instead of nothing.
    const auto texture = ModelTextures::decode(png, "texture", small);
    EXPECT_EQ(ModelTextures::multiplied(texture, glm::vec4(0.5f), small), texture);
}
