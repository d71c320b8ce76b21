// The figure's window behaviour in virtual time: hover lift, click-through, look-at-cursor, drag, fling,
// resizing, position reset, the shared tick and the head settling under a tipped look.
#include "ControllerFixture.hpp"

#include "state/Prefs.hpp"
#include "support/PixelFixtures.hpp"
#include "support/QtApp.hpp"
#include "support/TempDir.hpp"

#include <cmath>

namespace nodlet {
namespace {

using P = NodletController::Phase;

// Each point is worked out from the controller's frame at the moment of the call, in screen
// coordinates whose y grows upwards. A point taken before the window moves or changes size is
// stale afterwards, so tests that drag or resize must ask again.
struct WindowTest : test::ControllerTest {
    /// A screen point over the figure's body and one over a transparent corner of its window.
    static ScreenPoint onFigure(const NodletController& c) {
        const ScreenRect& f = c.frame();
        // Climbs the centre line from 20 % to 80 % of the height in steps of 4 points and takes
        // the first body hit, so the point found is the lowest one. Asking the view what is drawn
        // there keeps the helper independent of the figure's exact outline.
        for (double y = f.height * 0.2; y < f.height * 0.8; y += 4) {
            const ScreenPoint local{f.width / 2, y};
            if (c.view().part(local) == NodletView::Part::body) return {f.x + local.x, f.y + local.y};
        }
        // A fatal assertion can't be used in a function that returns a value. The failure is
        // recorded and the caller goes on with the point (0, 0).
        ADD_FAILURE() << "no body on the centre line";
        return {};
    }
    static ScreenPoint corner(const NodletController& c) {
        // Three points in from the left edge and three down from the top: inside the window's
        // frame, yet on nothing drawn.
        const ScreenPoint local{3, c.frame().height - 3};
        EXPECT_FALSE(c.view().part(local)) << "the corner is transparent";
        return {c.frame().x + local.x, c.frame().y + local.y};
    }
    static ScreenPoint away(const NodletController& c) { return {c.frame().x - 300, c.frame().y}; }
    /// The look target's reference point: the window's centre line at 72 % of its height.
    static ScreenPoint eyes(const NodletController& c) {
        return {c.frame().midX(), c.frame().minY() + 0.72 * c.frame().height};
    }
};

TEST_F(WindowTest, LayersSetLevelAndClickThrough) {
    struct Row {
        DesktopLayer layer;
        WindowLevel level;
        bool clickThrough;
    };
    for (Row row : {Row{DesktopLayer::behindIcons, WindowLevel::belowIcons, true},
                    Row{DesktopLayer::aboveIcons, WindowLevel::aboveIcons, false},
                    Row{DesktopLayer::floating, WindowLevel::floating, false}}) {
        *window = test::WindowLog{};
        // The log is emptied before the controller is made, because the recording window writes
        // its starting frame into the log as it is constructed. Emptying it later would lose that,
        // and not emptying it would let one row's `visible` leak into the next.
        auto c = make();
        EXPECT_FALSE(window->visible) << "not on screen before show()";
        c->show();
        c->setLayer(row.layer);
        c->applyLayer();
        EXPECT_EQ(window->levels.back(), row.level) << DesktopLayers::rawValue(row.layer);
        EXPECT_EQ(window->clickThrough, row.clickThrough) << DesktopLayers::rawValue(row.layer);
        EXPECT_TRUE(window->visible);
    }
}

// The ticks carry their own times, so the desktop's clock stands still here and no timer fires.
// What counts is the difference between the times of two ticks: presence from 0, absence from
// 0.25.
TEST_F(WindowTest, HoverLiftsAfterMoreThan022sAndAbsenceDropsAfterMoreThan06s) {
    Prefs::setLayer(DesktopLayer::behindIcons);
    auto c = loaded();
    const ScreenPoint on = onFigure(*c), off = away(*c);
    // Times whose differences are exact in binary, so that the strict comparisons are what is tested.
    c->tick(on, 0);
    c->tick(on, 0.22);
    EXPECT_FALSE(c->lifted()) << "0.22 s is not more than 0.22 s";
    EXPECT_TRUE(window->clickThrough);
    c->tick(on, 0.2201);
    EXPECT_TRUE(c->lifted());
    EXPECT_EQ(window->levels.back(), WindowLevel::aboveIcons);
    EXPECT_FALSE(window->clickThrough) << "a lifted figure takes clicks on itself";
    EXPECT_EQ(c->caption().text(), QStringLiteral("Click to make it you"));
    EXPECT_TRUE(c->caption().visible());
    EXPECT_FALSE(c->caption().shimmering());

    // First tick away from the figure, from which the absence is measured. Click-through switches
    // back at once although the figure stays lifted, so the two states are checked apart.
    c->tick(off, 0.25);
    EXPECT_TRUE(window->clickThrough) << "its transparent rest lets clicks through";
    // 0.85 - 0.25 is 0.6, which is exactly the limit and must not drop the figure; the next tick
    // makes it 0.6001.
    c->tick(off, 0.85);
    EXPECT_TRUE(c->lifted()) << "0.6 s is not more than 0.6 s";
    c->tick(off, 0.8501);
    EXPECT_FALSE(c->lifted());
    EXPECT_EQ(window->levels.back(), WindowLevel::belowIcons);
    EXPECT_TRUE(window->clickThrough);
    EXPECT_FALSE(c->caption().visible()) << "a dropped blank figure hides its caption";
}

TEST_F(WindowTest, TheLiftCaptionIsForBlankFiguresWithoutIntakeAndLastsFourSeconds) {
    Prefs::setLayer(DesktopLayer::behindIcons);
    auto c = loaded();
    c->tick(onFigure(*c), 0);
    c->tick(onFigure(*c), 0.3);
    ASSERT_TRUE(c->caption().visible());
    // The hide waits on the main queue, which moves with advance() and not with the times passed
    // to tick(). 3.9 s is short of the caption's 4 s; the further 0.2 s makes 4.1.
    desktop->advance(3.9);
    EXPECT_TRUE(c->caption().visible());
    desktop->advance(0.2);
    EXPECT_FALSE(c->caption().visible());

    // Same ticks and same layer, with the phase alone changed: the figure must still lift, so a
    // missing caption can't be explained by a missing lift.
    auto personal = loaded();
    personal->setPhase(P::personal);
    personal->tick(onFigure(*personal), 0);
    personal->tick(onFigure(*personal), 0.3);
    EXPECT_TRUE(personal->lifted());
    EXPECT_FALSE(personal->caption().visible());
}

TEST_F(WindowTest, ACaptionThatReportsSomethingKeepsItsFullTimeWhateverTheLiftDoes) {
    Prefs::setLayer(DesktopLayer::behindIcons);
    auto c = loaded();
    const ScreenPoint on = onFigure(*c), off = away(*c);
    const QString report = QStringLiteral("Add your OpenAI key to begin");
    // Shown while the figure is up (the create button was pressed on it), then the pointer leaves.
    c->tick(on, 0);
    c->tick(on, 0.3);
    ASSERT_TRUE(c->lifted());
    // Replaces the hint that the lift has just shown. From here on the caption on screen is no
    // longer the lift's own, and neither a drop nor a new lift may touch it.
    c->caption().show(report, false, 4.0);
    c->tick(off, 0.4);
    // 1.1 - 0.4 is 0.7 s of absence, enough to drop the figure.
    c->tick(off, 1.1);
    ASSERT_FALSE(c->lifted());
    EXPECT_TRUE(c->caption().visible()) << "the drop hides only the hover hint";
    EXPECT_EQ(c->caption().text().toStdString(), report.toStdString());
    // A lift meanwhile doesn't replace it with the hint either.
    c->tick(on, 1.2);
    // 1.5 - 1.2 is 0.3 s of presence, enough for a second lift, which would show the hint if
    // nothing held it back.
    c->tick(on, 1.5);
    ASSERT_TRUE(c->lifted());
    EXPECT_EQ(c->caption().text().toStdString(), report.toStdString());
    c->setLayer(DesktopLayer::floating);
    EXPECT_TRUE(c->caption().visible()) << "nor does a change of placement";
    // The queue's clock hasn't moved since the report was shown, because the steps between were
    // ticks with times of their own. Its 4 s therefore start counting here, and a timer restarted
    // or cut short by the lift, the drop or the layer would show up in the two checks.
    desktop->advance(3.9);
    EXPECT_TRUE(c->caption().visible());
    desktop->advance(0.2);
    EXPECT_FALSE(c->caption().visible()) << "and it goes after its own time";
}

TEST_F(WindowTest, ALiftedFigureStaysUpWhileHeld) {
    Prefs::setLayer(DesktopLayer::behindIcons);
    // Sends the view a press or a release with the same point in window and screen coordinates.
    // Down and up fall on the same spot, so together they make a tap.
    auto press = [](NodletController& c, bool down) {
        const ScreenPoint p = onFigure(c);
        const ViewPointerEvent event{{p.x - c.frame().x, p.y - c.frame().y}, p};
        down ? c.view().mouseDown(event) : c.view().mouseUp(event);
    };
    // `hold` starts something that must keep a lifted figure up; `release` ends just that. Both
    // take the controller because each row gets a new one.
    struct Row {
        const char* name;
        std::function<void(NodletController&)> hold, release;
    };
    const Row rows[] = {
        {"a press on the view", [&](NodletController& c) { press(c, true); },
         [&](NodletController& c) { press(c, false); }},
        {"the open intake", [](NodletController& c) { c.openIntake({}); },
         [](NodletController& c) { c.closeIntake(); }},
        {"a fling",
         [this](NodletController& c) {
             c.beginWindowDrag();
             c.dragWindow({0, 0});
             // Moves the clock directly instead of through advance(), so no timer fires between
             // the two drag samples.
             desktop->clock += 0.01;
             c.dragWindow({20, 0}); // 2000 points a second
             c.endWindowDrag(true);
             ASSERT_TRUE(c.isFlinging());
         },
         [](NodletController& c) { c.stopFling(); }},
    };
    for (const Row& row : rows) {
        auto c = loaded();
        c->setPhase(P::personal); // so that the press's tap opens no intake
        c->tick(onFigure(*c), 0);
        c->tick(onFigure(*c), 0.3);
        ASSERT_TRUE(c->lifted()) << row.name;
        row.hold(*c);
        // Taken after the hold, since the fling's row has dragged the window 20 points to the
        // right by now.
        const ScreenPoint off = away(*c);
        c->tick(off, 1);
        // Four seconds of absence, far beyond the 0.6 s that would drop a figure nobody holds.
        c->tick(off, 5);
        EXPECT_TRUE(c->lifted()) << row.name;
        row.release(*c);
        // A press counts as being over the figure until the pointer is seen moving away after it.
        const ScreenPoint further{off.x - 10, off.y};
        c->tick(further, 5.1);
        // The figure may already have dropped on the tick before. If it hasn't, its absence is
        // counted from 5.1, and 0.7 s more must be enough.
        if (c->lifted()) c->tick(further, 5.8);
        EXPECT_FALSE(c->lifted()) << row.name << ": drops once the hold has ended";
    }
}

// The pointer is inside the window's frame for ten seconds, at thirty ticks a second, so a lift
// that went by the frame instead of the drawn figure would happen long before the end.
TEST_F(WindowTest, ATransparentCornerNeverLifts) {
    Prefs::setLayer(DesktopLayer::behindIcons);
    auto c = loaded();
    const ScreenPoint p = corner(*c);
    for (double t = 0; t < 10; t += 1.0 / 30)
        c->tick(p, t);
    EXPECT_FALSE(c->lifted());
    EXPECT_TRUE(window->clickThrough);
}

TEST_F(WindowTest, ClickThroughIsWrittenOnlyWhenItChanges) {
    Prefs::setLayer(DesktopLayer::aboveIcons);
    auto c = loaded();
    // Drops the writes made while the controller was built and loaded, so the list holds what the
    // ticks below write.
    window->clickThroughWrites.clear();
    const ScreenPoint on = onFigure(*c), off = corner(*c);
    double t = 0;
    // The first tick counts as a movement: the pointer resting on the figure is seen at once.
    for (ScreenPoint p : {off, off, on, on, on, off, off, on})
        c->tick(p, t += 1.0 / 30);
    // The eight ticks go off, off, on, on, on, off, off, on. Click-through turns on at the first,
    // off at the third, on at the sixth and off at the eighth; the four ticks that change nothing
    // write nothing. The extra parentheses keep the macro from splitting its arguments at the
    // commas inside the braces.
    EXPECT_EQ(window->clickThroughWrites, (std::vector<bool>{true, false, true, false}))
        << "one write per change";
}

TEST_F(WindowTest, FirstTickSeesThePointerWhereverItIs) {
    Prefs::setLayer(DesktopLayer::aboveIcons);
    auto c = loaded();
    const ScreenPoint right{eyes(*c).x + 300, eyes(*c).y};
    c->tick(right, 0);
    // 300 points to the right ask for a turn of atan(300 / 450) * 0.6, about 0.353, so 0.1 is
    // passed clearly without repeating the exact formula, which the table in the next test checks.
    EXPECT_GT(c->stage()->physics().currentRestTarget().y, 0.1f) << "the look is set on the first tick";
}

TEST_F(WindowTest, LookTargetFollowsThePointer) {
    test::TempDir dir;
    const auto figurePng = test::paintPng(60, 100, [](int x, int y) {
        return test::ellipse(60, 100, x, y, {180, 90, 60, 255});
    });
    const std::string card = dir.write("card.png", figurePng);
    // The same picture as the card, but inside a folder, so the two sources differ in how they are
    // loaded and not in what they show.
    dir.write("relief.png/front.png", figurePng); // a folder, whatever its name says
    const std::string relief = dir.file("relief.png");
    struct Row {
        const char* name;
        std::optional<std::string> source;
        float modelYaw;
        double dx, dy;
        glm::vec3 expected;
    };
    // The turn grows with the arctangent of the distance and so levels off: 300 points sideways
    // give about 0.353, 200 points up about -0.113. A negative pitch looks up.
    const float yaw300 = std::atan(300.0f / 450.0f) * 0.6f;
    const float pitch200 = std::atan(200.0f / 600.0f) * -0.35f;
    // Distances are measured from eyes(). A figure already turned by 0.3 needs only the rest of
    // the way, 0.353 - 0.3 = 0.053. One point off would give 0.0013 and is ignored, two points
    // give 0.0027 and count, so the threshold lies between them. For the card the yaw is cut to a
    // quarter, 0.088, while the pitch stays whole.
    const Row rows[] = {
        {"at the reference point", std::nullopt, 0, 0, 0, {0, 0, 0}},
        {"to the right", std::nullopt, 0, 300, 0, {0, yaw300, 0}},
        {"above", std::nullopt, 0, 0, 200, {pitch200, 0, 0}},
        {"to the right of a turned figure", std::nullopt, 0.3f, 300, 0, {0, yaw300 - 0.3f, 0}},
        {"one point off: below the threshold", std::nullopt, 0, 1, 0, {0, 0, 0}},
        {"two points off: above it", std::nullopt, 0, 2, 0, {0, std::atan(2.0f / 450.0f) * 0.6f, 0}},
        {"a flat card turns a quarter as far", card, 0, 300, 200, {pitch200, yaw300 * 0.25f, 0}},
        {"a relief, which has depth, turns 0.6 as far",
         relief,
         0,
         200,
         0,
         {0, std::atan(200.0f / 450.0f) * 0.6f * 0.6f, 0}},
    };
    for (const Row& row : rows) {
        auto c = make();
        c->load(row.source, false);
        desktop->finishWork();
        ASSERT_TRUE(c->stage()->rig()) << row.name;
        // Checks the setup: if the folder loaded as something flat, its row would no longer be
        // about a figure with depth. A row without a source compares unequal to the path and skips
        // this.
        if (row.source == relief) {
            ASSERT_GT(c->stage()->rig()->normalizedHalfDepth(), 0.05f);
        }
        c->stage()->setModelYaw(row.modelYaw);
        // Stopped before the tick, so that a playing view afterwards can only mean that the tick
        // found a new target.
        c->view().setPlaying(false);
        const ScreenPoint e = eyes(*c);
        c->tick({e.x + row.dx, e.y + row.dy}, 0);
        const glm::vec3 target = c->stage()->physics().currentRestTarget();
        EXPECT_NEAR(target.x, row.expected.x, 1e-6) << row.name;
        EXPECT_NEAR(target.y, row.expected.y, 1e-6) << row.name;
        EXPECT_EQ(target.z, 0.0f) << row.name;
        EXPECT_EQ(c->view().isPlaying(), row.expected != glm::vec3(0.0f))
            << row.name << ": drawn only on a change";
    }
}

TEST_F(WindowTest, LookAtCursorOffStoresAndReturnsTheHeadToRest) {
    auto c = loaded();
    const ScreenPoint e = eyes(*c);
    c->tick({e.x + 300, e.y + 200}, 0);
    ASSERT_NE(c->stage()->physics().currentRestTarget(), glm::vec3(0.0f));
    // The target must go back to zero in this very call. No tick follows before the check, and
    // once the look is off none would set it.
    c->setLookAtCursor(false);
    EXPECT_FALSE(Prefs::lookAtCursor());
    EXPECT_EQ(c->stage()->physics().currentRestTarget(), glm::vec3(0.0f));
    c->tick({e.x - 300, e.y}, 1);
    EXPECT_EQ(c->stage()->physics().currentRestTarget(), glm::vec3(0.0f)) << "no look while off";
    c->setLookAtCursor(true);
    EXPECT_TRUE(Prefs::lookAtCursor());
    // No tick has run since the look was turned on, so the setter itself must not aim at the last
    // known pointer.
    EXPECT_EQ(c->stage()->physics().currentRestTarget(), glm::vec3(0.0f))
        << "turning on waits for a movement";
}

// Each change of the smoothed drag velocity kicks the head. The stage is never stepped here, so
// the kicks simply add up and nothing decays between them. dragWindow() takes the whole offset
// since the drag began, not the step since the last call.
TEST_F(WindowTest, DragVelocityBecomesHeadImpulses) {
    auto c = loaded();
    c->stage()->physics().setPose(glm::vec3(0.0f), 0); // no landing kick in the way
    const ScreenPoint start = c->frame().origin();
    auto velocity = [&] { return c->stage()->physics().state().velocity; };
    auto bounce = [&] { return c->stage()->physics().state().bounceVelocity; };

    c->beginWindowDrag();
    c->dragWindow({0, 0});
    desktop->clock += 0.001;
    c->dragWindow({1, 0});
    EXPECT_EQ(velocity(), glm::vec3(0.0f)) << "samples 2 ms apart or closer give no velocity";
    desktop->clock += 0.01;
    // The smoothing keeps 0.4 of the old value and takes 0.6 of the new one: 0.4 * 0 + 0.6 * 1000
    // = 600. The roll is then 0.0024 * 600 = 1.44.
    c->dragWindow({11, 0}); // 1000 points a second to the right, smoothed to 600
    EXPECT_NEAR(velocity().z, 0.0024f * 600, 1e-4) << "the head rolls";
    EXPECT_NEAR(velocity().x, 0.0f, 1e-6);
    desktop->clock += 0.01;
    c->dragWindow({11, 10}); // now 1000 up, smoothed 600 up, 240 right: a change of (-360, 600)
    // The roll falls from 1.44 by 0.0024 * 360 to 0.576. The impulse follows the change in
    // velocity, not the velocity, so slowing down sideways pushes the head back.
    EXPECT_NEAR(velocity().z, 0.0024f * 600 + 0.0024f * -360, 1e-4);
    EXPECT_NEAR(velocity().x, 0.0009f * 600, 1e-4) << "the head pitches";
    EXPECT_NEAR(bounce(), -0.0005f * 600, 1e-4) << "and sinks";
    EXPECT_EQ(c->frame().origin(), (ScreenPoint{start.x + 11, start.y + 10}));
    EXPECT_EQ(window->frame, c->frame());

    // The pointer rests longer than 0.08 s before the release: the stop impulse, no fling, stored.
    const glm::vec3 before = velocity();
    desktop->clock += 0.09;
    c->endWindowDrag(true);
    EXPECT_FALSE(c->isFlinging());
    // The stop is a change from (240, 600) to nothing. It takes back exactly what is left, 0.576
    // of roll and 0.54 of pitch, so a drag that starts and ends at rest leaves no net kick in
    // either.
    EXPECT_NEAR(velocity().z, before.z - 0.0024f * 240, 1e-4);
    EXPECT_NEAR(velocity().x, before.x - 0.0009f * 600, 1e-4);
    const auto saved = storedRecord(c->record().id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->x, start.x + 11);
    EXPECT_EQ(saved->y, start.y + 10);
}

TEST_F(WindowTest, ThrowsGlideOnlyWhenMovedAndFast) {
    struct Row {
        const char* name;
        double dx;
        bool moved;
        bool flings;
    };
    // With 1000 points a second the smoothed speed reaches 600 and then 0.4 * 600 + 0.6 * 1000 =
    // 840; with 200 it reaches 120 and then 168. The clock doesn't move between the last sample
    // and the release, so no row counts as a rest before letting go.
    const Row rows[] = {
        {"fast and moved", 10, true, true},
        {"fast but never moved", 10, false, false},
        {"slow", 2, true, false}, // 200 points a second, smoothed to 168
    };
    for (const Row& row : rows) {
        auto c = loaded();
        c->beginWindowDrag();
        c->dragWindow({0, 0});
        desktop->clock += 0.01;
        c->dragWindow({row.dx, 0});
        desktop->clock += 0.01;
        c->dragWindow({2 * row.dx, 0});
        c->endWindowDrag(row.moved);
        EXPECT_EQ(c->isFlinging(), row.flings) << row.name;
        c->stopFling();
    }
}

TEST_F(WindowTest, AFlingBouncesOffTheRightWallAndEndsStored) {
    for (bool ephemeral : {false, true}) {
        // Clears what the round before stored, so a record found at the end belongs to this round.
        Defaults::standard().remove("nodlets");
        NodletRecord record;
        record.x = 900;
        record.y = 200;
        auto c = loaded(record, ephemeral);
        Defaults::standard().remove("nodlets"); // what the load stored
        c->beginWindowDrag();
        c->dragWindow({0, 0});
        for (int i = 1; i <= 4; ++i) {
            desktop->clock += 0.01;
            c->dragWindow({30.0 * i, 0}); // 3000 points a second
        }
        c->endWindowDrag(true);
        ASSERT_TRUE(c->isFlinging());
        // Forgets the frames of the drag; what follows is the glide alone, one frame for each
        // step.
        window->frames.clear();
        const double width = c->frame().width;
        // The largest x the window may reach. At the default height of 360 the width is 280.8,
        // which puts the wall at 1220.976, about 201 points from where the drag leaves the window.
        const double wall = 1440 + 0.22 * width - width;
        // Ten seconds of steps at most, so a glide that never ends fails the check below instead
        // of hanging the test.
        for (int step = 0; step < 60 * 10 && c->isFlinging(); ++step)
            desktop->advance(1.0 / 60);
        EXPECT_FALSE(c->isFlinging()) << "the glide ends";

        // Find the step that met the wall; the steps around it show the rebound.
        const auto& f = window->frames;
        std::size_t hit = 0;
        while (hit < f.size() && f[hit].x < wall)
            ++hit;
        // The speeds below read two frames before the hit and one after it; these checks keep the
        // indices in range.
        ASSERT_GE(hit, 2u);
        ASSERT_LT(hit + 1, f.size());
        EXPECT_DOUBLE_EQ(f[hit].x, wall) << "hangs over the edge by 22 % of its width, no more";
        for (const ScreenRect& r : f)
            EXPECT_LE(r.maxX(), 1440 + 0.22 * width + 1e-9);
        const double friction = 0.9541921825457205;
        const double before = (f[hit - 1].x - f[hit - 2].x) * 60; // the speed two steps before the wall
        const double after = (f[hit + 1].x - f[hit].x) * 60;
        // The step onto the wall is cut short, so its length says nothing about the speed. The
        // speeds are taken on either side of it, with two steps of friction between them: 1000
        // points a second before the wall come back as about -501.
        EXPECT_NEAR(after, -0.55 * before * friction * friction, 1e-6) << "comes back at 55 %";

        const auto saved = storedRecord(c->record().id);
        // An ephemeral figure writes nothing to the store, yet its own record still follows the
        // window, as the checks after this show.
        EXPECT_EQ(saved.has_value(), !ephemeral);
        if (saved) {
            EXPECT_EQ(saved->x, c->frame().x);
            EXPECT_EQ(saved->y, c->frame().y);
        }
        EXPECT_EQ(c->record().x, c->frame().x);
        EXPECT_EQ(desktop->runningTimers(), 0u) << "no tick was started, and the fling timer is gone";
    }
}

TEST_F(WindowTest, AFlingMeetsTheWallsOfTheScreenTheWindowIsOn) {
    // The main screen 1280 x 800 and a shorter one to its right, top edges level (as X lays them out):
    // the second one's bottom is 260 points above the main one's.
    desktop->screenList = {{{0, 0, 1280, 800}, {0, 0, 1280, 800}},
                           {{1280, 260, 960, 540}, {1280, 260, 960, 540}}};
    const ScreenRect second = desktop->screenList[1].visibleFrame;
    struct Row {
        const char* name;
        ScreenPoint origin;
        ScreenVector step; ///< the drag's movement every 0.01 s
        bool rightWall, bottomWall;
    };
    // At a height of 300 the window is 234 wide, so on the second screen it may range from x
    // 1228.52 to a right edge of 2291.48, and from a floor of 260 to a top edge of 824. The third
    // row starts with its top at 280, overlapping that screen by just 20 points, and must be
    // brought up to its floor.
    const Row rows[] = {
        {"thrown right on the second screen", {1500, 300}, {30, 0}, true, false},
        {"thrown down on the second screen", {1500, 400}, {0, -30}, false, true},
        // Its centre lies below the second screen, on no screen at all; it still overlaps the second.
        {"dropped below the shorter screen", {1700, -20}, {-4, 0}, false, true},
    };
    for (const Row& row : rows) {
        NodletRecord record;
        record.x = row.origin.x;
        record.y = row.origin.y;
        record.height = 300;
        auto c = loaded(record);
        // The throw has to start where the row says, so loading must not have moved the window
        // onto another screen or further in.
        ASSERT_EQ(c->frame().origin(), row.origin) << row.name;
        c->beginWindowDrag();
        c->dragWindow({0, 0});
        for (int i = 1; i <= 4; ++i) {
            desktop->clock += 0.01;
            c->dragWindow({row.step.dx * i, row.step.dy * i});
        }
        c->endWindowDrag(true);
        ASSERT_TRUE(c->isFlinging()) << row.name;
        window->frames.clear();
        for (int step = 0; step < 60 * 10 && c->isFlinging(); ++step)
            desktop->advance(1.0 / 60);
        ASSERT_FALSE(c->isFlinging()) << row.name;
        const double w = c->frame().width, h = c->frame().height;
        bool right = false, bottom = false;
        for (const ScreenRect& f : window->frames) {
            EXPECT_GE(f.minX(), second.minX() - 0.22 * w - 1e-9) << row.name;
            EXPECT_LE(f.maxX(), second.maxX() + 0.22 * w + 1e-9) << row.name;
            EXPECT_GE(f.minY(), second.minY() - 1e-9) << row.name;
            EXPECT_LE(f.maxY(), second.maxY() + 0.08 * h + 1e-9) << row.name;
            // A wall counts as met when a frame lies on it to within rounding. The flags are
            // compared in both directions afterwards, so a row also fails when it meets a wall it
            // shouldn't.
            right = right || std::abs(f.maxX() - (second.maxX() + 0.22 * w)) < 1e-9;
            bottom = bottom || std::abs(f.minY() - second.minY()) < 1e-9;
        }
        EXPECT_EQ(right, row.rightWall) << row.name;
        EXPECT_EQ(bottom, row.bottomWall) << row.name;
        c->close();
    }
}

TEST_F(WindowTest, APlaceTheWindowManagerChoseIsAdoptedAndStored) {
    // What the figure is doing when the window turns up elsewhere: resting, thrown, dragged.
    enum class Doing { resting, flinging, dragging };
    for (Doing doing : {Doing::resting, Doing::flinging, Doing::dragging}) {
        NodletRecord record;
        record.x = 300;
        record.y = 200;
        auto c = loaded(record);
        if (doing != Doing::resting) {
            c->beginWindowDrag();
            c->dragWindow({0, 0});
            for (int i = 1; i <= 4; ++i) {
                desktop->clock += 0.01;
                c->dragWindow({-40.0 * i, 0});
            }
            if (doing == Doing::flinging) {
                c->endWindowDrag(true);
                ASSERT_TRUE(c->isFlinging());
                desktop->advance(1.0 / 60);
            }
        }
        // Counts the moves asked of the window so far; taking over the reported place must add
        // none, or figure and window manager could keep answering each other.
        const std::size_t asked = window->frames.size();
        // Held at the left edge of the screen, the window's top left there.
        c->window().onMovedElsewhere(ScreenPoint{0, 200 + c->frame().height});
        EXPECT_EQ(c->frame().x, 0);
        EXPECT_EQ(c->frame().y, 200);
        EXPECT_EQ(window->frames.size(), asked) << "the window is not asked to go where it is";
        EXPECT_FALSE(c->isFlinging()) << "a throw the window manager stopped ends there";
        if (doing == Doing::dragging) {
            // The drag goes on and stores at its end; the report after its last move has the final say.
            c->endWindowDrag(true);
            // The release follows a fast movement at the same clock time and may throw the figure.
            // Stopping it makes the report that follows the last thing to place the window.
            c->stopFling();
            c->window().onMovedElsewhere(ScreenPoint{0, 200 + c->frame().height});
        }
        const auto saved = storedRecord(c->record().id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->x, 0);
        EXPECT_EQ(saved->y, 200);
    }
}

TEST_F(WindowTest, SetHeightClampsAndKeepsCentreAndBottom) {
    struct Row {
        const char* name;
        std::function<void(NodletController&)> change;
        double height;
    };
    // Heights are held between 140 and 1100. The last row starts from the default height of 360,
    // and 360 * 1.5 is 540.
    const Row rows[] = {
        {"too small", [](NodletController& c) { c.setHeight(50); }, 140},
        {"too large", [](NodletController& c) { c.setHeight(2000); }, 1100},
        {"in range", [](NodletController& c) { c.setHeight(540); }, 540},
        {"by a factor", [](NodletController& c) { c.resize(1.5); }, 540},
    };
    for (const Row& row : rows) {
        NodletRecord record;
        record.x = 400;
        record.y = 100;
        auto c = make(record);
        // Read before the change, as the width follows the height and x has to move to keep the
        // centre. Growing from 360 to 540 widens the window from 280.8 to 421.2, so x goes from
        // 400 to 329.8 while the centre stays at 540.4.
        const double midX = c->frame().midX();
        row.change(*c);
        EXPECT_DOUBLE_EQ(c->frame().height, row.height) << row.name;
        EXPECT_DOUBLE_EQ(c->frame().width, 0.78 * row.height) << row.name;
        EXPECT_NEAR(c->frame().midX(), midX, 1e-9) << row.name;
        EXPECT_DOUBLE_EQ(c->frame().y, 100) << row.name;
        EXPECT_EQ(window->frame, c->frame()) << row.name;
        EXPECT_DOUBLE_EQ(c->view().height(), row.height) << row.name;
        const auto saved = storedRecord(c->record().id);
        ASSERT_TRUE(saved) << row.name;
        EXPECT_DOUBLE_EQ(saved->height, row.height) << row.name;
        EXPECT_EQ(saved->x, c->frame().x) << row.name;
        EXPECT_EQ(saved->y, 100) << row.name;
    }
}

TEST_F(WindowTest, ResetPositionHopsToTheDefaultPlace) {
    NodletRecord record;
    record.x = 10;
    record.y = 500;
    auto c = loaded(record);
    c->view().setPlaying(false);
    c->resetPosition();
    // The window is 280.8 wide, so its right edge ends at 1380, 60 points short of the screen's.
    // Its bottom at 55 is 30 points above the visible frame, which begins at 25.
    EXPECT_NEAR(c->frame().x, 1099.2, 1e-9);
    EXPECT_NEAR(c->frame().y, 55, 1e-9);
    EXPECT_TRUE(c->view().isPlaying()) << "the hop";
    const auto saved = storedRecord(c->record().id);
    ASSERT_TRUE(saved);
    EXPECT_NEAR(*saved->x, 1099.2, 1e-9);
}

TEST_F(WindowTest, PlacementClearsTheLiftAndAppliesLayerAndLook) {
    Prefs::setLayer(DesktopLayer::behindIcons);
    auto c = loaded();
    c->tick(onFigure(*c), 0);
    c->tick(onFigure(*c), 0.3);
    ASSERT_TRUE(c->lifted());
    // The layer is the one already in force, so the lower level below comes from ending the lift
    // and not from a change of layer. No tick runs in between, so the 0.6 s of absence isn't
    // waited for.
    c->applyPlacement(DesktopLayer::behindIcons, false);
    EXPECT_FALSE(c->lifted());
    EXPECT_EQ(window->levels.back(), WindowLevel::belowIcons);
    EXPECT_TRUE(window->clickThrough);
    EXPECT_FALSE(c->caption().visible()) << "no lift caption without the lift";
    EXPECT_FALSE(Prefs::lookAtCursor());
}

TEST_F(WindowTest, OneTickRoundServesEveryFigureWithOnePointerRead) {
    std::vector<std::shared_ptr<NodletController>> figures;
    for (int i = 0; i < 3; ++i) {
        figures.push_back(loaded());
        figures.back()->show();
    }
    EXPECT_EQ(desktop->runningTimers(), 1u);
    desktop->pointerReads = 0;
    // Just past one interval of a thirtieth of a second, so exactly one round comes due. Three
    // figures with ticks of their own would read the pointer three times.
    desktop->advance(1.0 / 30 + 1e-9);
    EXPECT_EQ(desktop->pointerReads, 1);
    for (auto& f : figures)
        f->close();
    EXPECT_EQ(desktop->runningTimers(), 0u) << "nothing wakes once no figure is shown";
}

TEST_F(WindowTest, AHeadLookingFarUpSettles) {
    auto c = loaded();
    c->show();
    const ScreenPoint e = eyes(*c);
    // 800 points above the reference point ask for atan(800 / 600) * -0.35, about -0.325, which is
    // past the -0.3 required below.
    desktop->pointerAt = {e.x, e.y + 800};
    desktop->advance(0.05);
    const glm::vec3 target = c->stage()->physics().currentRestTarget();
    ASSERT_LT(target.x, -0.3f) << "the head tips far back";
    // The stage's frames, as the view would draw them, until long after the head came to rest.
    double t = 0;
    // Twenty seconds of frames on a time of their own. The desktop's clock stands still meanwhile,
    // so no tick interferes while the head swings out.
    for (int frame = 0; frame < 60 * 20; ++frame)
        c->stage()->updateAtTime(t += 1.0 / 60);
    // One more tick with the pointer where it was: it must find nothing new and leave the settled
    // head alone.
    desktop->advance(1.0 / 30 + 1e-9);
    EXPECT_TRUE(c->stage()->physics().isSettled());
    EXPECT_TRUE(c->stage()->isAtRest()) << "nothing left to draw";
}

} // namespace
} // namespace nodlet
