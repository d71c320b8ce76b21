// Models as other tools write them (tests/data/models), each drawn on a stage and compared by pixel
// statistics with the same figure stored plainly: a capsule whose texture runs red, green, blue and
// yellow from top to bottom.
#include "gfx/OffscreenRenderer.hpp"
#include "platform/Files.hpp"
#include "scene/ModelLoader.hpp"
#include "scene/NodletRig.hpp"
#include "scene/NodletStage.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using namespace nodlet;

namespace {

std::string model(const std::string& name) {
    return std::string(NODLET_SOURCE_DIR) + "/tests/data/models/" + name;
}

struct Bands {
    int covered = 0;
    std::array<glm::vec3, 4> mean{}; // colour of each quarter of the figure's height, top first, 0…255
};

Bands measure(const Image& image) {
    int top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y)[3] > 250) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    Bands b;
    std::array<int, 4> count{};
    for (int y = top; y <= bottom; ++y)
        for (int x = 0; x < image.width(); ++x) {
            const std::uint8_t* p = image.pixel(x, y);
            if (p[3] <= 250) continue;
            ++b.covered;
            const int band = std::min(3, (y - top) * 4 / std::max(1, bottom - top + 1));
            b.mean[std::size_t(band)] += glm::vec3(p[0], p[1], p[2]);
            ++count[std::size_t(band)];
        }
    for (int i = 0; i < 4; ++i)
        b.mean[std::size_t(i)] /= float(std::max(1, count[std::size_t(i)]));
    return b;
}

Image render(const std::string& path) {
    auto queue = std::make_shared<ManualMainQueue>();
    auto stage = NodletStage::make(queue);
    auto host = std::make_shared<OffscreenRenderer>();
    host->scene = stage->scene();
    host->pointOfView = stage->cameraNode();
    host->delegate = stage;
    auto root = ModelLoader::loadNode(path);
    stage->install(std::make_shared<NodletRig>(*root), 0.78);
    return host->snapshot(0.0, 156, 200, 4);
}

struct ModelFixtureRender : ::testing::Test {
    void SetUp() override {
        if (!OffscreenRenderer::available()) GTEST_SKIP() << "no OpenGL 3.3 context here";
    }
};

} // namespace

TEST_F(ModelFixtureRender, CompressedTransformedAndTgaTexturedFiguresLookLikeThePlainOne) {
    // The OBJ's plain counterpart is the same file with its texture as PNG (OBJ materials are lit
    // differently from glTF's, so it is compared with its own kind).
    test::TempDir dir;
    dir.write("bands.png", Files::read(std::string(NODLET_SOURCE_DIR) + "/tests/data/textures/bands.png"));
    dir.write("figure-tga.mtl", "newmtl bands\nKd 1 1 1\nmap_Kd bands.png\n");
    const std::string pngObj = dir.write("figure-png.obj", Files::read(model("figure-tga.obj")));

    struct Case {
        std::string plain, other;
        float tolerance; // per channel and band, of 255
    };
    // Compression quantises positions, normals and texture coordinates: a little more leeway there.
    for (const Case& c : {Case{model("figure.glb"), model("figure-draco.glb"), 6.0f},
                          Case{model("figure.glb"), model("figure-meshopt.glb"), 6.0f},
                          Case{model("figure.glb"), model("figure-texture-transform.glb"), 3.0f},
                          Case{pngObj, model("figure-tga.obj"), 3.0f}}) {
        SCOPED_TRACE(c.other);
        const Bands plain = measure(render(c.plain));
        ASSERT_GT(plain.covered, 3000);
        // The plain figure shows its texture: green in the second quarter from the top, blue in the third.
        EXPECT_GT(plain.mean[1].g, plain.mean[1].r + 60.0f);
        EXPECT_GT(plain.mean[2].b, plain.mean[2].r + 60.0f);
        const Bands b = measure(render(c.other));
        EXPECT_NEAR(b.covered, plain.covered, plain.covered / 50);
        for (int band = 0; band < 4; ++band)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(b.mean[std::size_t(band)][ch], plain.mean[std::size_t(band)][ch], c.tolerance)
                    << "band " << band << " channel " << ch;
    }
}

// Files that once came out as an empty picture reported as written: each now shows its figure or
// says why it can't.
TEST_F(ModelFixtureRender, NoModelComesOutAsAnEmptyPicture) {
    const struct {
        const char* file;
        const char* error; // null: the figure shows
    } cases[] = {
        {"zero-unit.dae", nullptr},         // a unit of length that reads as 0
        {"infinite-box.glb", nullptr},      // one corner at infinity: the faces without it
        {"skinned-quad.glb", nullptr},      // its node scaled to 0: placed by its joints, in its bind pose
        {"morph-targets.glb", nullptr},     // morph targets on two primitives: the base shapes show
        {"animated-rotation.dae", nullptr}, // animations are dropped; the rest pose shows
        {"inverted-transparency.dae", nullptr}, // every material reads as fully transparent
        {"flat-quad.glb",
         "The model lies flat: it is far wider than it is tall, so it can't stand as a figure."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            const Bands b = measure(render(model(c.file)));
            EXPECT_EQ(c.error, nullptr) << "rendered";
            EXPECT_GT(b.covered, 2000);
        } catch (const Error& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}
