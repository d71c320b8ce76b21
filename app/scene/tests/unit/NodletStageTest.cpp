// The stage's logic on the CPU scene model: framing, model yaw, glow easing, attach scheduling and the
// settled report, with a manual main queue and no GL.
#include "scene/NodletStage.hpp"

#include "gfx/Primitives.hpp"
#include "scene/NodletRigShaders.hpp"
#include "support/MeshFixtures.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <variant>

using namespace nodlet;

namespace {

using MeshFixtures::box;

std::shared_ptr<NodletRig> modelRig(float halfWidth = 0.3f, float halfDepth = 0.25f) {
    auto root = box(2 * halfWidth, 1.0f, 2 * halfDepth);
    return std::make_shared<NodletRig>(*root);
}

// A box of zero depth plus a mask whose 128 entries are all 255. The stage treats this rig as
// flat: it gets tighter tilt and yaw limits and a different camera height.
std::shared_ptr<NodletRig> cardRig(float halfWidth = 0.39f) {
    auto root = box(2 * halfWidth, 1.0f, 0.0f);
    AlphaMask mask{128, 1, std::vector<std::uint8_t>(128, 255)};
    return std::make_shared<NodletRig>(*root, std::nullopt, mask);
}

// A missing uniform comes back as NaN, which fails EXPECT_NEAR and EXPECT_FLOAT_EQ against any
// number, so an absent name can't pass as a zero. A uniform that holds another type makes std::get
// throw.
float uniform(const Geometry& g, const char* name) {
    auto it = g.uniforms.find(name);
    return it == g.uniforms.end() ? NAN : std::get<float>(it->second);
}

// Counts the calls as well as keeping the last technique, so a test can tell a host that was left
// alone from one that was handed a null technique.
class FakeHost : public TechniqueHost {
  public:
    std::shared_ptr<const Technique> technique() const override { return current; }
    void setTechnique(std::shared_ptr<const Technique> t) override {
        current = std::move(t);
        ++sets;
    }
    std::shared_ptr<const Technique> current;
    int sets = 0;
};

// The queue is declared first because members are initialised in order and the stage is made with
// it. Posted work stays pending until a test drains the queue, which lets a test act between the
// post and the run. The aliases below give the same fixture different suite names.
struct StageFixture : ::testing::Test {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<NodletStage> stage = NodletStage::make(queue);
};

} // namespace

using Framing = StageFixture;

TEST_F(Framing, ModelFileRigPlacesCameraAndShadow) {
    stage->install(modelRig(0.3f, 0.25f), 0.78);
    const glm::vec3 camera = stage->cameraNode()->position;
    EXPECT_FLOAT_EQ(camera.x, 0.0f);
    EXPECT_FLOAT_EQ(camera.y, 0.66f);
    EXPECT_NEAR(camera.z, 3.9699f, 1e-4f);
    EXPECT_NEAR(stage->contactShadow()->position.y, -0.052356f, 1e-5f);
    EXPECT_NEAR(stage->contactShadow()->scale.x, 0.96f, 1e-6f);
    EXPECT_NEAR(stage->contactShadow()->scale.y, 0.1632f, 1e-6f);
    EXPECT_FLOAT_EQ(stage->contactShadow()->scale.z, 1.0f);

    // The camera looks at (0, 0.5, 0); the shadow plane faces it.
    const glm::vec3 forward = stage->cameraNode()->orientation() * glm::vec3(0, 0, -1);
    // Both vectors have length 1, so a dot product of 1 means that they point the same way.
    const glm::vec3 toTarget = glm::normalize(glm::vec3(0, 0.5f, 0) - camera);
    EXPECT_NEAR(glm::dot(forward, toTarget), 1.0f, 1e-6f);
    const glm::quat a = stage->cameraNode()->orientation(), b = stage->contactShadow()->orientation();
    // A quaternion and its negative describe the same rotation, so the sign of the dot product is
    // dropped.
    EXPECT_NEAR(std::fabs(glm::dot(a, b)), 1.0f, 1e-6f);
}

