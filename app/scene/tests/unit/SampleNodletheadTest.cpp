/*
 * Checks the built-in sample figure: its 25 parts and their materials, its overall size, and the
 * neck a rig finds in it. The tests depend on the order of the parts, since shoes and cheeks are
 * picked by index.
 */
#include "scene/SampleNodlethead.hpp"

#include "scene/NodletRig.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace nodlet;

TEST(SampleNodlethead, TwentyFivePartsEachWithOneOpaqueMaterial) {
    auto root = SampleNodlethead::make();
    EXPECT_EQ(root->geometry, nullptr);
    EXPECT_TRUE(root->name.empty());
    ASSERT_EQ(root->children().size(), 25u);
    for (const auto& part : root->children()) {
        ASSERT_NE(part->geometry, nullptr);
        ASSERT_EQ(part->geometry->materials.size(), 1u);
        const Material& m = *part->geometry->materials[0];
        EXPECT_EQ(m.lightingModel, LightingModel::physicallyBased);
        EXPECT_FLOAT_EQ(m.diffuse.color.a, 1.0f);
        EXPECT_FLOAT_EQ(m.transparency, 1.0f);
        EXPECT_FALSE(m.doubleSided);
        EXPECT_TRUE(part->children().empty());
    }
    // The cheeks (the last two parts) carry equal but separate blush materials.
    const auto& a = root->children()[23]->geometry->materials[0];
    const auto& b = root->children()[24]->geometry->materials[0];
    EXPECT_NE(a, b);
    EXPECT_EQ(a->diffuse.color, b->diffuse.color);
    // Shared materials are shared: both shoes use one.
    EXPECT_EQ(root->children()[1]->geometry->materials[0], root->children()[3]->geometry->materials[0]);
}

TEST(SampleNodlethead, TwoCallsShareNothing) {
    auto one = SampleNodlethead::make();
    auto two = SampleNodlethead::make();
    // Compares pointers: two figures may look the same but must not hold the same material
    // objects.
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_NE(one->children()[i]->geometry->materials[0], two->children()[i]->geometry->materials[0]);
    }
    // Recolours one figure and looks at the other, which would catch a shared colour behind
    // separate pointers.
    one->children()[0]->geometry->materials[0]->diffuse.color = {1, 0, 0, 1};
    EXPECT_NE(two->children()[0]->geometry->materials[0]->diffuse.color, glm::vec4(1, 0, 0, 1));
}

TEST(SampleNodlethead, ExtentsMatchTheDesign) {
    auto root = SampleNodlethead::make();
    // Starts inside out, so the first vertex sets both corners.
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (const auto& part : root->children()) {
        // Vertices are local to their part, so they need its transform before they can be
        // compared. One level is enough, as the parts have no children.
        const glm::mat4 m = part->transform();
        const auto p = part->geometry->source(Semantic::vertex)->packedFloats();
        for (std::size_t i = 0; i + 2 < p.size(); i += 3) {
            const glm::vec3 v = glm::vec3(m * glm::vec4(p[i], p[i + 1], p[i + 2], 1.0f));
            lo = glm::min(lo, v);
            hi = glm::max(hi, v);
        }
    }
    // A UV sphere's equator ring meets the true radius; a 64-gon misses it by at most 0.12 %.
    EXPECT_NEAR(lo.y, 0.0f, 1e-5f);
    EXPECT_NEAR(hi.y, 0.97474f, 1e-4f);
    EXPECT_NEAR(lo.x, -0.23f, 1e-3f);
    EXPECT_NEAR(hi.x, 0.23f, 1e-3f);
    EXPECT_NEAR(lo.z, -0.23579f, 1e-3f);
    EXPECT_NEAR(hi.z, 0.23f, 1e-3f);
}

TEST(SampleNodlethead, RigFindsTheNeckInTheGapAboveTheTorso) {
    auto root = SampleNodlethead::make();
    NodletRig rig(*root);
    EXPECT_FALSE(rig.alphaMask().has_value());
    // A range and not an exact value, as the neck may lie anywhere in the gap.
    EXPECT_GE(rig.neckY(), 0.55f);
    EXPECT_LE(rig.neckY(), 0.60f);
    EXPECT_FLOAT_EQ(rig.neckFraction(), rig.autoNeckFraction());
}
