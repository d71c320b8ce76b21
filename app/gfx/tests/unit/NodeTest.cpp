/*
 * Pins down the scene graph's conventions: the order in which Euler angles apply, how transforms
 * combine up the parent chain, and who keeps a child alive while it moves between parents.
 * Transforms are compared by what they do to a point, not entry by entry. The last test covers
 * what a geometry shares with its sibling.
 */
#include "gfx/Node.hpp"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

using namespace nodlet;

namespace {
void expectNear(const glm::vec4& a, const glm::vec4& b, float eps = 1e-5f) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], eps) << "component " << i;
}
} // namespace

TEST(Node, EulerAnglesApplyRollThenYawThenPitch) {
    auto n = Node::make();
    n->eulerAngles = {0.3f, -0.7f, 1.1f};
    // With column vectors the rightmost matrix acts first, so this product rolls about z, then
    // turns about y, then about x.
    const glm::mat4 expected = glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(1, 0, 0)) *
                               glm::rotate(glm::mat4(1.0f), -0.7f, glm::vec3(0, 1, 0)) *
                               glm::rotate(glm::mat4(1.0f), 1.1f, glm::vec3(0, 0, 1));
    const glm::vec4 p(0.2f, 0.5f, -1.0f, 1.0f);
    expectNear(n->transform() * p, expected * p);

    // setOrientation decomposes back into the same convention.
    auto m = Node::make();
    // The point is compared and not the angles, since different Euler angles can describe the same
    // rotation.
    m->setOrientation(n->orientation());
    expectNear(m->transform() * p, expected * p);
}

TEST(Node, TransformInAncestorSpaceExcludesTheAncestor) {
    auto root = Node::make("root");
    root->scale = glm::vec3(2.0f);
    auto mid = Node::make("mid");
    mid->position = {1, 0, 0};
    auto leaf = Node::make("leaf");
    leaf->matrix = glm::translate(glm::mat4(1.0f), glm::vec3(0, 3, 0));
    root->addChild(mid);
    mid->addChild(leaf);

    // The leaf's 3 up and the middle node's 1 across give (1, 3, 0); only the world transform adds
    // the root's scale of 2, giving (2, 6, 0).
    expectNear(leaf->transformIn(root.get()) * glm::vec4(0, 0, 0, 1), {1, 3, 0, 1});
    expectNear(leaf->worldTransform() * glm::vec4(0, 0, 0, 1), {2, 6, 0, 1});
    EXPECT_EQ(root->childNamed("leaf"), leaf);
}

TEST(Node, ReparentingMovesTheChildAndKeepsItAlive) {
    auto a = Node::make("a");
    auto b = Node::make("b");
    {
        auto c = Node::make("c");
        a->addChild(c);
    }
    // This must be a copy of the pointer: addChild takes the node out of a's list, and a reference
    // into that list would be left dangling.
    auto c = a->children().front();
    b->addChild(c);
    EXPECT_TRUE(a->children().empty());
    ASSERT_EQ(b->children().size(), 1u);
    EXPECT_EQ(c->parent(), b.get());
    c->removeFromParent();
    EXPECT_EQ(c->parent(), nullptr);
    EXPECT_TRUE(b->children().empty());
}

TEST(Geometry, SiblingSharesDataButCopiesMaterials) {
    Geometry g;
    g.sources.push_back(GeometrySource::floats(Semantic::vertex, {0, 0, 0, 1, 2, 3}, 3));
    g.elements.push_back(GeometryElement::triangles({0, 1, 1}));
    g.materials.push_back(std::make_shared<Material>());
    g.setUniform("x", 1.0f);
    auto s = g.sibling();
    EXPECT_EQ(s->sources[0].data, g.sources[0].data);
    EXPECT_NE(s->materials[0], g.materials[0]);
    EXPECT_TRUE(s->uniforms.empty());
    const auto [lo, hi] = g.boundingBox();
    EXPECT_EQ(lo, glm::vec3(0, 0, 0));
    EXPECT_EQ(hi, glm::vec3(1, 2, 3));
}
