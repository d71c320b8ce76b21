// The figure view's pointer logic on a real stage and rig, with y-up points and a recording host: what a
// press, drag and release do to the head and the window, the random kicks, resizing, drops, the hit
// test (also through a card's mask) and rendering on demand.
#include "shell/NodletView.hpp"

#include "shell/ClickCounter.hpp"

#include "gfx/Primitives.hpp"
#include "platform/Image.hpp"
#include "scene/CardModel.hpp"
#include "scene/Cutout.hpp"
#include "support/MeshFixtures.hpp"
#include "support/PixelFixtures.hpp"
#include "support/QtApp.hpp"

#include <glm/vec4.hpp>
#include <gtest/gtest.h>

using namespace nodlet;

namespace {

using MeshFixtures::box;

// 280.8 / 360 is 0.78, the same ratio the fixture passes to install(), so change them together.
constexpr double viewWidth = 280.8, viewHeight = 360.0;

// Logs host calls by name in order, with their arguments in separate lists. resize() and
// restingGlow() stay out of the name list, so tests can compare that list exactly.
struct Recorder : NodletViewHost {
    std::vector<std::string> calls;
    std::vector<ScreenVector> offsets;
    std::vector<bool> endMoved;
    std::vector<std::vector<std::string>> intakes;
    std::vector<double> factors;
    std::vector<float> spins;
    float resting = 0.0f;

    void beginWindowDrag() override { calls.push_back("begin"); }
    void dragWindow(ScreenVector offset) override {
        calls.push_back("drag");
        offsets.push_back(offset);
    }
    void endWindowDrag(bool moved) override {
        calls.push_back("end");
        endMoved.push_back(moved);
    }
    void openIntake(const std::vector<std::string>& prefill) override {
        calls.push_back("intake");
        intakes.push_back(prefill);
    }
    MenuSpec contextMenu() override {
        calls.push_back("menu");
        MenuSpec m;
        m.items.push_back(MenuItem{MenuItem::Kind::action, "Bonk!", {}, {}, true, false, false, {}, {}});
        return m;
    }
    void resize(double factor) override { factors.push_back(factor); }
    void didSpin(float yaw) override {
        calls.push_back("spin");
        spins.push_back(yaw);
    }
    void tapped() override { calls.push_back("tapped"); }
    float restingGlow() const override { return resting; }
};

// Members are initialised in declaration order and the stage is built from the queue, so the queue
// has to come first. The queue is manual: what the stage posts waits there until a test calls
// drain().
struct ViewFixture : ::testing::Test {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<NodletStage> stage = NodletStage::make(queue);
    std::shared_ptr<Recorder> host = std::make_shared<Recorder>();
    std::unique_ptr<NodletView> view;

    /// A box figure of `height` model units (limits 0.55 and 0.85, as for model files).
    void SetUp() override { useModel(1.0f); }
    // Width, height and depth scale together, so the figure keeps its shape in any units. Calling
    // this again replaces both the rig and the view.
    void useModel(float height) {
        auto root = box(0.6f * height, height, 0.5f * height);
        stage->install(std::make_shared<NodletRig>(*root), 0.78);
        makeView();
    }
    void makeView() {
        // The fixed seed makes the random kicks repeat from run to run.
        view = std::make_unique<NodletView>(stage, 7u);
        view->setHost(host);
        view->setSize(viewWidth, viewHeight);
    }

    /// Where a point of the normalised figure (unit height, feet at 0) appears in the view, y up.
    ScreenPoint viewPointOf(glm::vec3 world) const {
        const auto projection =
            Projection::of(*stage->cameraNode(), glm::vec2(float(viewWidth), float(viewHeight)));
        const glm::vec3 p = projection.projectPoint(world);
        return {p.x, p.y};
    }
    // z = 0.25 is half the box's depth of 0.5, which puts the point on its front face. The height
    // 0.85 lies above the neck line, and the body point's 0.25 below it.
    ScreenPoint headPoint() const { return viewPointOf({0.0f, 0.85f, 0.25f}); }
    ScreenPoint bodyPoint() const { return viewPointOf({0.0f, 0.25f, 0.25f}); }

