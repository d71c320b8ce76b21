/*
 * Exercises the rig built from a model tree: neck detection, bounds and unit-height scaling, the
 * head matrix, refused models, the glow proxy, shader uniforms and detail levels, plus the hit
 * test of the alpha mask. Small builders make point sets (a box, a stack of rings), and modelOf
 * wraps them in a scene node with one mesh child, which the rig takes by reference. Results are
 * read back from the rig's nodes and from the uniforms of its two geometries. Figures are chosen
 * so that the expected numbers can be worked out by hand, often exactly enough for EXPECT_EQ.
 */
#include "scene/NodletRig.hpp"
#include "gfx/Primitives.hpp"
#include "scene/NodletRigShaders.hpp"
#include "scene/SampleNodlethead.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

using namespace nodlet;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A tree with one node holding `positions` as a triangle strip of triangles (i, i+1, i+2).
std::shared_ptr<Node> modelOf(const std::vector<glm::vec3>& positions) {
    std::vector<float> flat;
    for (const auto& p : positions)
        flat.insert(flat.end(), {p.x, p.y, p.z});
    std::vector<std::uint32_t> indices;
    // Adding 2 on the left, not subtracting it from the size, keeps the unsigned arithmetic from
    // wrapping when there are fewer than three points; the element then simply gets no indices.
    // Three points give one triangle, the eight of a box give six.
    for (std::uint32_t i = 0; i + 2 < positions.size(); ++i)
        indices.insert(indices.end(), {i, i + 1, i + 2});
    auto g = std::make_shared<Geometry>();
    g->sources.push_back(GeometrySource::floats(Semantic::vertex, flat, 3));
    g->elements.push_back(GeometryElement::triangles(indices));
    // Apart from the name, the material keeps its defaults. The glow proxy test counts on them
    // being blinn lighting and alpha blending.
    auto material = std::make_shared<Material>();
    material->name = "skin";
    g->materials.push_back(material);
    auto root = Node::make("scene");
    auto mesh = Node::make("mesh");
    mesh->geometry = g;
    root->addChild(mesh);
    return root;
}

// The eight corners of a box.
std::vector<glm::vec3> box(glm::vec3 lo, glm::vec3 hi) {
    std::vector<glm::vec3> out;
    // The bits of i pick the corner: bit 0 for x, bit 1 for y, bit 2 for z. So i = 5 gives (hi.x,
    // lo.y, hi.z). Where lo and hi agree on an axis, there are still eight points, some of them
    // equal.
    for (int i = 0; i < 8; ++i)
        out.push_back({i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z});
    return out;
}

// Four points of a ring per slice of a unit-tall figure, at the slice's middle height; radius(i) of
// slice i, centred on centre(i).
std::vector<glm::vec3> lathe(
    const std::function<float(int)>& radius,
    const std::function<glm::vec2(int)>& centre = [](int) { return glm::vec2(0.0f); }) {
    std::vector<glm::vec3> out;
    for (int i = 0; i < 72; ++i) {
        // The half step puts the points in the middle of the slice, so rounding can't tip them
        // into a neighbour: slice 43 lies at 43.5 / 72, about 0.604. The ring spans 2r in x and 2r
        // in z, and the middle of that span is the slice's centre.
        const float y = (float(i) + 0.5f) / 72.0f, r = radius(i);
        const glm::vec2 c = centre(i);
        out.push_back({c.x - r, y, c.y});
        out.push_back({c.x + r, y, c.y});
        out.push_back({c.x, y, c.y - r});
        out.push_back({c.x, y, c.y + r});
    }
    return out;
}

// A uniform that is absent or holds another type comes back as NaN, which equals nothing, itself
// included, so an EXPECT_EQ on the result fails instead of passing by chance.
float uniformFloat(const Geometry& g, const char* name) {
    auto it = g.uniforms.find(name);
    if (it == g.uniforms.end() || !std::holds_alternative<float>(it->second)) return kNaN;
    return std::get<float>(it->second);
}

