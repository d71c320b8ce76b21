// A large mesh's glow proxy is a simplified copy; the glow it draws must look like the one the full
// mesh would draw.
#include "gfx/OffscreenRenderer.hpp"
#include "gfx/Primitives.hpp"
#include "scene/NodletRig.hpp"
#include "scene/NodletStage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace nodlet;

namespace {

// A lumpy ball of 80,000 triangles: its outline has bumps for a simplifier to flatten.
std::shared_ptr<Node> lumpyModel() {
    auto g = Primitives::sphere(0.42f, 400);
    GeometrySource& vertices = g->sources[0];
    std::vector<float> p = vertices.packedFloats();
    for (std::size_t k = 0; k + 2 < p.size(); k += 3) {
        const float x = p[k], y = p[k + 1], z = p[k + 2];
        const float bump = 1.0f + 0.08f * std::sin(9.0f * std::atan2(z, x)) * std::cos(7.0f * y / 0.42f);
        p[k] = x * bump;
        p[k + 2] = z * bump;
    }
    vertices = GeometrySource::floats(Semantic::vertex, p, 3);
    g->materials = {std::make_shared<Material>()};
    auto root = Node::make();
    auto mesh = Node::make("mesh");
    mesh->geometry = g;
    root->addChild(mesh);
    return root;
}

long triangles(const Geometry& g) {
    long n = 0;
    for (const auto& e : g.elements)
        n += e.primitiveCount;
    return n;
}

} // namespace

TEST(GlowProxy, ASimplifiedProxyDrawsTheGlowOfTheFullMesh) {
    if (!OffscreenRenderer::available()) GTEST_SKIP() << "no OpenGL 3.3 context here";
    auto root = lumpyModel();
    auto rig = std::make_shared<NodletRig>(*root);
    ASSERT_EQ(rig->geometry()->sources[0].vectorCount, rig->proxyGeometry()->sources[0].vectorCount);
    EXPECT_LT(triangles(*rig->proxyGeometry()), triangles(*rig->geometry()) / 4);

    auto queue = std::make_shared<ManualMainQueue>();
    auto stage = NodletStage::make(queue);
    auto host = std::make_shared<OffscreenRenderer>();
    host->scene = stage->scene();
    host->pointOfView = stage->cameraNode();
    host->delegate = stage;
    stage->install(rig, 0.78);
    stage->setGlowDevice(OffscreenRenderer::sharedRenderer());
    stage->setGlowHost(host);
    stage->setGlowTarget(1.0f);
    stage->attachGlow();
    ASSERT_NE(host->technique(), nullptr);
    host->update(0.0);
    host->update(2.0); // the glow at full strength

    // The same frame, once with the simplified proxy and once with the full mesh as the proxy.
    const Image simplified = host->snapshot(2.5, 390, 500, 4);
    const auto kept = rig->proxyGeometry()->elements;
    rig->proxyGeometry()->elements = rig->geometry()->elements;
    const Image full = host->snapshot(2.5, 390, 500, 4);
    rig->proxyGeometry()->elements = kept;

    // The glow ring is where the pictures have colour outside the figure; it must be there in both.
    int ring = 0, differing = 0, farOff = 0;
    for (std::size_t i = 0; i < full.byteCount(); i += 4) {
        const std::uint8_t* a = full.data() + i;
        const std::uint8_t* b = simplified.data() + i;
        if (a[3] > 0 && a[3] < 250) ++ring;
        int d = 0;
        for (int c = 0; c < 4; ++c)
            d = std::max(d, std::abs(int(a[c]) - int(b[c])));
        if (d > 8) ++differing;
        if (d > 64) ++farOff;
    }
    EXPECT_GT(ring, 5000) << "the glow shows";
    EXPECT_LT(differing, ring / 200) << "pixels differing by more than 8 of 255";
    // A silhouette edge that moves by a pixel flips the crisp line there: a few such pixels only.
    EXPECT_LT(farOff, ring / 1000) << "pixels differing by more than 64 of 255";
}