    /// A press at a view point, with the screen point put 1000 points away so local and screen differ.
    static ViewPointerEvent at(ScreenPoint local, ScreenVector offset = {}, int clicks = 1,
                               bool alt = false) {
        // The offset goes into the screen point alone, while the local point stays where the press
        // was. A drag measured in local points would come out as zero, so these tests hold the
        // view to screen coordinates.
        return {local, {1000 + local.x + offset.dx, 500 + local.y + offset.dy}, clicks, alt};
    }
    void click(ScreenPoint local, int clicks = 1) {
        view->mouseDown(at(local, {}, clicks));
        view->mouseUp(at(local, {}, clicks));
    }
    // Returns a copy, so a state taken before an action can be compared with one taken after it.
    NodletPhysics::State physics() const { return stage->physics().state(); }
};

} // namespace

using PointerLogic = ViewFixture;

TEST_F(PointerLogic, HitTestTellsHeadFromBodyWithYUpAndMissesAround) {
    EXPECT_EQ(view->part(headPoint()), NodletView::Part::head);
    EXPECT_EQ(view->part(bodyPoint()), NodletView::Part::body);
    EXPECT_EQ(view->part({4, 4}), std::nullopt);
    // With y counted from the bottom, 360 - 2 = 358 is just below the view's top edge.
    EXPECT_EQ(view->part({viewWidth / 2, viewHeight - 2}), std::nullopt) << "above the head";

    // The line itself belongs to the body: just above it is head, just below it body.
    const auto& rig = stage->rig();
    // Divides by the model's height to get the unit height that viewPointOf() expects. The line
    // sits one band below the neck, so a point slightly under the neck still counts as head.
    const float line = (rig->neckY() - rig->band()) / (rig->maxBounds().y - rig->minBounds().y);
    EXPECT_EQ(view->part(viewPointOf({0.0f, line + 0.004f, 0.25f})), NodletView::Part::head);
    EXPECT_EQ(view->part(viewPointOf({0.0f, line - 0.004f, 0.25f})), NodletView::Part::body);

    // Same size and same point as the fixture's view, which answers head there; what differs is
    // the missing rig.
    NodletView bare(NodletStage::make(queue), 1u);
    bare.setSize(viewWidth, viewHeight);
    EXPECT_EQ(bare.part(headPoint()), std::nullopt) << "no rig, no figure";
}

TEST_F(PointerLogic, PressOutsideTheFigureDoesNothing) {
    view->mouseDown(at({4, 4}));
    EXPECT_FALSE(view->isInteracting());
    EXPECT_FALSE(view->isPlaying());
    // The press was not accepted, so drag and release have nothing to continue, although the
    // offset is far past the click threshold.
    view->mouseDragged(at({4, 4}, {50, 50}));
    view->mouseUp(at({4, 4}, {50, 50}));
    EXPECT_TRUE(host->calls.empty());
}

