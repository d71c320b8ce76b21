/*
 * Builds a resource folder and a source folder on disk step by step and checks which asset the
 * lookup picks at each stage. A lookup tries the given roots and yields either a path that exists
 * or nullopt, and a root that is not set is passed over. The last test checks that the build flag
 * decides whether there is a source root by default.
 */
#include "scene/AssetLocator.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

namespace nodlet {
namespace {

TEST(AssetLocator, BlankFigureIsTheFirstAssetThatExists) {
    test::TempDir resources, source;
    const AssetLocator::Roots roots{resources.path(), source.path()};
    EXPECT_EQ(AssetLocator::blankModel(roots), std::nullopt);
    EXPECT_EQ(AssetLocator::blankModel(AssetLocator::Roots{}), std::nullopt);

    // The writes go from the weakest candidate to the strongest and nothing is removed in between,
    // so each new entry has to beat those already there: cut-out image, then folder, then model
    // file. In another order a later write could leave the answer unchanged and prove nothing.
    source.write("Assets/blank-nodlet-cutout.png", std::string("png"));
    EXPECT_EQ(AssetLocator::blankModel(roots), source.file("Assets/blank-nodlet-cutout.png"))
        << "the development tree's Assets folder";

    resources.write("blank/front.png", std::string("png"));
    EXPECT_EQ(AssetLocator::blankModel(roots), resources.file("blank")) << "a folder counts";

    source.write("Assets/blank-nodlet.glb", std::string("glb"));
    EXPECT_EQ(AssetLocator::blankModel(roots), source.file("Assets/blank-nodlet.glb"))
        << "the model file comes first wherever it is";
    resources.write("blank-nodlet.glb", std::string("glb"));
    EXPECT_EQ(AssetLocator::blankModel(roots), resources.file("blank-nodlet.glb"))
        << "the resource folder before the source tree";
    EXPECT_EQ(AssetLocator::blankModel(AssetLocator::Roots{std::nullopt, source.path()}),
              source.file("Assets/blank-nodlet.glb"));
}

TEST(AssetLocator, NamesAreLookedUpAsGiven) {
    test::TempDir resources;
    resources.write("generation/generation.json", std::string("{}"));
    const AssetLocator::Roots roots{resources.path(), std::nullopt};
    EXPECT_EQ(AssetLocator::url("generation", roots), resources.file("generation"));
    EXPECT_EQ(AssetLocator::url("generation/generation.json", roots),
              resources.file("generation/generation.json"));
    EXPECT_EQ(AssetLocator::url("missing.png", roots), std::nullopt);
}

TEST(AssetLocator, UserBuildsNeverLookInTheSourceTree) {
#ifdef NODLET_DEV_ASSETS
    EXPECT_EQ(AssetLocator::defaultRoots().development, std::string(NODLET_SOURCE_DIR));
#else
    EXPECT_EQ(AssetLocator::defaultRoots().development, std::nullopt);
#endif
}

} // namespace
} // namespace nodlet
