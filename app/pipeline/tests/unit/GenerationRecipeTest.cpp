/*
 * Covers the way from a recipe's name to its values: resource() chooses a path, load() reads the
 * file there, and decode() checks the JSON. Temporary directories and literal JSON stand in for a
 * real installation, except in the last test, which uses the recipe that ships with the program.
 */
#include "pipeline/GenerationRecipe.hpp"
#include "platform/Files.hpp"
#include "platform/Json.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

using namespace nodlet;
using nodlet::test::TempDir;

// Both trees hold generation.json but only the source tree holds the style reference, so each row
// shows which place was preferred and whether a missing file changes the choice.
TEST(GenerationRecipe, ResourceLookupPrefersTheInstallationsCopy) {
    TempDir resources, source;
    resources.write("generation/generation.json", "{}");
    source.write("backend/assets/generation.json", "{}");
    source.write("backend/assets/style-reference.webp", "x");
    const std::optional<std::string> none;
    struct Case {
        std::string name;
        std::optional<std::string> resources, source;
        std::string expected;
    } cases[] = {
        {"generation.json", resources.path(), source.path(), resources.file("generation/generation.json")},
        // Missing from the installation: the development tree's copy.
        {"style-reference.webp", resources.path(), source.path(),
         source.file("backend/assets/style-reference.webp")},
        {"generation.json", none, source.path(), source.file("backend/assets/generation.json")},
        // Missing from both: the development path, unchecked.
        {"nothing.json", resources.path(), source.path(), source.file("backend/assets/nothing.json")},
        // No development fallback (an installed build): always the installation's path.
        {"style-reference.webp", resources.path(), none, resources.file("generation/style-reference.webp")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GenerationRecipe::resource(c.name, c.resources, c.source), c.expected) << c.name;
}

// An unknown key such as x is ignored. A null counts as a missing key, while a value of another
// type, such as the number 1024, counts as corrupted. Key names are case-sensitive, so Toy does
// not supply toy.
TEST(GenerationRecipe, DecodesTheThreeStringsStrictly) {
    const auto recipe =
        GenerationRecipe::decode(R"({"toy":"t","frontQuality":"high","size":"1024x1536","x":1})");
    EXPECT_EQ(recipe.toy, "t");
    EXPECT_EQ(recipe.frontQuality, "high");
    EXPECT_EQ(recipe.size, "1024x1536");
    using K = Json::DecodingError::Kind;
    const struct {
        const char* json;
        K kind;
    } bad[] = {
        {R"({"toy":"t","frontQuality":"high"})", K::missingKey},
        {R"({"toy":"t","frontQuality":"high","size":null})", K::missingKey},
        {R"({"toy":"t","frontQuality":"high","size":1024})", K::corrupted},
        {R"({"Toy":"t","frontQuality":"high","size":"s"})", K::missingKey},
        {R"(["t","high","s"])", K::corrupted},
        {"not json", K::corrupted},
    };
    for (const auto& c : bad) {
        try {
            GenerationRecipe::decode(c.json);
            ADD_FAILURE() << c.json;
        } catch (const Json::DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.json;
        }
    }
}

TEST(GenerationRecipe, LoadSeesAnEditAndReportsAMissingFile) {
    TempDir dir;
    const auto path = dir.write("generation.json", R"({"toy":"one","frontQuality":"q","size":"s"})");
    EXPECT_EQ(GenerationRecipe::load(path).toy, "one");
    // The second write reuses the same path, so load() would fail here if it kept the first result
    // instead of reading the file again.
    dir.write("generation.json", R"({"toy":"two","frontQuality":"q","size":"s"})");
    EXPECT_EQ(GenerationRecipe::load(path).toy, "two");
    EXPECT_THROW(GenerationRecipe::load(dir.file("missing.json")), Files::FileError);
}

TEST(GenerationRecipe, ShippedRecipeDecodes) {
    // Called with the name alone, resource() uses its default locations. This test therefore
    // depends on the real recipe being found there, and checks only that its three strings are not
    // empty.
    const auto path = GenerationRecipe::resource("generation.json");
    const auto recipe = GenerationRecipe::load(path);
    EXPECT_FALSE(recipe.toy.empty());
    EXPECT_FALSE(recipe.frontQuality.empty());
    EXPECT_FALSE(recipe.size.empty());
}