// Unlike uniformFloat, this throws if the matrix is missing or of another type, and the test then
// fails with the exception.
glm::mat4 headMatrix(const Geometry& g) {
    return std::get<glm::mat4>(g.uniforms.at(NodletRigShaders::headMatrixUniform));
}

} // namespace

TEST(NodletRig, DetectNeck) {
    struct Case {
        std::string name;
        std::vector<glm::vec3> positions;
        float fraction;
        glm::vec2 centre;
    };
    // With the box one unit tall from y = 0, a height times 72 is directly the slice number used
    // by lathe.
    const glm::vec3 lo(-1.0f, 0.0f, -1.0f), hi(1.0f, 1.0f, 1.0f);
    const glm::vec2 boxCentre(0.0f);
    // Narrowest at slice 43 with a head twice as wide on top, the neck a little off the axis.
    auto vase = lathe([](int i) { return i >= 60 ? 0.6f : 0.2f + 0.01f * float(std::abs(i - 43)); },
                      [](int i) { return i == 43 ? glm::vec2(0.05f, -0.02f) : glm::vec2(0.0f); });
    const auto cylinder = lathe([](int) { return 0.5f; });
    // Clamped into the top slice, the far points would make a head of the cylinder's top.
    auto cylinderWithJunk = cylinder;
    for (float y : {kNaN, kInf, -kInf})
        cylinderWithJunk.push_back({100.0f, y, 100.0f});
    // Plateaus: slices 25..59 of width 4b, 60..71 of width 4W; best is slice 25.
    auto plateau = [](float ratio) {
        // Slices 25 to 59 tie for narrowest, so the expected 25.5 / 72 also pins down that the
        // lowest of equal slices wins. The ratios 1.249 and 1.251 stay clear of the 1.25 limit
        // itself, where float rounding would decide the outcome.
        return lathe([ratio](int i) { return i >= 60 ? 0.3f * ratio : 0.3f; });
    };

    const std::vector<Case> cases = {
        {"a cylinder has no neck", cylinder, 0.56f, boxCentre},
        {"a vase bends at its narrowest slice", vase, 43.5f / 72.0f, {0.05f, -0.02f}},
        {"vertices with no finite height are skipped", cylinderWithJunk, 0.56f, boxCentre},
        {"a narrowing below slice 25 is not a neck", lathe([](int i) { return i == 20 ? 0.1f : 0.5f; }),
         0.56f, boxCentre},
        {"a narrowing above slice 59 is not a neck", lathe([](int i) { return i == 65 ? 0.1f : 0.5f; }),
         0.56f, boxCentre},
        {"a head less than 1.25 times as wide is not enough", plateau(1.249f), 0.56f, boxCentre},
        {"a head more than 1.25 times as wide is", plateau(1.251f), 25.5f / 72.0f, {0.0f, 0.0f}},
        {"no vertices", {}, 0.56f, boxCentre},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto neck = NodletRig::detectNeck(c.positions, lo, hi);
        // The fraction is compared exactly, so the table has to spell it as the middle of a slice,
        // (slice + 0.5) / 72, or as the fallback 0.56. The centre comes from sums such as 0.05 -
        // 0.2 and 0.05 + 0.2, which round, hence the tolerance.
        EXPECT_EQ(neck.fraction, c.fraction);
        EXPECT_NEAR(neck.centerXZ.x, c.centre.x, 1e-6f);
        EXPECT_NEAR(neck.centerXZ.y, c.centre.y, 1e-6f);
    }

    // The fallback centre is the centre of the given box, and far-off heights land in the end slices.
    const auto off = NodletRig::detectNeck({{0.0f, 1e30f, 0.0f}, {0.0f, -1e30f, 0.0f}}, {2.0f, 0.0f, -4.0f},
                                           {4.0f, 1.0f, 0.0f});
    // Converting a float as large as 1e30 to an int is undefined in C++, so heights must be
    // limited before any such cast. Two points make no neck, and the centre falls back to ((2 + 4)
    // / 2, (-4 + 0) / 2) = (3, -2).
    EXPECT_EQ(off.fraction, 0.56f);
    EXPECT_EQ(off.centerXZ, glm::vec2(3.0f, -2.0f));
}

