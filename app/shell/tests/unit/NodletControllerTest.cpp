// The figure controller's construction, model loading, intake and closing, with no display.
#include "ControllerFixture.hpp"

#include "platform/Log.hpp"
#include "state/Prefs.hpp"
#include "support/PixelFixtures.hpp"
#include "support/QtApp.hpp"
#include "support/TempDir.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace nodlet {
namespace {

using test::ControllerTest;

// Writes a picture of 60 by 100 pixels with a filled ellipse and returns its path. The caller
// picks the whole name, so a test can also try an extension in capitals.
std::string writeCard(const test::TempDir& dir, const std::string& name) {
    return dir.write(name, test::paintPng(60, 100, [](int x, int y) {
                         return test::ellipse(60, 100, x, y, {180, 90, 60, 255});
                     }));
}

TEST_F(ControllerTest, OriginComesFromTheRecordOnlyWhenItMeetsAScreen) {
    // 360 high, 280.8 wide; the default origin on the visible frame (0,25)-(1440,900) is (1099.2, 55).
    const ScreenPoint fallback{1099.2, 55};
    struct Row {
        const char* name;
        std::optional<double> x, y;
        ScreenPoint expected;
    };
    // A stored place counts only if both coordinates are set and the frame shares some area with a
    // screen. At x 1439 one point of the 1440 wide screen is still covered, so the place is kept;
    // at 1440 the edges merely touch. At y -360 a figure 360 high ends exactly at 0, which again
    // is only touching.
    const Row rows[] = {
        {"both set and on screen", 100, 200, {100, 200}},
        {"x set, y absent", 100, std::nullopt, fallback},
        {"y set, x absent", std::nullopt, 200, fallback},
        {"neither", std::nullopt, std::nullopt, fallback},
        {"off every screen", 5000, 200, fallback},
        {"overlapping by one point", 1439, 200, {1439, 200}},
        {"only touching the right edge", 1440, 200, fallback},
        {"only touching the bottom edge", 100, -360, fallback},
    };
    for (const Row& row : rows) {
        NodletRecord record;
        record.x = row.x;
        record.y = row.y;
        auto c = make(record);
        EXPECT_NEAR(c->frame().x, row.expected.x, 1e-9) << row.name;
        EXPECT_NEAR(c->frame().y, row.expected.y, 1e-9) << row.name;
        EXPECT_DOUBLE_EQ(c->frame().height, 360) << row.name;
        EXPECT_NEAR(c->frame().width, 280.8, 1e-9) << row.name;
        // The window has to be given the very frame that the controller reports.
        EXPECT_EQ(window->frame, c->frame()) << row.name;
    }
    // A second screen to the left makes its stored place reachable.
    desktop->screenList.push_back({{-1280, 0, 1280, 1024}, {-1280, 0, 1280, 1024}});
    NodletRecord left;
    left.x = -900;
    left.y = 300;
    // The frame runs from x -900 to -619.2, wholly on the new screen. With the first screen alone
    // it would have fallen back to the default origin.
    EXPECT_EQ(make(left)->frame().origin(), (ScreenPoint{-900, 300}));
}

// A damaged record must still give a usable figure: size, place and turn are repaired
// independently, so one bad value doesn't discard the others.
TEST_F(ControllerTest, AStoredSizePlaceOrTurnNoWindowCanTakeIsKeptInBounds) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        double height;
        std::optional<double> x, y;
        float yaw;
        double expectedHeight;
        // True when the stored origin must survive, false when the default origin for the repaired
        // size is expected.
        bool placed;
        float expectedYaw;
    };
    // Finite heights are clamped to 140 through 1100, so 100000 becomes 1100 and -500 becomes 140.
    // NaN and infinity aren't clamped but replaced by 360, which is why an endless height doesn't
    // end up at 1100. A bad x or y drops the whole place, and a turn that is NaN or huge becomes
    // 0.
    const Row rows[] = {
        {"too tall", 100000, 100, 200, 0.5f, 1100, true, 0.5f},
        {"no height", 0, 100, 200, 0, 140, true, 0},
        {"a negative height", -500, 100, 200, 0, 140, true, 0},
        {"a height that is no number", nan, 100, 200, 0, 360, true, 0},
        {"an endless height", inf, 100, 200, 0, 360, true, 0},
        {"x that is no number", 360, nan, 200, 0, 360, false, 0},
        {"an endless y", 360, 100, -inf, 0, 360, false, 0},
        {"x far beyond any screen", 360, -1e300, 200, 0, 360, false, 0},
        {"a turn that is no number", 360, 100, 200, float(nan), 360, true, 0},
        {"a turn of no use", 360, 100, 200, 3e38f, 360, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NodletRecord record;
        record.height = row.height;
        record.x = row.x;
        record.y = row.y;
        record.yaw = row.yaw;
        auto c = make(record);
        EXPECT_DOUBLE_EQ(c->frame().height, row.expectedHeight);
        // The width follows the repaired height, not the stored one: 100000 gives 1100 high and
        // 858 wide.
        EXPECT_NEAR(c->frame().width, 0.78 * row.expectedHeight, 1e-9);
        // Worked out from the frame the figure really got, since the default origin depends on its
        // size.
        const ScreenPoint fallback =
            NodletController::defaultOrigin(c->frame().width, c->frame().height, desktop->screenList[0]);
        EXPECT_EQ(c->frame().origin(), (row.placed ? ScreenPoint{100, 200} : fallback));
        EXPECT_EQ(window->frame, c->frame());
        EXPECT_FLOAT_EQ(c->stage()->modelYaw(), row.expectedYaw);
        // The record is corrected as well as the window, so the bad value can't return with the
        // next save.
        EXPECT_EQ(c->record().height, row.expectedHeight);
        EXPECT_TRUE(c->record().isEncodable());
    }
}