TEST_F(Framing, CardIsFramedLowerWithTheShadowAtItsFeet) {
    stage->install(cardRig(0.39f), 0.78);
    const glm::vec3 camera = stage->cameraNode()->position;
    EXPECT_FLOAT_EQ(camera.y, 0.55f);
    EXPECT_NEAR(camera.z, 3.9990f, 1e-4f);
    EXPECT_FLOAT_EQ(stage->contactShadow()->position.y, -0.008f);
}

TEST_F(Framing, InstallSetsCategoriesAndReplacesTheRig) {
    auto first = modelRig();
    stage->install(first, 0.78);
    auto second = modelRig(0.2f, 0.2f);
    stage->install(second, 0.78);
    // The second install has to detach the first rig, or both figures would hang in the scene.
    EXPECT_EQ(first->root()->parent(), nullptr);
    ASSERT_NE(second->root()->parent(), nullptr);
    second->root()->enumerateHierarchy([&](Node& n) {
        // The two categories are separate bits, so a mask of 2 selects the proxy and leaves out
        // the rest of the rig.
        EXPECT_EQ(n.categoryBitMask, &n == second->glowProxy().get() ? 2u : 1u);
        return true;
    });
    // The plain drawing leaves the proxy out; only the edge glow's silhouette pass draws it.
    EXPECT_EQ(stage->scene()->techniqueOnlyCategoryMask, 2u);
    // Three lights, camera, shadow and turntable under the root; the rig turns with the turntable.
    EXPECT_EQ(stage->scene()->rootNode->children().size(), 6u);
}

TEST_F(Framing, InstallSetsLimitsAndRestPose) {
    // Starts from a tilted pose, so the zero angle checked below has to come from install and not
    // from the initial state.
    stage->physics().setPose({0.5f, 0.5f, 0.5f}, 0.0f);
    stage->install(cardRig(), 0.78);
    auto t = stage->physics().tuning();
    // The card's limits are 20 degrees of tilt and 12 degrees of yaw, in radians.
    EXPECT_FLOAT_EQ(t.maxTilt, 0.3490658f);
    EXPECT_FLOAT_EQ(t.maxYaw, 0.20943952f);
    EXPECT_EQ(stage->physics().state().angle, glm::vec3(0.0f));
    // Goes back from card to model on the same stage, to show that the card's tighter limits do
    // not stick.
    stage->install(modelRig(), 0.78);
    t = stage->physics().tuning();
    EXPECT_FLOAT_EQ(t.maxTilt, 0.55f);
    EXPECT_FLOAT_EQ(t.maxYaw, 0.85f);
}

using ModelYaw = StageFixture;

// A model's yaw wraps by whole turns: 4.0 - 6.2831853 = -2.2831853. A flat figure's yaw is clamped
// to 10 degrees either way, 0.1745329 radians. NaN and infinity become 0 instead of reaching the
// scene.
TEST_F(ModelYaw, WrapsAndLimitsFlatFigures) {
    struct Case {
        bool flat;
        float in, out;
    };
    const Case cases[] = {
        {false, 4.0f, -2.2831853f}, {false, 0.5f, 0.5f},        {false, NAN, 0.0f}, {false, INFINITY, 0.0f},
        {true, 0.5f, 0.1745329f},   {true, -0.5f, -0.1745329f}, {true, 0.1f, 0.1f},
    };
    for (const Case& c : cases) {
        // A new stage for each case, so that no yaw is carried over from the case before.
        auto s = NodletStage::make(queue);
        s->install(c.flat ? cardRig() : modelRig(), 0.78);
        s->setModelYaw(c.in);
        EXPECT_NEAR(s->modelYaw(), c.out, 1e-6f) << "flat " << c.flat << " in " << c.in;
    }
}