TEST(NodletRig, NormalisesToUnitHeightWithFeetAtZero) {
    // 2 units tall standing on y = 1, x from -3 to 1, z from 0 to 2.
    auto model = modelOf(box({-3.0f, 1.0f, 0.0f}, {1.0f, 3.0f, 2.0f}));
    NodletRig rig(*model);
    EXPECT_EQ(rig.root()->name, "nodlet");
    // The scale is 1 / height = 1 / 2 and sits on the root, while the mesh's offset is in unscaled
    // model units: minus the middle of x (-1), minus the lowest y (1), minus the middle of z (1).
    // The half width is then 4 * 0.5 / 2 = 1.
    EXPECT_EQ(rig.root()->scale, glm::vec3(0.5f));
    EXPECT_EQ(rig.meshNode()->position, glm::vec3(1.0f, -1.0f, -1.0f));
    EXPECT_EQ(rig.glowProxy()->position, rig.meshNode()->position);
    EXPECT_EQ(rig.normalizedHalfWidth(), 1.0f);
    EXPECT_EQ(rig.normalizedHalfDepth(), 0.5f);
    EXPECT_EQ(rig.minBounds(), glm::vec3(-3.0f, 1.0f, 0.0f));
    EXPECT_EQ(rig.maxBounds(), glm::vec3(1.0f, 3.0f, 2.0f));
    ASSERT_EQ(rig.root()->children().size(), 2u);
    EXPECT_EQ(rig.root()->children()[0], rig.meshNode());
    EXPECT_EQ(rig.root()->children()[1], rig.glowProxy());
    EXPECT_FALSE(rig.alphaMask());

    // The feet of the normalised figure are at 0 and its top at 1.
    const glm::vec4 top = rig.meshNode()->worldTransform() * glm::vec4(1.0f, 3.0f, 2.0f, 1.0f);
    const glm::vec4 foot = rig.meshNode()->worldTransform() * glm::vec4(-3.0f, 1.0f, 0.0f, 1.0f);
    // The offset applies before the scale: (1, 3, 2) moves to (2, 2, 1) and shrinks to (1, 1,
    // 0.5). The opposite corner ends at (-1, 0, -0.5), so the two x values cancel.
    EXPECT_EQ(top.y, 1.0f);
    EXPECT_EQ(foot.y, 0.0f);
    EXPECT_EQ(top.x + foot.x, 0.0f);
}

TEST(NodletRig, NonFinitePositionsLeaveTheBoundsAlone) {
    auto points = box({0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 1.0f});
    points.push_back({kNaN, kNaN, kNaN});
    // An infinite coordinate would make the figure infinitely large, and its framing all NaN.
    points.push_back({kInf, 0.5f, 0.5f});
    points.push_back({0.5f, -kInf, 0.5f});
    // The tree is a temporary that dies at the end of this statement, so the rig must not hold a
    // reference to the root it was built from.
    NodletRig rig(*modelOf(points));
    EXPECT_EQ(rig.minBounds(), glm::vec3(0.0f));
    EXPECT_EQ(rig.maxBounds(), glm::vec3(1.0f, 2.0f, 1.0f));
}

