#pragma once
// A tiny headless stage for the GL tests: a scene, a camera 3 units in front of the origin looking
// along −z (field of view 60°), an offscreen renderer, and helpers to draw and read back.
#include "gfx/OffscreenRenderer.hpp"
#include "support/MeshFixtures.hpp"

#include <gtest/gtest.h>

namespace nodlet::testing {

struct GlStage {
    std::shared_ptr<Scene> scene = std::make_shared<Scene>();
    std::shared_ptr<Node> camera = Node::make("camera");
    OffscreenRenderer offscreen;

    GlStage() {
        camera->camera = std::make_shared<Camera>();
        camera->camera->fieldOfView = 60.0f;
        camera->position = {0, 0, 3};
        scene->rootNode->addChild(camera);
        offscreen.scene = scene;
        offscreen.pointOfView = camera;
    }

    std::shared_ptr<Node> add(std::shared_ptr<Geometry> g, std::shared_ptr<Node> parent = nullptr) {
        auto n = Node::make();
        n->geometry = std::move(g);
        (parent ? parent : scene->rootNode)->addChild(n);
        return n;
    }

    std::shared_ptr<Node> light(glm::vec3 euler, float intensity = 1000.0f,
                                LightType type = LightType::directional) {
        auto n = Node::make("light");
        n->light = std::make_shared<Light>();
        n->light->type = type;
        n->light->intensity = intensity;
        n->eulerAngles = euler;
        scene->rootNode->addChild(n);
        return n;
    }

    Image snapshot(int size = 16, double time = 0.0) { return offscreen.snapshot(time, size, size, 4); }

    /// Draws the nodes of `include` into a float target with one scene pass and reads it back (linear,
    /// premultiplied, top row first), so tests see the shader's values without 8-bit rounding.
    FloatImage drawFloat(int size = 16, double time = 0.0, std::uint32_t include = 0xFFFFFFFFu) {
        auto t = std::make_shared<Technique>();
        t->targets.push_back({"out", 1.0f});
        TechniquePass p;
        p.name = "draw";
        p.draw = PassDraw::scene;
        p.includeCategoryMask = include;
        p.clear = true;
        p.output = "out";
        t->passes.push_back(p);
        offscreen.setTechnique(t);
        offscreen.snapshot(time, size, size, 1);
        offscreen.setTechnique(nullptr);
        return OffscreenRenderer::sharedRenderer()->readTarget("out");
    }
};

inline std::shared_ptr<Material> material(LightingModel model, glm::vec4 colour) {
    auto m = std::make_shared<Material>();
    m->lightingModel = model;
    m->diffuse.color = colour;
    return m;
}

inline std::array<int, 4> px(const Image& img, int x, int y) {
    const std::uint8_t* p = img.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

} // namespace nodlet::testing
