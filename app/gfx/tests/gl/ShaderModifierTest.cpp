#include "GlFixture.hpp"

using namespace nodlet;
using namespace nodlet::testing;
using MeshFixtures::square;

namespace {

// A vertical strip from y = −1 to 1 with vertex rows every 0.25, so a per-vertex weight is sampled
// where the test reads it back.
std::shared_ptr<Geometry> strip(std::shared_ptr<Material> m) {
    std::vector<float> p, n;
    std::vector<std::uint32_t> idx;
    for (int r = 0; r <= 8; ++r) {
        const float y = -1.0f + 0.25f * float(r);
        p.insert(p.end(), {-1.0f, y, 0.0f, 1.0f, y, 0.0f});
        n.insert(n.end(), {0, 0, 1, 0, 0, 1});
        if (r < 8) {
            const auto a = std::uint32_t(r * 2);
            idx.insert(idx.end(), {a, a + 1, a + 3, a, a + 3, a + 2});
        }
    }
    auto g = std::make_shared<Geometry>();
    g->sources.push_back(GeometrySource::floats(Semantic::vertex, p, 3));
    g->sources.push_back(GeometrySource::floats(Semantic::normal, n, 3));
    g->elements.push_back(GeometryElement::triangles(idx));
    g->materials.push_back(std::move(m));
    return g;
}

} // namespace

TEST(ShaderModifiers, GeometryHookRunsInModelUnitsBeforeTheNodeTransform) {
    GlStage s;
    auto g = square(0.25f, material(LightingModel::constant, {1, 1, 1, 1}));
    g->shaderModifiers.geometry = "_geometry.position.x += shift;";
    g->setUniform("shift", 0.5f);
    auto node = s.add(g);
    node->scale = {2, 2, 2}; // the shift is scaled with the model: 1 unit in the scene
    const FloatImage out = s.drawFloat(32);
    // Camera 3 units away, 60° field: 1 unit is 32 / (2 · 3 · tan 30°) ≈ 9.2 pixels to the right.
    EXPECT_EQ(out.pixel(16, 16)[3], 0.0f);
    EXPECT_EQ(out.pixel(25, 16)[3], 1.0f);
}

TEST(ShaderModifiers, WeightsReachTheFragmentHookOfEveryLightingModel) {
    // The head bend's smoothstep weight over y, handed from the geometry hook to the fragment hook and
    // read back from a float target: 0 at the band's lower edge, 0.5 at its middle, 1 at its top.
    const std::string geometry = "out float weight;\n#pragma body\n"
                                 "weight = smoothstep(neckY - band, neckY + band, _geometry.position.y);";
    const std::string fragment =
        "in float weight;\n#pragma body\n_output.color = vec4(weight, u_time, 0.0, 1.0);";
    for (auto model : {LightingModel::constant, LightingModel::physicallyBased, LightingModel::blinn,
                       LightingModel::lambert}) {
        SCOPED_TRACE(int(model));
        GlStage s;
        s.camera->camera->fieldOfView = 36.869898f; // y −1 … 1 fills the view
        auto g = strip(material(model, {1, 1, 1, 1}));
        g->shaderModifiers = {geometry, fragment};
        g->setUniform("neckY", 0.0f);
        g->setUniform("band", 0.5f);
        s.add(g);
        const FloatImage out = s.drawFloat(64, 1234.5);
        // Rows at y = −0.5, 0, 0.5 (the image's top row is y = 1).
        auto at = [&](float y) { return out.pixel(32, int((1.0f - y) * 32.0f))[0]; };
        EXPECT_NEAR(at(-0.5f), 0.0f, 0.02f);
        EXPECT_NEAR(at(0.0f), 0.5f, 0.03f);
        EXPECT_NEAR(at(0.5f), 1.0f, 0.02f);
        EXPECT_NEAR(at(-0.9f), 0.0f, 1e-4f);
        EXPECT_NEAR(at(0.9f), 1.0f, 1e-4f);
        // The frame time as the caller gave it, narrowed to float (a half float target keeps ~3 digits).
        EXPECT_NEAR(out.pixel(32, 32)[1], 1234.5f, 1.0f);
    }
}

TEST(ShaderModifiers, FragmentHookSeesSurfaceAndCanDiscard) {
    struct Case {
        float alpha;
        bool drawn;
    };
    for (const Case c : {Case{0.29f, false}, Case{0.31f, true}}) {
        SCOPED_TRACE(c.alpha);
        GlStage s;
        auto g = square(0.5f, material(LightingModel::constant, {1, 1, 1, c.alpha}));
        g->shaderModifiers.fragment = "if (_output.color.a < 0.3) discard;\n"
                                      "_output.color = vec4(_surface.normal.z, _surface.view.z, "
                                      "-_surface.position.z, 1.0);";
        s.add(g);
        const FloatImage out = s.drawFloat();
        const float* p = out.pixel(8, 8);
        if (!c.drawn) {
            EXPECT_EQ(p[3], 0.0f);
            continue;
        }
        EXPECT_NEAR(p[0], 1.0f, 1e-3f); // facing the eye
        EXPECT_NEAR(p[1], 1.0f, 0.01f); // looking straight back at the eye
        EXPECT_NEAR(p[2], 3.0f, 0.01f); // three units in front of it
    }
}

TEST(ShaderModifiers, SiblingGeometriesShareBuffersButNotModifiers) {
    GlStage s;
    auto g = square(0.5f, material(LightingModel::constant, {1, 0, 0, 1}));
    auto proxy = g->sibling();
    proxy->shaderModifiers.fragment = "_output.color = vec4(glow, 0.25, 0.0, 1.0);";
    proxy->setUniform("glow", 0.75f);
    proxy->materials[0]->blendMode = BlendMode::replace;
    s.add(g);
    auto p = s.add(proxy);
    p->categoryBitMask = 2;
    // Both drawn: three sources and one element, uploaded once for the two geometries, then reused.
    s.snapshot();
    auto renderer = OffscreenRenderer::sharedRenderer();
    EXPECT_EQ(renderer->lastFrameStats().drawCalls, 2);
    EXPECT_EQ(renderer->lastFrameStats().buffersUploaded, 4);
    s.snapshot();
    EXPECT_EQ(renderer->lastFrameStats().buffersUploaded, 0);
    const FloatImage sil = s.drawFloat(16, 0.0, 2);
    EXPECT_NEAR(sil.pixel(8, 8)[0], 0.75f, 1e-3f);
    EXPECT_NEAR(sil.pixel(8, 8)[1], 0.25f, 1e-3f);
    const FloatImage mesh = s.drawFloat(16, 0.0, 1);
    EXPECT_NEAR(mesh.pixel(8, 8)[0], 1.0f, 1e-3f);
    EXPECT_NEAR(mesh.pixel(8, 8)[1], 0.0f, 1e-3f);
}

TEST(ShaderModifiers, ABrokenModifierDrawsNothingAndIsNotRecompiledEveryFrame) {
    GlStage s;
    auto renderer = OffscreenRenderer::sharedRenderer();
    auto g = square(0.5f, material(LightingModel::constant, {1, 1, 1, 1}));
    g->shaderModifiers.fragment = "this is not GLSL";
    s.add(g);
    EXPECT_EQ(px(s.snapshot(), 8, 8)[3], 0);
    const int count = renderer->programCompileCount();
    s.snapshot();
    EXPECT_EQ(renderer->programCompileCount(), count);
}