TEST(NodletRig, NeckFractionIsClampedAndAutoNeckKept) {
    // An override decides the neck but leaves the automatic neck alone; a photo value replaces the
    // detected one in both. The limits 0.2 to 0.9 apply to the neck in use and not to the
    // automatic one: a photo value of 0.97 gives a neck of 0.9 and an automatic neck of 0.97.
    struct Case {
        std::optional<float> override, photo;
        float neck, autoNeck;
    };
    const auto points = box({0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 1.0f}); // no neck: 0.56 detected
    for (const Case& c :
         {Case{0.1f, std::nullopt, 0.2f, 0.56f}, Case{0.95f, std::nullopt, 0.9f, 0.56f},
          Case{0.1f, 0.7f, 0.2f, 0.7f}, Case{0.95f, 0.7f, 0.9f, 0.7f}, Case{std::nullopt, 0.7f, 0.7f, 0.7f},
          Case{std::nullopt, std::nullopt, 0.56f, 0.56f}, Case{std::nullopt, 0.97f, 0.9f, 0.97f}}) {
        SCOPED_TRACE(testing::Message() << c.override.value_or(-1) << " " << c.photo.value_or(-1));
        NodletRig rig(*modelOf(points), c.override, std::nullopt, c.photo);
        EXPECT_EQ(rig.neckFraction(), c.neck);
        EXPECT_EQ(rig.autoNeckFraction(), c.autoNeck);
        EXPECT_EQ(rig.neckY(), c.neck * 2.0f);
        EXPECT_EQ(rig.band(), 0.035f * 2.0f);
        // The pivot sits one band below the neck, on the middle of the box. For a neck of 0.56 and
        // a height of 2 that is 1.12 - 0.07 = 1.05. The expected values repeat the arithmetic in
        // floats because they are compared exactly.
        EXPECT_EQ(rig.pivot(), glm::vec3(0.5f, c.neck * 2.0f - 0.035f * 2.0f, 0.5f));
    }

    // The photo value 0.4 differs from the 0.56 that detection gives for this box, so the return
    // to the automatic neck shows which of the two was kept. NaN needs its own branch, since it
    // compares false with both limits and would slip through a plain clamp; infinity is simply
    // clamped.
    NodletRig rig(*modelOf(points), std::nullopt, std::nullopt, 0.4f);
    rig.setNeck(0.3f);
    EXPECT_EQ(rig.neckFraction(), 0.3f);
    rig.setNeck(kNaN); // stands for the automatic neck
    EXPECT_EQ(rig.neckFraction(), 0.4f);
    rig.setNeck(kInf);
    EXPECT_EQ(rig.neckFraction(), 0.9f);
}

TEST(NodletRig, ApplyTurnsThePoseIntoTheHeadMatrix) {
    auto model = modelOf(box({0.0f, 0.0f, 0.0f}, {1.0f, 3.0f, 1.0f})); // H = 3
    NodletRig rig(*model);
    for (const Geometry* g : {rig.geometry().get(), rig.proxyGeometry().get()})
        EXPECT_EQ(headMatrix(*g), glm::mat4(1.0f)) << "unposed";

    // The second member of the pose is a lift in figure heights: 0.02 of a height of 3 is 0.06 in
    // model units.
    rig.apply({{0.0f, 0.0f, 0.0f}, 0.02f});
    for (const Geometry* g : {rig.geometry().get(), rig.proxyGeometry().get()}) {
        const glm::mat4 m = headMatrix(*g);
        // glm indexes by column first, so m[3] is the translation. Without a turn, the other three
        // columns must be exactly the identity; the translation gets a tolerance because it is the
        // result of rounded float arithmetic.
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 4; ++r)
                EXPECT_EQ(m[c][r], c == r ? 1.0f : 0.0f) << c << r;
        EXPECT_NEAR(m[3][0], 0.0f, 1e-7f);
        EXPECT_NEAR(m[3][1], 0.06f, 1e-6f);
        EXPECT_NEAR(m[3][2], 0.0f, 1e-7f);
        EXPECT_EQ(m[3][3], 1.0f);
    }

    // The head turns about the pivot, yaw outermost: the pivot stays put, a point above it swings.
    rig.apply({{0.3f, 0.5f, -0.2f}, 0.0f});
    const glm::mat4 m = headMatrix(*rig.geometry());
    const glm::vec4 pivot(rig.pivot(), 1.0f);
    const glm::vec4 moved = m * pivot;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(moved[i], pivot[i], 1e-6f);
    // The pose holds the angles about x, y and z in that order. Read from the right, a point is
    // first turned about z, then x, then y. Rotations don't commute, so with three nonzero angles
    // another order would miss the expected point.
    const glm::quat q = glm::angleAxis(0.5f, glm::vec3(0, 1, 0)) * glm::angleAxis(0.3f, glm::vec3(1, 0, 0)) *
                        glm::angleAxis(-0.2f, glm::vec3(0, 0, 1));
    const glm::vec3 offset(0.1f, 0.4f, -0.2f);
    const glm::vec4 swung = m * glm::vec4(rig.pivot() + offset, 1.0f);
    const glm::vec3 expected = rig.pivot() + q * offset;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(swung[i], expected[i], 1e-6f);
}