TEST_F(PointerLogic, ThreePointsIsStillAClickAndMovingBackStillCountsAsMoved) {
    struct Case {
        const char* name;
        std::vector<ScreenVector> path;
        bool moved;
    };
    // The distance is a straight line: (2.1, -2.1) is about 2.97 points and still a click, though
    // its parts add up to 4.2. The last case ends at offset 0, but the 10 points on the way have
    // already marked it as moved.
    const Case cases[] = {
        {"exactly 3 points", {{3.0, 0.0}}, false},
        {"just past 3 points", {{3.01, 0.0}}, true},
        {"diagonal under 3", {{2.1, -2.1}}, false},
        {"out and back", {{10.0, 0.0}, {0.0, 0.0}}, true},
    };
    for (const Case& c : cases) {
        for (const bool onHead : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (onHead ? " on the head" : " on the body"));
            host->calls.clear();
            host->endMoved.clear();
            const ScreenPoint p = onHead ? headPoint() : bodyPoint();
            const auto before = physics();
            view->mouseDown(at(p));
            EXPECT_TRUE(view->isInteracting());
            for (ScreenVector d : c.path)
                view->mouseDragged(at(p, d));
            view->mouseUp(at(p, c.path.back()));
            EXPECT_FALSE(view->isInteracting());
            const bool tapped =
                std::find(host->calls.begin(), host->calls.end(), "tapped") != host->calls.end();
            EXPECT_EQ(tapped, !c.moved);
            const auto after = physics();
            if (onHead) {
                // A click bonks: the pitch kick is always backwards.
                EXPECT_EQ(after.velocity.x < before.velocity.x, !c.moved);
            } else {
                // The host hears of the end even for a plain click, because the press has already
                // begun a window drag; the flag tells it whether there was real movement.
                ASSERT_EQ(host->endMoved.size(), 1u);
                EXPECT_EQ(host->endMoved[0], c.moved);
                EXPECT_EQ(after.bounceVelocity > before.bounceVelocity, !c.moved) << "a click hops";
            }
            // Clears pose and speeds, so the kick from one pass does not leak into the next.
            stage->physics().setPose({0, 0, 0}, 0);
        }
    }
}

TEST_F(PointerLogic, HeadDragPullsTheGrabTargetWithTheWholeOffset) {
    struct Case {
        ScreenVector offset;
        // Per point of offset, pitch is -0.006 of dy, yaw 0.0015 of dx and roll -0.006 of dx. At
        // dx = 100 the roll would be -0.6 and is held at -0.55.
        glm::vec3 target;
    };
    // y is up: pulling up tips the head back (negative pitch); the roll saturates at maxTilt 0.55.
    const Case cases[] = {
        {{100, 0}, {0.0f, 0.15f, -0.55f}},
        {{0, 50}, {-0.3f, 0.0f, 0.0f}},
        {{-20, -10}, {0.06f, -0.03f, 0.12f}},
    };
    for (const Case& c : cases) {
        view->mouseDown(at(headPoint()));
        // Half the way first, then the whole. The target must follow the latest total: adding up
        // both events for (0, 50) would give 75 points and a pitch of -0.45 instead of -0.3.
        view->mouseDragged(at(headPoint(), {c.offset.dx / 2, c.offset.dy / 2}));
        view->mouseDragged(at(headPoint(), c.offset));
        const auto grabbed = physics().grabTarget;
        ASSERT_TRUE(grabbed.has_value());
        EXPECT_NEAR(grabbed->x, c.target.x, 1e-5f);
        EXPECT_NEAR(grabbed->y, c.target.y, 1e-5f);
        EXPECT_NEAR(grabbed->z, c.target.z, 1e-5f);
        view->mouseUp(at(headPoint(), c.offset));
        EXPECT_FALSE(physics().grabTarget.has_value()) << "release lets go";
        EXPECT_TRUE(std::find(host->calls.begin(), host->calls.end(), "tapped") == host->calls.end());
    }
    // The grab's yaw is taken from the rest target.
    stage->physics().setRestTarget({0.0f, 0.2f, 0.0f});
    view->mouseDown(at(headPoint()));
    view->mouseDragged(at(headPoint(), {100, 0}));
    // The rest yaw of 0.2 plus 100 x 0.0015 gives 0.35.
    EXPECT_NEAR(physics().grabTarget->y, 0.35f, 1e-5f);
    view->mouseUp(at(headPoint(), {100, 0}));
}

TEST_F(PointerLogic, BodyDragHandsTheHostTheTotalOffsetOnEveryEvent) {
    view->mouseDown(at(bodyPoint()));
    // One point is within the click threshold, yet the host still receives the offset. The
    // threshold affects the flag given at the end, not the dragging itself.
    view->mouseDragged(at(bodyPoint(), {1, 0}));
    view->mouseDragged(at(bodyPoint(), {5, -2}));
    view->mouseDragged(at(bodyPoint(), {10, 4}));
    view->mouseUp(at(bodyPoint(), {10, 4}));
    EXPECT_EQ(host->calls, (std::vector<std::string>{"begin", "drag", "drag", "drag", "end"}));
    // Offsets count from the press: the last is (10, 4), not the step of (5, 6) since the event
    // before it.
    EXPECT_EQ(host->offsets, (std::vector<ScreenVector>{{1, 0}, {5, -2}, {10, 4}}));
    EXPECT_EQ(host->endMoved, std::vector<bool>{true});
}

