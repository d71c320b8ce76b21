#include "gfx/OffscreenRenderer.hpp"

#include <gtest/gtest.h>

using namespace nodlet;

namespace {

std::shared_ptr<Geometry> quad(float half, std::shared_ptr<Material> material) {
    auto g = std::make_shared<Geometry>();
    g->sources.push_back(GeometrySource::floats(
        Semantic::vertex, {-half, -half, 0, half, -half, 0, half, half, 0, -half, half, 0}, 3));
    g->sources.push_back(GeometrySource::floats(Semantic::normal, {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 3));
    g->sources.push_back(GeometrySource::floats(Semantic::texcoord, {0, 1, 1, 1, 1, 0, 0, 0}, 2));
    g->elements.push_back(GeometryElement::triangles({0, 1, 2, 0, 2, 3}));
    g->materials.push_back(std::move(material));
    return g;
}

struct Stage {
    std::shared_ptr<Scene> scene = std::make_shared<Scene>();
    std::shared_ptr<Node> camera = Node::make("camera");
    OffscreenRenderer renderer;
    Stage() {
        camera->camera = std::make_shared<Camera>();
        camera->camera->fieldOfView = 60.0f;
        camera->position = {0, 0, 3};
        scene->rootNode->addChild(camera);
        renderer.scene = scene;
        renderer.pointOfView = camera;
    }
    std::shared_ptr<Node> add(std::shared_ptr<Geometry> g) {
        auto n = Node::make();
        n->geometry = std::move(g);
        scene->rootNode->addChild(n);
        return n;
    }
    void light(glm::vec3 euler, float intensity = 1000.0f) {
        auto n = Node::make("light");
        n->light = std::make_shared<Light>();
        n->light->intensity = intensity;
        n->eulerAngles = euler;
        scene->rootNode->addChild(n);
    }
};

std::shared_ptr<Material> material(LightingModel model, glm::vec4 colour) {
    auto m = std::make_shared<Material>();
    m->lightingModel = model;
    m->diffuse.color = colour;
    return m;
}

} // namespace

TEST(Renderer, TransparentBackgroundAndLitQuad) {
    Stage s;
    s.add(quad(0.5f, material(LightingModel::lambert, {1, 1, 1, 1})));
    s.light({0, 0, 0}); // shining along −z, onto the quad's face
    const Image img = s.renderer.snapshot(0.0, 32, 32);
    ASSERT_EQ(img.width(), 32);
    const std::uint8_t* corner = img.pixel(0, 0);
    EXPECT_EQ(corner[3], 0);
    EXPECT_EQ(corner[0], 0);
    const std::uint8_t* centre = img.pixel(16, 16);
    EXPECT_EQ(centre[3], 255);
    EXPECT_GT(centre[0], 250);
}