TEST(NodletRig, ErrorsNameTheFault) {
    auto empty = Node::make("scene");
    // FAIL returns from the test without throwing under the default settings, so the handler below
    // sees just what the constructor throws.
    try {
        NodletRig rig(*empty);
        FAIL() << "an empty tree made a rig";
    } catch (const RigError& e) {
        EXPECT_EQ(e.kind(), RigError::Kind::noGeometry);
        EXPECT_STREQ(e.what(), "The model doesn't contain any mesh geometry.");
    }

    auto hidden = modelOf(box({0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}));
    // The geometry is still in the tree, but hidden meshes don't count, so the rig has nothing to
    // build from.
    hidden->children()[0]->hidden = true;
    // The braces matter: with parentheses, the statement would declare a pointer named hidden
    // instead of building a rig, and nothing would be thrown.
    EXPECT_THROW(NodletRig{*hidden}, RigError);

    // Three points do form a triangle, so this gets past the check for geometry and fails on the
    // number of vertices. The upright quad below, with four, is accepted although it has no depth:
    // flatness is about height.
    auto three = modelOf({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}});
    try {
        NodletRig rig(*three);
        FAIL() << "three vertices made a rig";
    } catch (const RigError& e) {
        EXPECT_EQ(e.kind(), RigError::Kind::unreadableVertices);
        EXPECT_STREQ(e.what(), "Couldn't read the model's vertex positions.");
    }

    auto four = modelOf({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 0.0f}});
    EXPECT_NO_THROW(NodletRig{*four});

    // Models the stage could only show as an empty picture: the camera framing their width would stand
    // past its far plane, or there is nothing finite to frame.
    const struct {
        const char* name;
        std::vector<glm::vec3> points;
        RigError::Kind kind;
    } unframeable[] = {
        {"a quad lying flat", box({-1.0f, 0.0f, -1.0f}, {1.0f, 0.0f, 1.0f}), RigError::Kind::flat},
        {"a slab eleven times as deep as tall", box({0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 11.0f}),
         RigError::Kind::flat},
        {"every vertex in one point", std::vector<glm::vec3>(8, glm::vec3(0.5f)), RigError::Kind::point},
        // No triangle keeps a drawable corner.
        {"only infinite vertices", std::vector<glm::vec3>(8, glm::vec3(kInf, 0.0f, 0.0f)),
         RigError::Kind::noGeometry},
    };
    for (const auto& c : unframeable) {
        SCOPED_TRACE(c.name);
        try {
            NodletRig rig(*modelOf(c.points));
            // Unlike FAIL, this doesn't leave the test, so the remaining cases still run.
            ADD_FAILURE() << "made a rig";
        } catch (const RigError& e) {
            EXPECT_EQ(e.kind(), c.kind);
        }
    }
    // The loop has already checked that this first case throws and with which kind; this second
    // run compares the message.
    try {
        NodletRig rig(*modelOf(unframeable[0].points));
    } catch (const RigError& e) {
        EXPECT_STREQ(e.what(),
                     "The model lies flat: it is far wider than it is tall, so it can't stand as a figure.");
    }
    // Ten times as wide as tall still frames.
    EXPECT_NO_THROW(NodletRig{*modelOf(box({0.0f, 0.0f, 0.0f}, {10.0f, 1.0f, 1.0f}))});
}