// Install treats an excessive yaw differently from setModelYaw: 0.5 is beyond the flat limit of
// about 0.1745 and drops to 0 rather than to the limit, while 0.1 is within it and is kept.
TEST_F(ModelYaw, InstallingAFlatRigResetsOnlyALargeYaw) {
    stage->install(modelRig(), 0.78);
    stage->setModelYaw(0.5f);
    stage->install(cardRig(), 0.78);
    EXPECT_FLOAT_EQ(stage->modelYaw(), 0.0f);

    stage->install(modelRig(), 0.78);
    stage->setModelYaw(0.1f);
    stage->install(cardRig(), 0.78);
    EXPECT_FLOAT_EQ(stage->modelYaw(), 0.1f);
}

using GlowEasing = StageFixture;

// A frame closes the share rate * dt of the distance to the target. Rising for 1/60 s gives 3/60 =
// 0.05 of the way from 0 to 1; falling for 1/60 s takes off 2/60, so 1 becomes 0.9667. For the 2 s
// frame the share would be 6, and it is held at the target instead of overshooting.
TEST_F(GlowEasing, RisesAtThreeAndFallsAtTwoPerSecond) {
    auto rig = modelRig();
    stage->install(rig, 0.78);
    stage->setGlowTarget(1.0f);
    stage->updateAtTime(0.0); // first frame: 1/60 s
    EXPECT_NEAR(stage->glow(), 0.05f, 1e-6f);

    stage->updateAtTime(2.0); // a 2 s frame jumps to the target
    EXPECT_FLOAT_EQ(stage->glow(), 1.0f);

    stage->setGlowTarget(0.0f);
    stage->updateAtTime(2.0 + 1.0 / 60.0);
    EXPECT_NEAR(stage->glow(), 0.9667f, 1e-4f);
}

TEST_F(GlowEasing, SnapsNearTheTargetAndHidesTheProxyOnlyWhenOff) {
    auto rig = modelRig();
    stage->install(rig, 0.78);
    EXPECT_TRUE(rig->glowProxy()->hidden);

    stage->setGlowTarget(0.001f);
    stage->updateAtTime(0.0);
    EXPECT_FLOAT_EQ(stage->glow(), 0.001f); // within 0.002: snapped
    EXPECT_FALSE(rig->glowProxy()->hidden); // a positive target always shows it

    stage->setGlowTarget(0.0f);
    // The glow of 0.001 is within 0.002 of the new target 0 as well, so this short frame snaps it
    // to exactly 0, and the proxy can be hidden.
    stage->updateAtTime(0.01);
    EXPECT_FLOAT_EQ(stage->glow(), 0.0f);
    EXPECT_TRUE(rig->glowProxy()->hidden);

    // Falling from 1: still shown while above 0.002.
    stage->setGlowTarget(1.0f);
    stage->updateAtTime(5.0);
    stage->setGlowTarget(0.0f);
    // A 0.1 s frame takes off 2 * 0.1, a fifth of the glow, so what is left is well above 0.002.
    // Hiding the proxy as soon as the target is 0 would cut the fade short.
    stage->updateAtTime(5.1);
    EXPECT_GT(stage->glow(), 0.002f);
    EXPECT_FALSE(rig->glowProxy()->hidden);
}

// The cap applies to what the shaders get, not to the eased value: glow() still reports 1.9. The
// proxy receives 1.6 and the figure's own geometry 0.3 * 1.6 = 0.48, where an uncapped glow would
// give 0.57.
TEST_F(GlowEasing, RimAndEdgeAreCappedAtOnePointSix) {
    auto rig = modelRig();
    stage->install(rig, 0.78);
    stage->setGlowTarget(1.9f);
    stage->updateAtTime(0.0);
    stage->updateAtTime(3.0);
    EXPECT_FLOAT_EQ(stage->glow(), 1.9f);
    EXPECT_NEAR(uniform(*rig->geometry(), NodletRigShaders::glowUniform), 0.48f, 1e-6f);
    EXPECT_FLOAT_EQ(uniform(*rig->proxyGeometry(), NodletRigShaders::glowUniform), 1.6f);
}