TEST_F(ControllerTest, DefaultOriginIsBottomRightOfTheMainVisibleFrame) {
    const ScreenInfo screen{{0, 0, 1440, 900}, {0, 25, 1440, 875}};
    const ScreenPoint o = NodletController::defaultOrigin(280.8, 360, screen);
    // The visible frame ends at x 1440 and starts at y 25. The origin leaves 60 points free on the
    // right (1440 - 280.8 - 60 = 1099.2) and 30 below (25 + 30 = 55).
    EXPECT_NEAR(o.x, 1099.2, 1e-9);
    EXPECT_NEAR(o.y, 55, 1e-9);
}

TEST_F(ControllerTest, ConstructionTakesLayerLookAndYawAndAppliesTheLayer) {
    // Both preferences have to be set before make(), because the controller takes them over while
    // it is constructed.
    Prefs::setLayer(DesktopLayer::floating);
    Prefs::setLookAtCursor(false);
    NodletRecord record;
    record.yaw = 0.5f;
    auto c = make(record);
    EXPECT_EQ(c->layer(), DesktopLayer::floating);
    EXPECT_FALSE(c->lookAtCursor());
    EXPECT_FLOAT_EQ(c->stage()->modelYaw(), 0.5f);
    // The list holds each level the window was given, so this also shows that the layer was
    // applied just once.
    EXPECT_EQ(window->levels, std::vector<WindowLevel>{WindowLevel::floating});
    EXPECT_FALSE(window->clickThrough);
    EXPECT_EQ(c->phase(), NodletController::Phase::blank);
    EXPECT_EQ(c->modelKey(), "blank");
    EXPECT_FALSE(stored()) << "constructing stores nothing";
}