TEST(NodletRig, GlowProxyDrawsTheSameMeshWithItsOwnMaterials) {
    auto model = modelOf(box({0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 1.0f}));
    NodletRig rig(*model);
    const Geometry& mesh = *rig.geometry();
    const Geometry& proxy = *rig.proxyGeometry();
    EXPECT_EQ(rig.meshNode()->geometry, rig.geometry());
    EXPECT_EQ(rig.glowProxy()->geometry, rig.proxyGeometry());
    EXPECT_TRUE(rig.glowProxy()->hidden);
    EXPECT_FALSE(rig.meshNode()->hidden);

    ASSERT_EQ(proxy.sources.size(), mesh.sources.size());
    for (std::size_t i = 0; i < mesh.sources.size(); ++i)
        EXPECT_EQ(proxy.sources[i].data, mesh.sources[i].data);
    ASSERT_EQ(proxy.elements.size(), mesh.elements.size());
    for (std::size_t i = 0; i < mesh.elements.size(); ++i)
        EXPECT_EQ(proxy.elements[i].data, mesh.elements[i].data);

    ASSERT_EQ(proxy.materials.size(), mesh.materials.size());
    for (std::size_t i = 0; i < mesh.materials.size(); ++i) {
        // Materials must be separate objects at the same index: the proxy's are switched to
        // constant lighting and replace blending, and on shared objects that would change the
        // figure as well.
        EXPECT_NE(proxy.materials[i], mesh.materials[i]);
        EXPECT_EQ(proxy.materials[i]->name, mesh.materials[i]->name);
        EXPECT_EQ(proxy.materials[i]->lightingModel, LightingModel::constant);
        EXPECT_EQ(proxy.materials[i]->blendMode, BlendMode::replace);
        // The mesh keeps the model's own materials untouched.
        EXPECT_EQ(mesh.materials[i]->lightingModel, LightingModel::blinn);
        EXPECT_EQ(mesh.materials[i]->blendMode, BlendMode::alpha);
    }

    // Both geometries carry the same vertex modifier, so the glow turns with the head; they differ
    // in the fragment stage.
    EXPECT_EQ(mesh.shaderModifiers.geometry, NodletRigShaders::headModifier());
    EXPECT_EQ(mesh.shaderModifiers.fragment, NodletRigShaders::rimModifier());
    EXPECT_EQ(proxy.shaderModifiers.geometry, NodletRigShaders::headModifier());
    EXPECT_EQ(proxy.shaderModifiers.fragment, NodletRigShaders::proxyModifier());
}