TEST_F(PointerLogic, AltSpinsOnTheBodyOnlyAndReportsTheYawEvenWithoutMoving) {
    stage->setModelYaw(0.1f);
    view->mouseDown(at(bodyPoint(), {}, 1, true));
    view->mouseDragged(at(bodyPoint(), {1, 0}, 1, true)); // the threshold does not apply
    // Each horizontal point adds 0.012, so 0.1 + 1 x 0.012 gives 0.112.
    EXPECT_NEAR(stage->modelYaw(), 0.112f, 1e-6f);
    view->mouseDragged(at(bodyPoint(), {50, 30}, 1, true));
    // 0.1 + 50 x 0.012 gives 0.7, counted from the yaw at the press; counted from the previous
    // event's 0.112 it would be 0.712. The vertical 30 points have no effect.
    EXPECT_NEAR(stage->modelYaw(), 0.7f, 1e-6f);
    view->mouseUp(at(bodyPoint(), {50, 30}, 1, true));
    EXPECT_EQ(host->calls, std::vector<std::string>{"spin"}) << "no window drag, no tap";
    EXPECT_NEAR(host->spins.at(0), 0.7f, 1e-6f);

    host->calls.clear();
    view->mouseDown(at(bodyPoint(), {}, 1, true));
    view->mouseUp(at(bodyPoint(), {}, 1, true));
    EXPECT_EQ(host->calls, std::vector<std::string>{"spin"});

    // Alt on the head grabs the head as without it.
    host->calls.clear();
    view->mouseDown(at(headPoint(), {}, 1, true));
    view->mouseDragged(at(headPoint(), {0, 50}, 1, true));
    EXPECT_TRUE(physics().grabTarget.has_value());
    view->mouseUp(at(headPoint(), {0, 50}, 1, true));
    // A head grab involves neither spin nor window drag, and 50 points of movement rule out the
    // tap, so the host hears nothing.
    EXPECT_TRUE(host->calls.empty());
}

