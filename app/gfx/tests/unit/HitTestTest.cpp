#include "gfx/HitTest.hpp"
#include "support/MeshFixtures.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace nodlet;
using MeshFixtures::square;

namespace {

struct View {
    std::shared_ptr<Node> root = Node::make("root");
    std::shared_ptr<Node> camera = Node::make("camera");
    glm::vec2 size{200.0f, 100.0f};
    View() {
        camera->camera = std::make_shared<Camera>();
        camera->camera->fieldOfView = 40.0f;
        camera->position = {0, 0, 5};
        root->addChild(camera);
    }
    std::shared_ptr<Node> add(std::shared_ptr<Geometry> g, glm::vec3 at,
                              std::shared_ptr<Node> parent = nullptr) {
        auto n = Node::make();
        n->geometry = std::move(g);
        n->position = at;
        (parent ? parent : root)->addChild(n);
        return n;
    }
    std::optional<HitTestResult> hit(glm::vec2 p) { return HitTest::closest(*camera, p, size, root); }
};

} // namespace

TEST(Projection, ProjectAndUnprojectAgreeAndTheRayPassesThroughThePoint) {
    View v;
    v.camera->eulerAngles = {-0.2f, 0.3f, 0.0f};
    const Projection p = Projection::of(*v.camera, v.size);
    const glm::vec3 world(0.3f, -0.4f, -1.0f);
    const glm::vec3 seen = p.projectPoint(world);
    EXPECT_GT(seen.z, 0.0f);
    EXPECT_LT(seen.z, 1.0f);
    const glm::vec3 back = p.unprojectPoint(seen);
    EXPECT_NEAR(glm::distance(back, world), 0.0f, 1e-4f);
    const Ray r = p.rayThrough({seen.x, seen.y});
    const glm::vec3 towards = glm::normalize(world - r.origin);
    EXPECT_NEAR(glm::dot(towards, r.direction), 1.0f, 1e-6f);
    // The view centre looks along the camera's −z; y grows upwards in view coordinates.
    const auto still = Node::make();
    const glm::vec3 centre = Projection::of(*still, v.size).projectPoint({0, 0, -3});
    EXPECT_NEAR(centre.x, 100.0f, 1e-3f);
    EXPECT_NEAR(centre.y, 50.0f, 1e-3f);
    EXPECT_GT(Projection::of(*still, v.size).projectPoint({0, 1, -3}).y, 50.0f);
}

TEST(HitTest, ClosestHitWithLocalWorldAndTextureCoordinates) {
    View v;
    auto far = v.add(square(1.0f, nullptr), {0, 0, -1});
    auto nearNode = v.add(square(1.0f, nullptr), {0, 0, 1});
    nearNode->scale = {2, 2, 2};
    const auto h = v.hit({100.0f, 50.0f});
    ASSERT_TRUE(h);
    EXPECT_EQ(h->node, nearNode);
    EXPECT_NEAR(h->worldCoordinates.z, 1.0f, 1e-5f);
    EXPECT_NEAR(h->distance, 4.0f - v.camera->camera->zNear, 1e-3f);
    EXPECT_NEAR(h->textureCoordinates.x, 0.5f, 1e-4f);
    EXPECT_NEAR(h->textureCoordinates.y, 0.5f, 1e-4f);

    // A point up and to the right: local coordinates are in the scaled node's own units, and the
    // texture coordinate runs down from the top.
    const Projection p = Projection::of(*v.camera, v.size);
    const glm::vec3 target(1.0f, 1.0f, 1.0f); // local (0.5, 0.5, 0)
    const glm::vec3 seen = p.projectPoint(target);
    const auto h2 = v.hit({seen.x, seen.y});
    ASSERT_TRUE(h2);
    EXPECT_NEAR(h2->localCoordinates.x, 0.5f, 1e-4f);
    EXPECT_NEAR(h2->localCoordinates.y, 0.5f, 1e-4f);
    EXPECT_NEAR(h2->textureCoordinates.x, 0.75f, 1e-4f);
    EXPECT_NEAR(h2->textureCoordinates.y, 0.25f, 1e-4f);
    EXPECT_FALSE(v.hit({1.0f, 1.0f})) << "nothing at the corner";
    (void)far;
}

TEST(HitTest, HiddenSubtreesAndBackFacesAreSkipped) {
    View v;
    auto group = Node::make();
    v.root->addChild(group);
    auto nearNode = v.add(square(1.0f, nullptr), {0, 0, 1}, group);
    auto farNode = v.add(square(1.0f, nullptr), {0, 0, -1});
    group->hidden = true;
    EXPECT_EQ(v.hit({100, 50})->node, farNode);
    group->hidden = false;

    nearNode->eulerAngles.y = 3.1415926f; // its back faces the camera
    EXPECT_EQ(v.hit({100, 50})->node, farNode);
    nearNode->geometry->materials[0]->doubleSided = true;
    EXPECT_EQ(v.hit({100, 50})->node, nearNode);

    // A mirroring scale turns the drawn face around as well.
    nearNode->geometry->materials[0]->doubleSided = false;
    nearNode->eulerAngles.y = 0.0f;
    nearNode->scale = {-1, 1, 1};
    EXPECT_EQ(v.hit({100, 50})->node, farNode);

    // Only the subtree of the given root is searched.
    EXPECT_FALSE(HitTest::closest(*v.camera, {100, 50}, v.size, group));
}

TEST(HitTest, DeepHierarchiesFindTheSameSurfaceAsTheGeometry) {
    // Many thousands of leaves: every hit must land on the sphere's front surface, where a ray of the
    // view meets it analytically.
    View v;
    v.add(MeshFixtures::sphere(1.0f, 160, nullptr), {0, 0, 0});
    const Projection p = Projection::of(*v.camera, v.size);
    for (int i = 0; i < 50; ++i) {
        const glm::vec2 at(80.0f + float(i % 10) * 4.0f, 30.0f + float(i / 10) * 10.0f);
        const Ray r = p.rayThrough(at);
        const float b = glm::dot(r.origin, r.direction), c = glm::dot(r.origin, r.origin) - 1.0f;
        const float disc = b * b - c;
        if (std::abs(disc) < 0.05f) continue; // at the outline the tessellation decides
        const auto h = v.hit(at);
        ASSERT_EQ(h.has_value(), disc > 0.0f) << at.x << "," << at.y;
        if (!h) continue;
        const float t = -b - std::sqrt(disc);
        EXPECT_NEAR(h->distance, t, 2e-3f);
        EXPECT_NEAR(glm::length(h->localCoordinates), 1.0f, 2e-3f);
    }
}