TEST(NodletRig, UniformsReachBothGeometries) {
    auto model = modelOf(box({0.0f, 1.0f, 0.0f}, {1.0f, 3.0f, 1.0f}));
    // The box starts at y = 1, so the neck height has to include the lowest y: 1 + 0.5 * 2 = 2.
    // Without it the result would be 1.
    NodletRig rig(*model, 0.5f);
    const Geometry& mesh = *rig.geometry();
    const Geometry& proxy = *rig.proxyGeometry();
    for (const Geometry* g : {&mesh, &proxy}) {
        EXPECT_EQ(g->uniforms.size(), 4u);
        EXPECT_EQ(uniformFloat(*g, NodletRigShaders::neckYUniform), 2.0f);
        EXPECT_EQ(uniformFloat(*g, NodletRigShaders::neckBandUniform), 0.035f * 2.0f);
        EXPECT_EQ(uniformFloat(*g, NodletRigShaders::glowUniform), 0.0f);
        EXPECT_TRUE(std::holds_alternative<glm::mat4>(g->uniforms.at(NodletRigShaders::headMatrixUniform)));
    }

    // The first value goes to the mesh and the second to the proxy; they differ here so that a
    // swap would show.
    rig.setGlow(0.3f, 0.7f);
    EXPECT_EQ(uniformFloat(mesh, NodletRigShaders::glowUniform), 0.3f);
    EXPECT_EQ(uniformFloat(proxy, NodletRigShaders::glowUniform), 0.7f);

    rig.setNeck(0.25f);
    for (const Geometry* g : {&mesh, &proxy})
        EXPECT_EQ(uniformFloat(*g, NodletRigShaders::neckYUniform), 1.5f);
    // The head matrix follows the new pivot only at the next apply.
    EXPECT_EQ(headMatrix(mesh), glm::mat4(1.0f));
    // The new pivot is at 1.5 - 0.07 = 1.43, the old one at 1.93. A matrix still built around the
    // old one would shift the new pivot by about 0.5 * sin(0.2), or 0.1, in z, far beyond the
    // tolerance.
    rig.apply({{0.2f, 0.0f, 0.0f}, 0.0f});
    const glm::vec4 pivot(rig.pivot(), 1.0f);
    EXPECT_EQ(rig.pivot().y, 1.5f - 0.035f * 2.0f);
    for (const Geometry* g : {&mesh, &proxy}) {
        const glm::vec4 moved = headMatrix(*g) * pivot;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(moved[i], pivot[i], 1e-6f);
    }
}