TEST_F(PointerLogic, DoubleClickWobblesAtTheSecondPressAndATripleClickDoesNot) {
    struct Case {
        int clicks;
        bool wobbles;
    };
    for (const Case c : {Case{1, false}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(c.clicks);
        host->calls.clear();
        // Nothing resets the pose between passes, so speeds carry over and the wobble is checked
        // as a difference from this state.
        const auto before = physics();
        view->mouseDown(at(headPoint(), {}, c.clicks));
        const auto pressed = physics();
        if (c.wobbles) {
            EXPECT_NEAR(pressed.velocity.x - before.velocity.x, 2.5f, 1e-5f);
            // The roll's direction is random, so its size is compared without the sign.
            EXPECT_NEAR(std::abs(pressed.velocity.z - before.velocity.z), 7.0f, 1e-5f);
            EXPECT_NEAR(pressed.bounceVelocity - before.bounceVelocity, 0.8f, 1e-5f);
        } else {
            EXPECT_EQ(pressed.velocity, before.velocity);
        }
        view->mouseUp(at(headPoint(), {}, c.clicks));
        EXPECT_EQ(host->calls, std::vector<std::string>{"tapped"})
            << "every release of a click bonks and taps";
        // The bonk on release pushes the pitch backwards, which lowers the speed even after the
        // wobble's forward 2.5.
        EXPECT_LT(physics().velocity.x, pressed.velocity.x);
    }
}

TEST_F(PointerLogic, BonkOnItsCentreKicksStraightBackAtAnyModelHeight) {
    // The centre is halfway between the neck and the top of the head, whatever units the model came in.
    for (const float height : {1.0f, 2.5f}) {
        SCOPED_TRACE(height);
        useModel(height);
        for (std::uint32_t seed = 0; seed < 6; ++seed) {
            // A new view for each seed varies the random yaw, while pitch, roll and bounce must
            // come out the same.
            view = std::make_unique<NodletView>(stage, seed);
            view->setHost(host);
            view->setSize(viewWidth, viewHeight);
            stage->physics().setPose({0, 0, 0}, 0);
            const float nf = stage->rig()->neckFraction();
            // A neck fraction of 0.6, for example, would put the centre at (0.6 + 1) / 2 = 0.8 of
            // the figure's height. Being in the middle sideways is what keeps the roll at zero.
            click(viewPointOf({0.0f, (nf + 1.0f) / 2.0f, 0.0f}));
            const auto s = physics();
            EXPECT_NEAR(s.velocity.x, -2.475f, 1e-3f);
            EXPECT_NEAR(s.velocity.z, 0.0f, 1e-3f);
            EXPECT_GE(s.velocity.y, -0.8f);
            EXPECT_LE(s.velocity.y, 0.8f);
            EXPECT_NEAR(s.bounceVelocity, -0.35f, 1e-6f);
        }
    }
    // High on the head tips harder; at the side it rolls toward the side and tips less.
    stage->physics().setPose({0, 0, 0}, 0);
    click(viewPointOf({0.25f, 0.8f, 0.25f}));
    EXPECT_GT(physics().velocity.z, 0.5f);
    // Backward pitch is negative, so a value greater than -2.475 means a weaker kick than at the
    // centre.
    EXPECT_GT(physics().velocity.x, -2.475f);
}

TEST_F(PointerLogic, ImpulsesAndTheirRandomParts) {
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        view = std::make_unique<NodletView>(stage, seed);
        stage->physics().setPose({0, 0, 0}, 0);
        view->hop();
        auto s = physics();
        // A hop's pitch is random within 1.5 either way. Its roll has the fixed size 2.2 with a
        // varying sign, and yaw gets nothing.
        EXPECT_GE(s.velocity.x, -1.5f);
        EXPECT_LE(s.velocity.x, 1.5f);
        EXPECT_FLOAT_EQ(s.velocity.y, 0.0f);
        EXPECT_FLOAT_EQ(std::abs(s.velocity.z), 2.2f);
        EXPECT_FLOAT_EQ(s.bounceVelocity, 0.6f);

        // Removes the hop's speeds so that the shake can be compared exactly.
        stage->physics().setPose({0, 0, 0}, 0);
        view->shake();
        s = physics();
        // The shake is a pure yaw kick without a random part, so the seed makes no difference.
        EXPECT_EQ(s.velocity, glm::vec3(0.0f, 9.0f, 0.0f));
        EXPECT_FLOAT_EQ(s.bounceVelocity, 0.0f);
        EXPECT_TRUE(view->isPlaying());
    }
    // Both signs of the wobble's and the hop's roll come up.
    int left = 0, right = 0;
    // The seeds are fixed, so whether both directions turn up among these 20 does not change from
    // run to run.
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        view = std::make_unique<NodletView>(stage, seed);
        stage->physics().setPose({0, 0, 0}, 0);
        view->excitedWobble();
        (physics().velocity.z > 0 ? right : left)++;
    }
    EXPECT_GT(left, 0);
    EXPECT_GT(right, 0);
}

TEST_F(PointerLogic, ScrollAndPinchResizeThroughTheHost) {
    // With the flag true a step counts 0.004, otherwise 0.04: 1 + 10 x 0.004 and 1 + 1 x 0.04 both
    // give 1.04, and -2 coarse steps give 0.92. A pinch is added to 1 unscaled, so -0.1 gives 0.9.
    view->scrollWheel(10, true);
    view->scrollWheel(1, false);
    view->magnify(-0.1);
    view->scrollWheel(-2, false);
    ASSERT_EQ(host->factors.size(), 4u);
    EXPECT_DOUBLE_EQ(host->factors[0], 1.04);
    EXPECT_DOUBLE_EQ(host->factors[1], 1.04);
    EXPECT_DOUBLE_EQ(host->factors[2], 0.9);
    EXPECT_DOUBLE_EQ(host->factors[3], 0.92);
}