// The easing must not depend on an installed rig: the first step is the same 0.05 as with one.
TEST_F(GlowEasing, WithoutARigStillSteps) {
    stage->setGlowTarget(1.0f);
    stage->updateAtTime(0.0);
    EXPECT_NEAR(stage->glow(), 0.05f, 1e-6f);
}

using GlowAttach = StageFixture;

TEST_F(GlowAttach, SamePositiveTargetTwicePostsOneAttachAndZeroNone) {
    stage->setGlowTarget(0.35f);
    stage->setGlowTarget(0.35f);
    EXPECT_EQ(queue->pending(), 1u);
    stage->setGlowTarget(0.0f);
    EXPECT_EQ(queue->pending(), 1u);
    stage->setGlowTarget(1.0f);
    EXPECT_EQ(queue->pending(), 2u);
}

TEST_F(GlowAttach, WithoutADeviceTheHostGetsNothing) {
    auto host = std::make_shared<FakeHost>();
    stage->setGlowHost(host);
    stage->setGlowTarget(1.0f);
    queue->drain();
    // The drain has run the posted attach; this direct call covers the other way in.
    stage->attachGlow();
    EXPECT_EQ(host->sets, 0);
    EXPECT_EQ(stage->glowTechnique(), nullptr);
}

TEST_F(GlowAttach, PostedAttachKeepsTheStageAlive) {
    auto host = std::make_shared<FakeHost>();
    std::weak_ptr<NodletStage> weak = stage;
    stage->setGlowHost(host);
    stage->setGlowTarget(1.0f);
    // Drops the fixture's own reference, so the queued attach is the stage's last owner. Running
    // it releases the stage, which the second check on the weak pointer shows.
    stage.reset();
    EXPECT_FALSE(weak.expired());
    queue->drain();
    EXPECT_TRUE(weak.expired());
}

using Settling = StageFixture;

TEST_F(Settling, ASettledStageReportsOnTheMainQueue) {
    stage->install(modelRig(), 0.78);
    int calls = 0;
    // The callback holds a reference to a local, so the queue has to be drained before the test
    // body ends.
    stage->onSettled = [&] { ++calls; };
    stage->updateAtTime(0.0);
    EXPECT_EQ(calls, 0); // never from the frame itself
    EXPECT_TRUE(stage->isAtRest());
    queue->drain();
    EXPECT_EQ(calls, 1);
}

TEST_F(Settling, ThinkingNeverSettles) {
    stage->install(modelRig(), 0.78);
    int calls = 0;
    stage->onSettled = [&] { ++calls; };
    stage->setThinking(true);
    // Ten seconds of frames at 60 per second, enough for a stage that could settle to do so many
    // times over.
    for (int i = 0; i < 600; ++i)
        stage->updateAtTime(i / 60.0);
    queue->drain();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(stage->isAtRest());
    // The sway moved the rest target.
    EXPECT_NE(stage->physics().currentRestTarget(), glm::vec3(0.0f));
}

// The report checks the stage again when it runs, not just when it is posted. A positive glow
// target or thinking set in between makes it stale, and it must then stay silent.
TEST_F(Settling, ReportIsDroppedWhenAGlowStartsBeforeItRuns) {
    stage->install(modelRig(), 0.78);
    int calls = 0;
    stage->onSettled = [&] { ++calls; };
    stage->updateAtTime(0.0);    // posts the report
    stage->setGlowTarget(0.35f); // the intake opens before the main thread gets to it
    queue->drain();
    EXPECT_EQ(calls, 0);

    stage->setGlowTarget(0.0f);
    // No frame ran while the target was 0.35, so the glow is still 0 and this frame finds the
    // stage at rest again.
    stage->updateAtTime(1.0);
    stage->setThinking(true); // a generation run starts
    queue->drain();
    EXPECT_EQ(calls, 0);
}

