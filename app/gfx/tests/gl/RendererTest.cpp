#include "GlFixture.hpp"
#include "gfx/Primitives.hpp"

#include <cmath>
#include <functional>

using namespace nodlet;
using namespace nodlet::testing;
using MeshFixtures::square;

TEST(Renderer, BackgroundStaysTransparentAndPremultiplied) {
    GlStage s;
    s.add(square(0.5f, material(LightingModel::constant, {1.0f, 0.5f, 0.0f, 0.5f})));
    const Image img = s.snapshot();
    EXPECT_EQ(px(img, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
    // Half-covered orange: alpha about one half, every colour channel at most its alpha, and the sRGB
    // value of the straight colour kept (1.0 → alpha, 0.5 → about alpha / 2).
    const auto c = px(img, 8, 8);
    EXPECT_NEAR(c[3], 128, 2);
    EXPECT_NEAR(c[0], c[3], 1);
    EXPECT_NEAR(c[1], c[3] / 2, 2);
    EXPECT_EQ(c[2], 0);

    s.scene->background = {0.0f, 0.0f, 1.0f, 1.0f};
    EXPECT_EQ(px(s.snapshot(), 0, 0), (std::array<int, 4>{0, 0, 255, 255}));
}

TEST(Renderer, LightingModelsFollowTheLightAndConstantIgnoresIt) {
    struct Case {
        LightingModel model;
        bool lit;
    };
    for (const Case c : {Case{LightingModel::constant, false}, Case{LightingModel::lambert, true},
                         Case{LightingModel::blinn, true}, Case{LightingModel::phong, true},
                         Case{LightingModel::physicallyBased, true}}) {
        SCOPED_TRACE(int(c.model));
        GlStage s;
        s.add(square(0.5f, material(c.model, {0.8f, 0.8f, 0.8f, 1.0f})));
        auto light = s.light({0, 0, 0}); // travels along −z onto the square's face
        const int facing = px(s.snapshot(), 8, 8)[1];
        light->eulerAngles = {0.0f, 3.1415926f, 0.0f}; // from behind: only the back is lit
        const int away = px(s.snapshot(), 8, 8)[1];
        light->light->intensity = 500.0f;
        light->eulerAngles = {0.0f, 0.0f, 0.0f};
        const int half = px(s.snapshot(), 8, 8)[1];
        if (c.lit) {
            EXPECT_GT(facing, 150);
            EXPECT_LT(away, 10);
            EXPECT_LT(half, facing - 20);
        } else {
            EXPECT_EQ(facing, away);
            EXPECT_EQ(facing, half);
            EXPECT_NEAR(facing, 204, 1); // the colour as given, unlit
        }
    }
}

TEST(Renderer, AmbientTiltedAndOmniLightsScaleDiffuse) {
    GlStage s;
    s.add(square(0.5f, material(LightingModel::lambert, {1.0f, 1.0f, 1.0f, 1.0f})));
    s.light({0, 0, 0}, 300.0f, LightType::ambient);
    const FloatImage a = s.drawFloat();
    EXPECT_NEAR(a.pixel(8, 8)[0], 0.3f, 0.01f);
    s.light({0.0f, 1.0471976f, 0.0f}); // 60° off the normal: cos = 0.5
    const FloatImage b = s.drawFloat();
    EXPECT_NEAR(b.pixel(8, 8)[0], 0.8f, 0.01f);
    // An omni light shines from its position's side, whatever its orientation.
    auto omni = s.light({0.0f, 3.1415926f, 0.0f}, 200.0f, LightType::omni);
    omni->position = {0.0f, 0.0f, 5.0f};
    EXPECT_NEAR(s.drawFloat().pixel(8, 8)[0], 1.0f, 0.01f);
}

TEST(Renderer, BlendModesOverABackground) {
    struct Case {
        BlendMode mode;
        float alpha;
        std::array<int, 4> expected; // over opaque mid grey (sRGB 0.5 = 128)
    };
    const Case cases[] = {
        {BlendMode::alpha, 0.5f, {191, 64, 64, 255}},
        {BlendMode::replace, 0.5f, {128, 0, 0, 128}},
        {BlendMode::add, 1.0f, {255, 128, 128, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        GlStage s;
        s.scene->background = {0.5f, 0.5f, 0.5f, 1.0f};
        auto m = material(LightingModel::constant, {1.0f, 0.0f, 0.0f, c.alpha});
        m->blendMode = c.mode;
        s.add(square(0.5f, m));
        const auto got = px(s.snapshot(), 8, 8);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(got[k], c.expected[k], 2) << "channel " << k;
    }
}

TEST(Renderer, HiddenSubtreesCategoriesAndTechniqueOnlyCategories) {
    GlStage s;
    auto group = Node::make("group");
    s.scene->rootNode->addChild(group);
    auto red = s.add(square(0.5f, material(LightingModel::constant, {1, 0, 0, 1})), group);
    red->categoryBitMask = 1;
    EXPECT_EQ(px(s.snapshot(), 8, 8)[0], 255);

    group->hidden = true; // hides the child too
    EXPECT_EQ(px(s.snapshot(), 8, 8)[3], 0);
    group->hidden = false;

    red->categoryBitMask = 2;
    s.scene->techniqueOnlyCategoryMask = 2; // never in the plain drawing
    EXPECT_EQ(px(s.snapshot(), 8, 8)[3], 0);
    // A technique pass that includes the category draws it; one that excludes it does not.
    EXPECT_NEAR(s.drawFloat(16, 0.0, 2).pixel(8, 8)[0], 1.0f, 1e-3f);
    EXPECT_EQ(s.drawFloat(16, 0.0, 1).pixel(8, 8)[3], 0.0f);
}

TEST(Renderer, OpacityRenderingOrderAndDoubleSided) {
    GlStage s;
    auto front = s.add(square(0.5f, material(LightingModel::constant, {0, 0, 1, 1})));
    front->opacity = 0.5f;
    EXPECT_NEAR(px(s.snapshot(), 8, 8)[3], 128, 2);
    front->opacity = 1.0f;

    // Neither writes nor reads depth: the later rendering order is drawn on top.
    auto back = s.add(square(0.5f, material(LightingModel::constant, {1, 0, 0, 1})));
    for (auto* n : {front.get(), back.get()}) {
        n->geometry->materials[0]->writesToDepthBuffer = false;
        n->geometry->materials[0]->readsFromDepthBuffer = false;
    }
    back->position.z = 0.5f; // nearer, but drawn first
    back->renderingOrder = -10;
    EXPECT_EQ(px(s.snapshot(), 8, 8), (std::array<int, 4>{0, 0, 255, 255}));
    back->renderingOrder = 10;
    EXPECT_EQ(px(s.snapshot(), 8, 8), (std::array<int, 4>{255, 0, 0, 255}));
    back->removeFromParent();

    // Turned away from the camera: culled unless double-sided.
    front->eulerAngles.y = 3.1415926f;
    EXPECT_EQ(px(s.snapshot(), 8, 8)[3], 0);
    front->geometry->materials[0]->doubleSided = true;
    EXPECT_EQ(px(s.snapshot(), 8, 8)[3], 255);
}

TEST(Renderer, TexturesAreNotFlippedAndKeepPremultipliedEdges) {
    GlStage s;
    // 2 × 2, top row first: red, green / blue, transparent.
    Image img(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0});
    auto m = material(LightingModel::constant, {1, 1, 1, 1});
    m->diffuse.texture = std::make_shared<Texture>(img);
    m->diffuse.minification = m->diffuse.magnification = FilterMode::nearest;
    m->diffuse.mip = FilterMode::none;
    s.camera->camera->fieldOfView = 36.869898f; // the square of side 2 fills the 16 × 16 view
    s.add(square(1.0f, m));
    const Image out = s.snapshot();
    EXPECT_EQ(px(out, 3, 3), (std::array<int, 4>{255, 0, 0, 255}));  // top left
    EXPECT_EQ(px(out, 12, 3), (std::array<int, 4>{0, 255, 0, 255})); // top right
    EXPECT_EQ(px(out, 3, 12), (std::array<int, 4>{0, 0, 255, 255})); // bottom left
    EXPECT_EQ(px(out, 12, 12), (std::array<int, 4>{0, 0, 0, 0}));    // transparent stays transparent
}

TEST(Renderer, EnvironmentLightsPhysicallyBasedMaterialsOnly) {
    // Bright above, black below: a sphere lit only by its surroundings is bright on top, dark below.
    std::vector<std::uint8_t> rgba(32 * 16 * 4, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x)
            for (int c = 0; c < 4; ++c)
                rgba[std::size_t((y * 32 + x) * 4 + c)] = 255;
    for (int y = 8; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            rgba[std::size_t((y * 32 + x) * 4 + 3)] = 255;
    for (auto model : {LightingModel::physicallyBased, LightingModel::lambert}) {
        SCOPED_TRACE(int(model));
        GlStage s;
        s.scene->lightingEnvironment = std::make_shared<Texture>(Image(32, 16, rgba));
        auto m = material(model, {1, 1, 1, 1});
        m->roughness = MaterialProperty::ofValue(1.0f);
        s.add(MeshFixtures::sphere(1.0f, 32, m));
        const Image out = s.snapshot(32);
        const int top = px(out, 16, 8)[1], bottom = px(out, 16, 24)[1];
        if (model == LightingModel::physicallyBased) {
            EXPECT_GT(top, 150);
            EXPECT_LT(bottom, top / 2);
        } else {
            EXPECT_LT(top, 5);
        }
    }
}

TEST(Renderer, ProgramsCompileOncePerModelFeaturesAndModifiers) {
    GlStage s;
    auto renderer = OffscreenRenderer::sharedRenderer();
    s.add(square(0.5f, material(LightingModel::lambert, {1, 1, 1, 1})));
    s.snapshot();
    const int first = renderer->programCompileCount();
    // Another node of the same kind, and frames after the first, reuse the program.
    s.add(square(0.3f, material(LightingModel::lambert, {1, 0, 0, 1})));
    s.snapshot();
    s.snapshot();
    EXPECT_EQ(renderer->programCompileCount(), first);
    // A modifier text of its own needs a program of its own, once.
    auto g = square(0.2f, material(LightingModel::lambert, {0, 1, 0, 1}));
    g->shaderModifiers.fragment = "_output.color.rgb *= 0.5;";
    s.add(g);
    s.snapshot();
    s.snapshot();
    EXPECT_EQ(renderer->programCompileCount(), first + 1);
}

TEST(Renderer, BrokenMeshesAreSkippedNotReadOutOfBounds) {
    struct Case {
        const char* what;
        std::function<void(Geometry&)> breakIt;
    };
    const Case cases[] = {
        {"index past the vertices",
         [](Geometry& g) {
             g.elements[0] = GeometryElement::triangles({0, 1, 2, 0, 2, 400});
         }},
        {"source shorter than it claims",
         [](Geometry& g) {
             g.sources[0].vectorCount = 4000;
             g.elements[0] = GeometryElement::triangles({0, 1, 3999});
         }},
        {"normals missing bytes", [](Geometry& g) { g.sources[1].data = std::make_shared<Bytes>(8); }},
        {"no vertex source", [](Geometry& g) { g.sources.erase(g.sources.begin()); }},
        {"odd index width", [](Geometry& g) { g.elements[0].bytesPerIndex = 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GlStage s;
        auto broken = square(0.5f, material(LightingModel::constant, {1, 0, 0, 1}));
        c.breakIt(*broken);
        s.add(broken);
        auto fine = s.add(square(0.2f, material(LightingModel::constant, {0, 1, 0, 1})));
        fine->position = {0.8f, 0.0f, 0.0f};
        const Image img = s.snapshot(32);
        EXPECT_EQ(px(img, 16, 16)[3], 0);
        EXPECT_EQ(px(img, 16 + 4, 16)[3], 0);
        EXPECT_EQ(px(img, 23, 16), (std::array<int, 4>{0, 255, 0, 255})); // the rest of the scene still draws
    }
}

TEST(Renderer, TheDelegateUpdatesBeforeEveryFrameDrawnOrNot) {
    struct Recorder : SceneRendererDelegate {
        std::vector<double> times;
        std::shared_ptr<Node> node;
        void updateAtTime(double time) override {
            times.push_back(time);
            node->hidden = time < 1.0; // what the update does shows in the same frame
        }
    };
    GlStage s;
    auto recorder = std::make_shared<Recorder>();
    recorder->node = s.add(square(0.5f, material(LightingModel::constant, {1, 1, 1, 1})));
    s.offscreen.delegate = recorder;
    s.offscreen.update(0.5);
    EXPECT_EQ(px(s.offscreen.snapshot(0.9, 16, 16), 8, 8)[3], 0);
    EXPECT_EQ(px(s.offscreen.snapshot(1.0, 16, 16), 8, 8)[3], 255);
    EXPECT_EQ(recorder->times, (std::vector<double>{0.5, 0.9, 1.0}));
}

TEST(Renderer, DrawsTheCoarsestDetailLevelThatStaysUnderAFractionOfAPixel) {
    GlStage s;
    auto sphere = Primitives::sphere(0.5f, 32);
    sphere->materials = {material(LightingModel::constant, {1, 1, 1, 1})};
    const long full = sphere->elements[0].primitiveCount;
    // Stand-ins for simplified copies: the first half and the first quarter of the triangles, within
    // 0.005 and 0.05 of the surface.
    const std::vector<std::uint32_t> indices = sphere->elements[0].indices32();
    const auto part = [&](std::size_t triangles) {
        return std::vector<std::uint32_t>(indices.begin(), indices.begin() + long(triangles * 3));
    };
    sphere->detailLevels.push_back({0.005f, {GeometryElement::triangles(part(std::size_t(full) / 2))}});
    sphere->detailLevels.push_back({0.05f, {GeometryElement::triangles(part(std::size_t(full) / 4))}});
    s.add(sphere);
    auto renderer = OffscreenRenderer::sharedRenderer();
    struct Case {
        int size;
        long triangles;
    };
    // 3 units away behind a 60 degree lens: 0.05 is a sixth of a pixel at 8 pixels, 0.005 a seventh at 64 and
    // a pixel at 512.
    for (const Case& c : {Case{8, full / 4}, Case{64, full / 2}, Case{512, full}}) {
        SCOPED_TRACE(c.size);
        s.snapshot(c.size);
        EXPECT_EQ(renderer->lastFrameStats().trianglesDrawn, c.triangles);
    }
    // The hit test and the bounds read the full mesh: the levels leave the elements alone.
    EXPECT_EQ(sphere->elements[0].primitiveCount, full);
}