// A load either changes phase, key, rig and record together or leaves the figure as it was.
TEST_F(ControllerTest, LoadSetsKeyPhaseAndRecordOrChangesNothingOnFailure) {
    test::TempDir dir;
    const std::string card = writeCard(dir, "Face.PNG");
    const std::string gif = dir.write("c.gif", std::string("GIF89a"));
    struct Row {
        const char* name;
        // None asks for the blank figure, which needs no file.
        std::optional<std::string> source;
        bool ephemeral;
        bool fails;
        NodletController::Phase phase;
        std::string key;
    };
    using P = NodletController::Phase;
    const Row rows[] = {
        {"the blank figure", std::nullopt, false, false, P::blank, "blank"},
        {"a card in capitals", card, false, false, P::personal, card},
        {"an ephemeral card", card, true, false, P::personal, card},
        {"an unsupported file", gif, false, true, P::blank, "blank"},
    };
    for (const Row& row : rows) {
        // Removes what the row before stored, so stored() speaks for this row alone.
        Defaults::standard().remove("nodlets");
        auto c = make();
        c->ephemeral = row.ephemeral;
        const auto before = c->stage()->rig();
        // Two levels of empty: no value means that the completion hasn't run, a null pointer
        // inside means success, and an exception inside means failure.
        std::optional<std::exception_ptr> result;
        c->load(row.source, false, [&](std::exception_ptr e) { result = e; });
        EXPECT_FALSE(result) << row.name << ": the rig is built off the main thread first";
        // Lets the pending build finish and deliver its result; until then the completion must not
        // have been called.
        desktop->finishWork();
        ASSERT_TRUE(result) << row.name;
        EXPECT_EQ(*result != nullptr, row.fails) << row.name;
        EXPECT_EQ(c->phase(), row.phase) << row.name;
        EXPECT_EQ(c->modelKey(), row.key) << row.name;
        if (row.fails) {
            EXPECT_EQ(c->stage()->rig(), before) << row.name << ": the figure shown stays";
            EXPECT_FALSE(stored()) << row.name;
            continue;
        }
        ASSERT_TRUE(c->stage()->rig()) << row.name;
        EXPECT_EQ(c->record().modelPath, row.source) << row.name;
        EXPECT_TRUE(c->view().isPlaying()) << row.name;
        // The landing kick: a nod, a roll and a bounce on a freshly installed head.
        const auto state = c->stage()->physics().state();
        // The exact comparison works because the clock hasn't been advanced since the model was
        // installed, so no physics step has changed the kick.
        EXPECT_EQ(state.velocity, glm::vec3(1.2f, 0.0f, 3.0f)) << row.name;
        EXPECT_FLOAT_EQ(state.bounceVelocity, 0.5f) << row.name;
        if (row.ephemeral) {
            EXPECT_FALSE(stored()) << row.name;
        } else {
            const auto saved = storedRecord(c->record().id);
            ASSERT_TRUE(saved) << row.name;
            EXPECT_EQ(saved->modelPath, row.source) << row.name;
        }
    }
}

TEST_F(ControllerTest, LoadUsesTheNeckStoredForTheModelKey) {
    test::TempDir dir;
    const std::string card = writeCard(dir, "a.png");
    // The model key of a loaded file is its path, so the override is stored under the card's path,
    // and before the load that reads it.
    Prefs::setNeckOverride(0.6f, card);
    auto c = make();
    c->load(card, false);
    desktop->finishWork();
    ASSERT_TRUE(c->stage()->rig());
    EXPECT_FLOAT_EQ(c->stage()->rig()->neckFraction(), 0.6f);
}

// A tap and a drop follow different rules: a tap needs a blank figure or an error to retry, while
// a drop is refused only during a run.
TEST_F(ControllerTest, IntakeOpensOnlyWhenItMayAndClosesOnce) {
    const std::vector<std::string> photos{"/photos/a.jpg", "/photos/b.png", "/photos/notes.txt"};
    using P = NodletController::Phase;
    struct Row {
        const char* name;
        P phase;
        std::optional<std::string> lastError;
        bool opens;
    };
    const Row rows[] = {
        {"a blank figure", P::blank, std::nullopt, true},
        {"a personal figure with an error", P::personal, "it failed", true},
        {"a personal figure without an error", P::personal, std::nullopt, false},
        {"a generating figure", P::generating, std::nullopt, false},
    };
    for (const Row& row : rows) {
        // The recording intake is shared by all rows, so its list is emptied before the counts are
        // checked.
        intake->presented.clear();
        auto c = make();
        c->setPhase(row.phase);
        c->setLastError(row.lastError);
        c->tapped();
        EXPECT_EQ(c->intakeOpen(), row.opens) << row.name;
        EXPECT_EQ(intake->presented.size(), row.opens ? 1u : 0u) << row.name;
        // Dropped files reach the slots unless a run is in flight, also while the intake is open.
        c->openIntake(photos);
        // For the personal figure without an error the tap opened nothing, so this call presents
        // the intake. For the two rows that did open, it just fills the slots, and the count stays
        // at 1.
        const bool takes = row.phase != P::generating;
        // The first two paths are images and are taken; the text file is left out.
        EXPECT_EQ(intake->model->filled(), takes
                                               ? std::vector<std::string>(photos.begin(), photos.begin() + 2)
                                               : std::vector<std::string>{})
            << row.name;
        EXPECT_EQ(intake->presented.size(), takes ? 1u : 0u) << row.name << ": presented once";
    }
}

