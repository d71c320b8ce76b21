/*
 * Checks which builder a path is sent to, what happens without a path, and which errors reach the
 * caller. Each test writes files into temporary folders, calls RigBuilder::makeRig and either
 * sorts the finished rig into a kind by its mask and element count or compares the error text. The
 * asset roots are temporary folders too, so the result doesn't depend on blank assets elsewhere on
 * the machine.
 */
#include "scene/RigBuilder.hpp"
#include "scene/Cutout.hpp"
#include "scene/ModelLoader.hpp"
#include "support/PixelFixtures.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

namespace nodlet {
namespace {

enum class Built { sample, relief, card, model };

// What kind of figure a rig was made from: flat figures carry a mask; the relief's merged mesh keeps its
// two sheets apart, the card is one sheet; the sample figure has one part per primitive.
Built kindOf(const NodletRig& rig) {
    const std::size_t elements = rig.geometry()->elements.size();
    if (rig.alphaMask()) return elements == 2 ? Built::relief : Built::card;
    // Works for the small models used here. A model with more than 20 elements would be taken for
    // the sample figure.
    return elements > 20 ? Built::sample : Built::model;
}

const char* nameOf(Built b) {
    switch (b) {
    case Built::sample:
        return "sample";
    case Built::relief:
        return "relief";
    case Built::card:
        return "card";
    case Built::model:
        break;
    }
    return "model";
}

const std::string tetrahedron = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 2 4\nf 1 3 4\nf 2 3 4\n";

std::vector<std::uint8_t> figurePng() {
    return test::paintPng(60, 100, [](int x, int y) {
        return test::ellipse(60, 100, x, y, {180, 90, 60, 255});
    });
}

// GoogleTest makes a new fixture for each test, so files from one test are never seen by another.
struct MakeRig : ::testing::Test {
    test::TempDir dir, resources, source;
    // Must stay below the folders, whose paths it reads while the members are initialised in
    // order.
    AssetLocator::Roots roots{resources.path(), source.path()};

    Built build(const std::optional<std::string>& path) {
        return kindOf(*RigBuilder::makeRig(path, std::nullopt, roots));
    }
    // Returns the text of the error, or a phrase that matches no expected message, so a missing
    // error shows up as an ordinary mismatch.
    std::string failure(const std::string& path) {
        try {
            RigBuilder::makeRig(path, std::nullopt, roots);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(MakeRig, EachSourceGoesToItsBuilder) {
    dir.write("folder/front.png", figurePng());
    // A folder whose name ends in .png: being a folder with a front image has to win over the
    // extension.
    dir.write("named.png/front.png", figurePng());
    for (const char* name : {"a.png", "b.PNG", "c.jpg", "d.Jpeg", "e.JPEG", "f.heic", "g.HEIC"})
        dir.write(name, figurePng()); // formats are told by content, so PNG bytes serve every name
    dir.write("h.obj", tetrahedron);
    dir.write("i.OBJ", tetrahedron);

    const std::pair<const char*, Built> table[] = {
        {"folder", Built::relief}, {"named.png", Built::relief}, {"a.png", Built::card},
        {"b.PNG", Built::card},    {"c.jpg", Built::card},       {"d.Jpeg", Built::card},
        {"e.JPEG", Built::card},   {"f.heic", Built::card},      {"g.HEIC", Built::card},
        {"h.obj", Built::model},   {"i.OBJ", Built::model},
    };
    for (const auto& [name, kind] : table)
        EXPECT_STREQ(nameOf(build(dir.file(name))), nameOf(kind)) << name;
}

// The steps build on each other. Files stay in place, and each new one must win over those before
// it: the sample figure, then the cut-out, the relief folder and at last the model. In another
// order the earlier choices would be hidden.
TEST_F(MakeRig, NoSourceIsTheFirstBlankAssetOrTheSampleFigure) {
    EXPECT_EQ(build(std::nullopt), Built::sample);
    source.write("Assets/blank-nodlet-cutout.png", figurePng());
    EXPECT_EQ(build(std::nullopt), Built::card);
    resources.write("blank/front.png", figurePng());
    EXPECT_EQ(build(std::nullopt), Built::relief);
    resources.write("blank-nodlet.glb", std::string("not a model"));
    EXPECT_THROW(RigBuilder::makeRig(std::nullopt, std::nullopt, roots), ModelLoader::ReadError)
        << "a broken blank model fails like any other model";
}

TEST_F(MakeRig, BuildersFailuresPassThrough) {
    dir.write("words.png", std::string("no picture here"));
    dir.write("clear.png", test::paintPng(10, 10, [](int, int) { return test::Rgba{0, 0, 0, 0}; }));
    // Holds valid PNG bytes, yet fails: the extension picks the builder, and only then is the
    // content read.
    dir.write("animation.gif", figurePng());
    dir.write("empty/back.png", figurePng());
    EXPECT_EQ(failure(dir.file("words.png")), "Couldn't read that image.");
    EXPECT_EQ(failure(dir.file("clear.png")), "The image is fully transparent.");
    EXPECT_EQ(failure(dir.file("missing.jpg")), "Couldn't read that image.");
    EXPECT_EQ(failure(dir.file("animation.gif")), "Unsupported model format: .gif");
    EXPECT_EQ(failure(dir.file("empty")), "Unsupported model format: .") << "a folder without front.png";
}

TEST_F(MakeRig, FlatFiguresKeepTheirCutoutsNeckAndTheOverride) {
    dir.write("a.png", figurePng());
    const auto card = RigBuilder::makeRig(dir.file("a.png"), std::nullopt, roots);
    const Cutout cut = Cutout::load(dir.file("a.png"), 24);
    EXPECT_EQ(card->autoNeckFraction(), cut.neckFraction);
    EXPECT_EQ(card->alphaMask()->alpha, cut.mask.alpha);
    // The override replaces the neck in use, while the automatic one stays available beside it.
    const auto overridden = RigBuilder::makeRig(dir.file("a.png"), 0.6f, roots);
    EXPECT_EQ(overridden->neckFraction(), 0.6f);
    EXPECT_EQ(overridden->autoNeckFraction(), cut.neckFraction);
}

} // namespace
} // namespace nodlet