TEST(AlphaMask, IsOpaque) {
    AlphaMask mask;
    mask.width = 4;
    mask.height = 3;
    // Bytes run row by row, so index 5 is row 1 * 4 + column 1. The neighbours 96 and 97 mark the
    // limit: a cell counts as opaque from 97 up.
    mask.alpha.assign(12, 0);
    mask.alpha[0] = 97;   // first byte
    mask.alpha[11] = 200; // last byte
    mask.alpha[5] = 96;   // column 1, row 1
    mask.alpha[6] = 97;   // column 2, row 1

    struct Case {
        glm::dvec2 p;
        bool opaque;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    // The cell is the coordinate times the size, rounded down and kept within the mask. (0.49,
    // 0.4) gives column 1 (1.96), row 1 (1.2), alpha 96, so false; x = 0.5 moves to column 2 and
    // is opaque. 1.0 would be column 4 and falls back to 3. Finite points outside take the nearest
    // edge cell, while NaN and infinity are never opaque.
    for (const Case& c :
         {Case{{0.0, 0.0}, true}, Case{{1.0, 1.0}, true}, Case{{0.3, 0.4}, false}, Case{{0.5, 0.4}, true},
          Case{{0.49, 0.4}, false}, Case{{0.999, 0.999}, true}, Case{{-3.0, -0.1}, true},
          Case{{7.0, 1e300}, true}, Case{{0.5, 0.2}, false}, Case{{nan, 0.0}, false}, Case{{0.0, nan}, false},
          Case{{inf, 1.0}, false}, Case{{0.0, -inf}, false}}) {
        EXPECT_EQ(mask.isOpaque(c.p), c.opaque) << c.p.x << ", " << c.p.y;
    }

    // The point (0.5, 0.5) maps to row 1, column 64, byte 192 of an empty array, so the size of
    // the data must be checked before reading.
    AlphaMask broken; // no bytes for its stated size
    broken.width = 128;
    broken.height = 2;
    EXPECT_FALSE(broken.isOpaque({0.5, 0.5}));
    EXPECT_FALSE(AlphaMask{}.isOpaque({0.0, 0.0}));
}

TEST(NodletRig, DetailLevelsOfTheSampleFigureGetCoarserWithinTheirErrorsAndKeepTheFullMesh) {
    auto model = SampleNodlethead::make();
    NodletRig rig(*model);
    const auto triangles = [](const std::vector<GeometryElement>& elements) {
        long n = 0;
        for (const auto& e : elements)
            n += e.primitiveCount;
        return n;
    };
    const long full = triangles(rig.geometry()->elements);
    const auto fullData = rig.geometry()->elements.front().data;
    EXPECT_TRUE(rig.geometry()->detailLevels.empty()) << "a snapshot's rig pays for no simplification";
    // The constructor doesn't make the levels; whoever wants them has to ask with this call.
    rig.buildDetailLevels();

    const auto& levels = rig.geometry()->detailLevels;
    ASSERT_GE(levels.size(), 2u);
    const float height = rig.maxBounds().y - rig.minBounds().y;
    // Starting from the full count and a zero error makes the first level prove itself too: it
    // must have fewer triangles than the full mesh and a positive error. Errors are lengths in
    // model units, which is why the limit is a share of the height.
    long previous = full;
    float previousError = 0.0f;
    for (const DetailLevel& level : levels) {
        ASSERT_EQ(level.elements.size(), rig.geometry()->elements.size()) << "one element per material";
        EXPECT_LT(triangles(level.elements), previous);
        EXPECT_GT(level.error, previousError);
        EXPECT_LT(level.error, 0.01f * height);
        previous = triangles(level.elements);
        previousError = level.error;
    }
    EXPECT_LT(triangles(levels.front().elements), full / 2)
        << "the sample's spheres are far finer than needed";
    // The hit test and the neck read the full mesh; the proxy gets only levels coarser than its own.
    EXPECT_EQ(triangles(rig.geometry()->elements), full);
    EXPECT_EQ(rig.geometry()->elements.front().data, fullData);
    // The proxy may end up with no levels at all, and the loop then checks nothing.
    for (const DetailLevel& level : rig.proxyGeometry()->detailLevels)
        EXPECT_LT(triangles(level.elements), triangles(rig.proxyGeometry()->elements));
}

TEST(NodletRig, DetailLevelsJoinASeamUnlessATextureReadsAcrossIt) {
    // A sphere repeats its vertices along one meridian and at the poles, with other texture coordinates.
    const auto sphere = [](bool textured) {
        auto g = Primitives::sphere(1.0f, 128); // over 10,000 triangles
        auto m = std::make_shared<Material>();
        // Four pixels of four bytes make the 16. The content is uniform, so it is the presence of
        // a texture, not its picture, that must keep the seam apart.
        if (textured)
            m->diffuse.texture = std::make_shared<Texture>(Image(2, 2, std::vector<std::uint8_t>(16, 255)));
        g->materials = {m};
        return g;
    };
    const auto coarsest = [](const Geometry& g) {
        const auto levels = NodletRig::detailLevels(g);
        // If no level was made, the sphere's own elements stand in, so front() below stays valid.
        // The result is a copy, as levels ends with the lambda.
        return levels.empty() ? g.elements : levels.back().elements;
    };
    const auto plain = sphere(false), textured = sphere(true);
    const std::vector<GeometryElement> plainLevel = coarsest(*plain), texturedLevel = coarsest(*textured);
    const long plainTriangles = plainLevel.front().primitiveCount;
    // Joined, the seam is no border for the simplifier, which then takes the sphere far coarser.
    EXPECT_LT(plainTriangles, texturedLevel.front().primitiveCount * 3 / 4);

    // Where the texture reads them, no triangle takes its corners from both sides of the seam.
    const std::vector<float> uv = textured->source(Semantic::texcoord)->packedFloats();
    const std::vector<std::uint32_t> indices = texturedLevel.front().indices32();
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        float lo = 1.0f, hi = 0.0f;
        for (std::size_t c = 0; c < 3; ++c) {
            lo = std::min(lo, uv[indices[t + c] * 2]);
            hi = std::max(hi, uv[indices[t + c] * 2]);
        }
        // The seam's two sides have u near 0 and near 1. A triangle with corners at 0.02 and 0.98
        // would spread over 0.96, while one that stays on its side spans far less than half the
        // texture.
        ASSERT_LT(hi - lo, 0.5f) << "triangle " << t / 3 << " spans the seam";
    }
}