TEST_F(ControllerTest, OpeningTheIntakeLiftsGlowsAndHidesTheCaption) {
    auto c = loaded();
    c->caption().show(QStringLiteral("hello"), false);
    c->openIntake({});
    EXPECT_TRUE(c->lifted()) << "a figure behind the icons comes up for its intake";
    EXPECT_FALSE(c->caption().visible()) << "no lift caption beside the intake either";
    EXPECT_FLOAT_EQ(c->stage()->glowTarget(), 0.35f);
    EXPECT_FLOAT_EQ(c->restingGlow(), 0.35f);
    // The figure's own frame is handed over as the place to present the intake beside.
    EXPECT_EQ(intake->presented, std::vector<ScreenRect>{c->frame()});
    // The intake's outside-click rule leaves clicks on the figure's own window alone.
    EXPECT_TRUE(c->intake().ignoreClicks({c->frame().midX(), c->frame().midY()}));
    // The right edge itself no longer belongs to the figure, so a click there is not ignored.
    EXPECT_FALSE(c->intake().ignoreClicks({c->frame().maxX(), c->frame().midY()}));
}

TEST_F(ControllerTest, AnIntakeTheUserAskedForTakesTheKeyboardAndOneOpenedUnaskedDoesNot) {
    auto c = loaded();
    c->openIntake({});
    c->closeIntake();
    // The demo opens the intake by itself, as a run does that asks for another photo.
    c->demo("model.glb");
    // The demo opens its intake at 1.2 s and closes it at 4.5 s, so 1.3 s falls in between.
    desktop->advance(1.3);
    ASSERT_EQ(intake->presented.size(), 2u);
    EXPECT_EQ(intake->activated, (std::vector<bool>{true, false}));
}

TEST_F(ControllerTest, ClosingTheIntakeTwiceDismissesAndLogsOnce) {
    std::vector<std::string> lines;
    // The sink writes into a local vector, so it has to be taken out again before this test
    // returns.
    Log::setSink([&](Log::Level, const std::string& line) { lines.push_back(line); });
    // While this variable is set, closing the intake logs where it was called from. It is unset
    // below so that it doesn't reach other tests.
    setenv("NODLET_DEBUG", "", 1);
    auto c = loaded();
    c->openIntake({});
    intake->model->setNotice(std::string("a notice"));
    intake->model->onCancel(); // the panel's close button
    // The intake is already closed here, so this second call must neither dismiss nor log again.
    c->closeIntake();
    unsetenv("NODLET_DEBUG");
    Log::setSink({});
    EXPECT_FALSE(c->intakeOpen());
    EXPECT_EQ(intake->dismissed.size(), 1u);
    EXPECT_FALSE(intake->model->notice());
    EXPECT_FLOAT_EQ(c->stage()->glowTarget(), 0.0f);
    ASSERT_EQ(lines.size(), 1u);
    // Only the beginning is compared, because the list of callers after it differs between builds.
    EXPECT_EQ(lines[0].rfind("closeIntake called from:\n", 0), 0u) << lines[0];
}

TEST_F(ControllerTest, ClosingTheIntakeDuringARunLeavesTheRunsGlow) {
    auto c = loaded();
    c->openIntake({});
    c->setPhase(NodletController::Phase::generating);
    // The order matters: opening has set the glow to 0.35 and the run then raises it to 1. Closing
    // normally sets it to 0, as the test above shows, but during a run the glow belongs to the
    // run.
    c->stage()->setGlowTarget(1.0f);
    c->closeIntake();
    EXPECT_FLOAT_EQ(c->stage()->glowTarget(), 1.0f);
    EXPECT_TRUE(c->isRunInFlight());
}