TEST_F(Settling, FirstFrameAfterASettleStepsOneSixtieth) {
    stage->install(modelRig(), 0.78);
    stage->updateAtTime(10.0); // settles: the next frame counts as 1/60 s
    stage->setGlowTarget(1.0f);
    // Ninety seconds have passed on the clock. Counted in full they would bring the glow to its
    // target in one frame; counted as 1/60 s they give 0.05.
    stage->updateAtTime(100.0);
    EXPECT_NEAR(stage->glow(), 0.05f, 1e-6f);
    stage->updateAtTime(100.0 + 1.0 / 60.0);
    // The step is a share of what remains: 0.95 is left, 0.05 of it is added, and the glow reaches
    // 0.0975.
    EXPECT_NEAR(stage->glow(), 0.05f + 0.95f * 0.05f, 1e-5f);
}

// The settled report must not keep the stage alive, unlike the posted attach: with the stage gone,
// draining the queue calls nothing.
TEST_F(Settling, AGoneStageReportsNothing) {
    stage->install(modelRig(), 0.78);
    int calls = 0;
    stage->onSettled = [&] { ++calls; };
    stage->updateAtTime(0.0);
    stage.reset();
    queue->drain();
    EXPECT_EQ(calls, 0);
}

using VisibleChange = StageFixture;