TEST_F(PointerLogic, RightPressAsksTheHostForItsMenuAndAGoneHostSkipsEverything) {
    const auto menu = view->rightMouseDown();
    ASSERT_TRUE(menu.has_value());
    EXPECT_EQ(menu->items.at(0).title, "Bonk!");

    // This drops the last strong reference, so the view has to hold its host weakly and check for
    // it before each use below.
    host.reset();
    EXPECT_FALSE(view->rightMouseDown().has_value());
    view->scrollWheel(10, true);
    click(bodyPoint());
    // The answer depends on the files alone: an image is accepted even with no host to take it.
    EXPECT_TRUE(view->performDrop({"/tmp/a.png"}));
}

TEST_F(PointerLogic, DropsTakeOnlyImagesAndLeaveTheGlowToTheFiguresState) {
    stage->setGlowTarget(1.0f);
    EXPECT_FALSE(view->draggingEntered({"/tmp/notes.txt", "/tmp/readme"}));
    EXPECT_FLOAT_EQ(stage->glowTarget(), 1.0f) << "a refused drag leaves the glow alone";
    EXPECT_FALSE(view->performDrop({"/tmp/notes.txt"}));
    EXPECT_TRUE(host->intakes.empty());

    for (const float resting : {0.0f, 0.35f, 1.0f}) {
        SCOPED_TRACE(resting);
        host->resting = resting;
        host->intakes.clear();
        // One image among the files is enough, and the extension matches in capitals too.
        EXPECT_TRUE(view->draggingEntered({"/tmp/a.PNG", "/tmp/notes.txt"}));
        EXPECT_FLOAT_EQ(stage->glowTarget(), 0.6f);
        // The glow returns to what the host reports now, not to its value before the drag. In the
        // first pass it was 1.0 before and must become 0.0.
        view->draggingExited();
        EXPECT_FLOAT_EQ(stage->glowTarget(), resting);

        EXPECT_TRUE(view->draggingEntered({"/tmp/a.PNG", "/tmp/notes.txt"}));
        // Clears leftover speeds, so the pitch read after the drop is exactly the wobble's 2.5.
        stage->physics().setPose({0, 0, 0}, 0);
        EXPECT_TRUE(view->performDrop({"/tmp/a.PNG", "/tmp/notes.txt", "/tmp/b.jpeg"}));
        EXPECT_FLOAT_EQ(stage->glowTarget(), resting);
        // The text file is left out, the images keep their order, and they arrive together in one
        // call.
        EXPECT_EQ(host->intakes, (std::vector<std::vector<std::string>>{{"/tmp/a.PNG", "/tmp/b.jpeg"}}));
        EXPECT_FLOAT_EQ(physics().velocity.x, 2.5f) << "a drop wobbles";
    }
}

TEST_F(PointerLogic, PlaysUntilTheStageRestsWithNoPressInProgress) {
    std::vector<bool> changes;
    view->onPlayingChanged = [&](bool playing) { changes.push_back(playing); };
    auto settle = [&] {
        // Steps at 60 frames a second. The cap of 600 frames, ten seconds of stage time, keeps a
        // stage that does not settle from hanging the test, and the frame at 20.0 lies after all
        // of these.
        for (int i = 0; i < 600 && !stage->isAtRest(); ++i)
            stage->updateAtTime(i / 60.0);
        stage->updateAtTime(20.0); // a frame at rest posts the settled report
        // The view does not learn that the stage has settled until the queue is drained.
        queue->drain();
    };

    view->mouseDown(at(bodyPoint()));
    EXPECT_TRUE(view->isPlaying());
    settle();
    EXPECT_TRUE(view->isPlaying()) << "a press in progress keeps the view drawing";
    view->mouseUp(at(bodyPoint()));
    settle();
    EXPECT_FALSE(view->isPlaying());
    // The report during the press caused no change, so there is one start and one stop in total.
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));

    // A report already on its way when something starts moving again does not stop the view.
    view->ensurePlaying();
    stage->updateAtTime(30.0);
    // The order matters: the new target comes after the report is posted and before it is
    // delivered, so the view has to look at the stage again on delivery.
    stage->setGlowTarget(0.6f);
    queue->drain();
    EXPECT_TRUE(view->isPlaying());
}