TEST_F(ControllerTest, NothingItInstallsKeepsTheControllerAlive) {
    auto c = loaded();
    c->show();
    // Copies are taken so that both callbacks can still be called after the controller is gone.
    const auto ignore = c->intake().ignoreClicks;
    const auto cancel = intake->model->onCancel;
    std::weak_ptr<NodletController> weak = c;
    c.reset();
    // If a callback, the window or the tick held a shared pointer to the controller, it would
    // still be alive here.
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(ignore({0, 0}));
    cancel();              // does nothing once the controller is gone
    desktop->advance(0.1); // nor does the tick
}

TEST_F(ControllerTest, ContextMenuComesFromTheProviderElseIsEmpty) {
    auto c = make();
    EXPECT_TRUE(c->contextMenu().items.empty());
    c->menuProvider = [] { return MenuSpec{{MenuItem::header("hello")}}; };
    ASSERT_EQ(c->contextMenu().items.size(), 1u);
    EXPECT_EQ(c->contextMenu().items[0].title, "hello");
}

TEST_F(ControllerTest, SpinStoresTheYawUnlessEphemeral) {
    for (bool ephemeral : {false, true}) {
        Defaults::standard().remove("nodlets");
        auto c = make();
        c->ephemeral = ephemeral;
        c->didSpin(0.4f);
        // The record in memory takes the new turn in both cases; being ephemeral affects only what
        // is stored.
        EXPECT_FLOAT_EQ(c->record().yaw, 0.4f);
        const auto saved = storedRecord(c->record().id);
        EXPECT_EQ(saved.has_value(), !ephemeral);
        if (saved) {
            EXPECT_FLOAT_EQ(saved->yaw, 0.4f);
        }
    }
}

TEST_F(ControllerTest, ClosingRemovesTheRecordAndLeavesTheControllerInert) {
    test::TempDir dir;
    const std::string card = writeCard(dir, "a.png");
    for (bool ephemeral : {false, true}) {
        Defaults::standard().remove("nodlets");
        window->outs = 0;
        intake->presented.clear();
        intake->dismissed.clear();
        NodletRecord record;
        // Saved beforehand so that there is something to remove. For the ephemeral figure the same
        // record has to survive the closing.
        NodletStore::save(record);
        auto c = make(record);
        c->ephemeral = ephemeral;
        c->show();
        c->openIntake({});
        bool completed = false;
        // Started but not finished before the close, so its result arrives at a figure that is
        // already closed.
        c->load(card, false, [&](std::exception_ptr) { completed = true; });
        c->close();
        EXPECT_TRUE(c->closed());
        EXPECT_EQ(window->outs, 1);
        EXPECT_EQ(intake->dismissed.size(), 1u) << "the intake closes with the figure";
        // show() started the tick, so a count of zero proves that closing stopped it.
        EXPECT_EQ(desktop->runningTimers(), 0u) << "no tick, no fling";
        EXPECT_EQ(storedRecord(record.id).has_value(), ephemeral) << "an ephemeral figure deletes nothing";

        // The load that was in flight ends: nothing installed, nothing stored, no completion.
        desktop->finishWork();
        EXPECT_FALSE(completed);
        EXPECT_FALSE(c->stage()->rig());
        EXPECT_EQ(c->phase(), NodletController::Phase::blank);
        EXPECT_EQ(storedRecord(record.id).has_value(), ephemeral);

        // Late requests do nothing either.
        c->load(std::nullopt, false);
        desktop->finishWork();
        c->openIntake({"/photos/a.jpg"});
        c->tapped();
        c->setHeight(500);
        c->resetPosition();
        // A spin normally saves the record. Here that would bring back the one just removed, which
        // the check of the store below would catch.
        c->didSpin(0.3f);
        c->applyLayer();
        EXPECT_FALSE(c->intakeOpen());
        // Still the one opening from before the close; neither the dropped photo nor the tap added
        // another.
        EXPECT_EQ(intake->presented.size(), 1u);
        EXPECT_FALSE(c->caption().visible());
        EXPECT_FALSE(window->visible);
        EXPECT_EQ(storedRecord(record.id).has_value(), ephemeral);
        EXPECT_TRUE(c->contextMenu().items.empty());
    }
}

} // namespace
} // namespace nodlet