TEST_F(VisibleChange, APictureIsRedrawnOnlyForAQuarterPixelOfMotionOrAVisibleGlowStep) {
    const glm::vec2 viewport(281.0f, 360.0f);
    stage->install(modelRig(), 0.78);
    stage->updateAtTime(0.0);
    const NodletStage::Picture rest = stage->picture(viewport, 0.0);
    ASSERT_EQ(rest.points.size(), 9u);
    EXPECT_FALSE(NodletStage::differsVisibly(rest, rest));

    struct Case {
        const char* what;
        float pitch; // head pitch, radians
        float yaw;   // model yaw, radians
        float glow;  // eased glow strength
        double time; // seconds after the drawn frame
        bool differs;
    };
    const Case cases[] = {
        {"the clock alone, no glow", 0.0f, 0.0f, 0.0f, 5.0, false},
        {"a head nod of a thousandth of a radian", 0.001f, 0.0f, 0.0f, 0.0, false},
        {"a head nod of a hundredth of a radian", 0.01f, 0.0f, 0.0f, 0.0, true},
        {"a turn of the model", 0.0f, 0.01f, 0.0f, 0.0, true},
        {"the intake's glow a few milliseconds on", 0.0f, 0.0f, 0.35f, 0.01, false},
        {"the intake's glow 50 ms on", 0.0f, 0.0f, 0.35f, 0.05, true},
        {"a full glow 20 ms on", 0.0f, 0.0f, 1.0f, 0.02, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Poses the rig directly, without a physics step. Pose and yaw are set again for every
        // case, zeros included, which undoes the case before; the picture has to be taken after
        // both.
        stage->rig()->apply(NodletPhysics::Pose{{c.pitch, 0.0f, 0.0f}, 0.0f});
        stage->setModelYaw(c.yaw);
        NodletStage::Picture drawn = rest, now = stage->picture(viewport, c.time);
        // Both pictures get the same glow, so the result depends on motion and on the time between
        // them, not on a change of strength.
        drawn.glow = now.glow = c.glow;
        EXPECT_EQ(NodletStage::differsVisibly(drawn, now), c.differs);
    }

    // The rim the glow lays on the figure turns slower than the outline: 50 ms on, the intake's glow
    // needs only a new outline over the figure drawn before; 150 ms on, the figure too.
    NodletStage::Picture drawn = stage->picture(viewport, 0.0), later = stage->picture(viewport, 0.05);
    drawn.glow = later.glow = 0.35f;
    EXPECT_TRUE(NodletStage::differsVisibly(drawn, later));
    EXPECT_FALSE(NodletStage::figureDiffersVisibly(drawn, later));
    // The time is plain data in the picture, so the later moment can be set without taking a new
    // one.
    later.time = 0.15;
    EXPECT_TRUE(NodletStage::figureDiffersVisibly(drawn, later));
    // Its shape, though, is the same: the outline's silhouette may stay, unless it came or went.
    EXPECT_FALSE(NodletStage::shapeDiffersVisibly(drawn, later));
    later.outlined = !drawn.outlined;
    EXPECT_TRUE(NodletStage::shapeDiffersVisibly(drawn, later));
    stage->rig()->apply(NodletPhysics::Pose{{0.01f, 0.0f, 0.0f}, 0.0f});
    EXPECT_TRUE(NodletStage::shapeDiffersVisibly(drawn, stage->picture(viewport, 0.0)));

    // A glow that eases by a visible step is drawn, by an invisible one not.
    NodletStage::Picture dim = rest, bright = rest;
    dim.glow = 0.35f;
    // A step of 0.01 in strength counts as visible, the 0.005 tried next does not. Both pictures
    // share one time, so strength alone decides.
    bright.glow = 0.36f;
    EXPECT_TRUE(NodletStage::differsVisibly(dim, bright));
    bright.glow = 0.355f;
    EXPECT_FALSE(NodletStage::differsVisibly(dim, bright));
}

TEST_F(VisibleChange, OnlyTheHeadsRegionIsRedrawnWhileNothingElseMoved) {
    const glm::ivec2 viewport(281, 360);
    stage->install(modelRig(), 0.78);
    stage->updateAtTime(0.0);
    const NodletStage::Picture rest = stage->picture(glm::vec2(viewport), 0.0);
    stage->rig()->apply(NodletPhysics::Pose{{0.2f, 0.0f, 0.1f}, 0.0f});
    // The time differs from the resting picture's too, but without a glow the clock changes
    // nothing that is drawn.
    const NodletStage::Picture nod = stage->picture(glm::vec2(viewport), 0.1);

    const auto region = NodletStage::headRegion(rest, nod, viewport);
    // Stops the test here when there is no region, since the next line dereferences it.
    ASSERT_TRUE(region);
    const auto [x, y, w, h] = *region;
    // Within the view, holding both head boxes, and far from the whole view (the body stays).
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + w, viewport.x);
    EXPECT_LE(y + h, viewport.y);
    for (const NodletStage::Picture* p : {&rest, &nod}) {
        // head[0] is the corner with the smaller coordinates and head[1] the one with the larger.
        // The region has to hold the head's old place as well as the new one, or a piece of the
        // old head would stay on screen.
        EXPECT_LE(float(x), p->head[0].x);
        EXPECT_LE(float(y), p->head[0].y);
        EXPECT_GE(float(x + w), p->head[1].x);
        EXPECT_GE(float(y + h), p->head[1].y);
    }
    EXPECT_LT(w * h, viewport.x * viewport.y * 3 / 4);
    // The feet are below the region: the body is not drawn again.
    EXPECT_GT(float(y), std::min(nod.points[5].y, nod.points[6].y));

    // A turn of the model, a glow: the whole picture.
    stage->setModelYaw(0.05f);
    // An empty result means that no partial redraw will do: turning the model moves the body along
    // with the head.
    EXPECT_FALSE(NodletStage::headRegion(rest, stage->picture(glm::vec2(viewport), 0.2), viewport));
    stage->setModelYaw(0.0f);
    // A copy of the nod that gave a region above, with just the glow changed, so the glow alone is
    // what rules the region out.
    NodletStage::Picture glowing = nod;
    glowing.glow = 0.35f;
    EXPECT_FALSE(NodletStage::headRegion(rest, glowing, viewport));
}