TEST(CardHitTest, TransparentPixelsOfAFlatFigureHitNothing) {
    // A 60 x 100 opaque card with a transparent 16 x 16 window in its body.
    const Image image = test::paintImage(60, 100, [](int x, int y) {
        // The window covers x 22 to 37 and y 62 to 77, so its middle is at 30/60 = 0.5 across and
        // 70/100 = 0.7 down, the first point tested below.
        const bool window = x >= 22 && x < 38 && y >= 62 && y < 78;
        return window ? test::Rgba{0, 0, 0, 0} : test::Rgba{200, 40, 40, 255};
    });
    Cutout cut = Cutout::fromImage(image, 24);
    auto node = Node::make();
    const float aspect = float(cut.width) / float(cut.height);
    node->geometry = CardModel::grid(aspect, cut.image);
    auto queue = std::make_shared<ManualMainQueue>();
    auto stage = NodletStage::make(queue);
    // The cutout's mask goes to the rig with the card, and it is through this mask that the hit
    // test can miss inside the window.
    stage->install(std::make_shared<NodletRig>(*node, std::nullopt, cut.mask, cut.neckFraction), 0.78);
    NodletView view(stage, 1u);
    view.setSize(viewWidth, viewHeight);

    // A card stands 1 high from its bottom edge, aspect wide, texture (0, 0) at its top left.
    const auto projection =
        Projection::of(*stage->cameraNode(), glm::vec2(float(viewWidth), float(viewHeight)));
    auto pointAt = [&](double u, double v) {
        // v runs down from the top while the figure's y runs up from its feet, so v = 0.7 becomes
        // height 0.3. u is shifted to put the card's middle at x = 0.
        const glm::vec3 p = projection.projectPoint({float((u - 0.5) * aspect), float(1.0 - v), 0.0f});
        return ScreenPoint{p.x, p.y};
    };
    EXPECT_EQ(view.part(pointAt(0.5, 0.7)), std::nullopt) << "the window in the card";
    // As high as the window but 12/60 across, left of its edge at 22, so the card is opaque here.
    EXPECT_EQ(view.part(pointAt(0.2, 0.7)), NodletView::Part::body);
    EXPECT_EQ(view.part(pointAt(0.5, 0.1)), NodletView::Part::head);
}

TEST(ClickCount, PressesCloseInTimeAndPlaceCountOnAndOthersStartAgain) {
    struct Press {
        // Unsigned, so 2600 minus 2700 would wrap round to a huge gap rather than a negative one.
        std::uint64_t time;
        QPointF at;
        int count;
    };
    // A press counts on when it comes at most 400 after the previous one and within a distance of
    // 5.
    ClickCounter counter(400, 5);
    // Gaps run from the previous press, not the first: 1500 is 500 after 1000 but 300 after 1200,
    // so it counts 3, while 2000 comes 500 after 1500 and starts again. The move from (30, 12) to
    // (34, 13) reaches the limit when both axes are added, 4 + 1 = 5.
    const Press presses[] = {
        {1000, {10, 10}, 1}, {1200, {11, 12}, 2}, {1500, {12, 12}, 3}, // a triple click
        {2000, {12, 12}, 1},                                           // too late
        {2300, {30, 12}, 1},                                           // too far
        {2700, {30, 12}, 2}, {2700, {34, 13}, 3},                      // at the edges of both
        {2600, {34, 13}, 1},                                           // time went back
    };
    // One counter runs through the whole table, so a row's expected count depends on the rows
    // before it and they cannot be reordered.
    for (const Press& p : presses)
        EXPECT_EQ(counter.press(p.time, p.at), p.count) << p.time;
}
