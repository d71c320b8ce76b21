// The application delegate with figures that need no display: launch, demo, adding and removing
// figures, reopening, the settings tab and writing everything back at quit.
#include "ControllerFixture.hpp"

#include "panels/SettingsWindow.hpp"
#include "platform/Defaults.hpp"
#include "shell/AppDelegate.hpp"
#include "state/LoadMarks.hpp"
#include "state/NodletStore.hpp"
#include "support/QtApp.hpp"
#include "support/TempDir.hpp"

#include <cstdlib>

namespace nodlet {
namespace {

struct AppDelegateTest : test::ControllerTest {
    std::shared_ptr<AppDelegate> app = AppDelegate::make({
        .parts = [this] { return parts(); },
        .quit = {},
        .queue = desktop->queue,
    });

    // Also carries out the work that the launch queued, so a test can look at the figures right
    // afterwards.
    void launch(const CLI::Arguments& args) {
        app->launch(args);
        desktop->finishWork();
    }
    /// Stores exactly these records (a first save would add one built from the legacy keys).
    static void storeList(const std::vector<NodletRecord>& records) {
        ASSERT_TRUE(Defaults::standard().setData("nodlets", NodletStore::encode(records).value()));
    }
    // Adds a figure directly, without going through the stored list, and finishes the work this
    // queued. The default record has no position of its own.
    std::shared_ptr<NodletController> spawn(NodletRecord record = {}) {
        auto c = app->spawn(record, std::nullopt, false);
        desktop->finishWork();
        return c;
    }
};

TEST(AppDelegateDemo, TheElementAfterTheFirstDemoFlagIsTheModel) {
    // The element after the flag is taken as it stands, even if it looks like a flag ("--foo") or
    // is empty; an empty path is not the same as none. With two flags the first decides, so
    // "a.glb" wins over "b.glb". "--demo=a.glb" is a different element and doesn't count as the
    // flag.
    const struct {
        CLI::Arguments args;
        std::optional<std::string> path;
    } rows[] = {
        {{"nodlet"}, std::nullopt},
        {{"nodlet", "--demo"}, std::nullopt},
        {{"nodlet", "--demo", "figure.glb"}, "figure.glb"},
        {{"nodlet", "--demo", "--foo"}, "--foo"},
        {{"nodlet", "--demo", "a.glb", "--demo", "b.glb"}, "a.glb"},
        {{"nodlet", "x", "--demo", ""}, ""},
        {{"nodlet", "--demo=a.glb"}, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(AppDelegate::demoPath(row.args), row.path) << row.args.size();
}

TEST(AppDelegatePlacement, ANewFigureOverlapsItsNeighbourByFifteenPercent) {
    const ScreenRect visible{0, 25, 1440, 875};
    // The new figure goes to the left by 85% of its neighbour's width: 500 - 238.68 = 261.32. From
    // 100 that would give -138.68, beyond the visible edge, so it goes to the right instead, to
    // 338.68. A result of exactly 0 still fits. On the second screen the edge is 1440, not 0: 1500
    // - 145.86 = 1354.14 is too far left, so the answer is 1645.86.
    const struct {
        const char* name;
        ScreenRect neighbour, visible;
        ScreenPoint expected;
    } rows[] = {
        {"room on the left", {500, 100, 280.8, 360}, visible, {500 - 0.85 * 280.8, 100}},
        {"near the left edge", {100, 300, 280.8, 360}, visible, {100 + 280.8 - 0.15 * 280.8, 300}},
        {"exactly at the edge stays left", {238.68, 40, 280.8, 360}, visible, {0, 40}},
        {"a screen to the right", {1500, 10, 171.6, 220}, {1440, 0, 1280, 1024}, {1500 + 0.85 * 171.6, 10}},
    };
    for (const auto& row : rows) {
        const ScreenPoint p = AppDelegate::besideOrigin(row.neighbour, row.visible);
        // x is calculated and may be off by a rounding error, while y is taken over from the
        // neighbour unchanged and must match exactly.
        EXPECT_NEAR(p.x, row.expected.x, 1e-9) << row.name;
        EXPECT_EQ(p.y, row.expected.y) << row.name;
    }
}

TEST_F(AppDelegateTest, LaunchShowsEveryStoredFigureWithItsModelWhereItStillExists) {
    test::TempDir dir;
    NodletRecord gone, blank;
    // The folder exists but the file doesn't, as when a model was deleted between two starts. The
    // figure must keep its place and lose only its model.
    gone.modelPath = dir.file("missing.glb");
    gone.x = 100;
    gone.y = 200;
    storeList({gone, blank});
    launch({"nodlet"});
    ASSERT_EQ(app->nodlets().size(), 2u);
    EXPECT_EQ(app->nodlets()[0]->record().id, gone.id);
    EXPECT_EQ(app->nodlets()[0]->frame().origin(), (ScreenPoint{100, 200}));
    for (const auto& c : app->nodlets()) {
        EXPECT_EQ(c->modelKey(), "blank");
        EXPECT_FALSE(c->ephemeral);
        EXPECT_TRUE(c->stage()->rig());
        EXPECT_TRUE(window->visible);
    }
    // The stored record must drop the path as well, not only the figure on screen.
    EXPECT_FALSE(storedRecord(gone.id)->modelPath) << "the blank figure names no model";
}

TEST_F(AppDelegateTest, AModelThatFailsToLoadShowsTheBlankFigure) {
    test::TempDir dir;
    NodletRecord broken;
    // The file is there, so a check for its existence passes and the failure comes from the load
    // itself.
    broken.modelPath = dir.write("broken.glb", "not a model");
    storeList({broken});
    launch({"nodlet"});
    desktop->finishWork();
    ASSERT_EQ(app->nodlets().size(), 1u);
    EXPECT_EQ(app->nodlets()[0]->modelKey(), "blank");
    EXPECT_TRUE(app->nodlets()[0]->stage()->rig());
}

TEST_F(AppDelegateTest, AFigureWhoseLastLoadNeverEndedStartsBlankNamingItsModel) {
    const std::string model = std::string(NODLET_SOURCE_DIR) + "/tests/data/models/figure.glb";
    NodletRecord crashed, fine;
    // Both figures name the same intact model, so the mark set below is the only thing that can
    // make them start differently.
    crashed.modelPath = fine.modelPath = model;
    storeList({crashed, fine});
    LoadMarks::begin(crashed.id, model); // what a run that died inside the load leaves
    launch({"nodlet"});
    desktop->finishWork();
    ASSERT_EQ(app->nodlets().size(), 2u);
    EXPECT_EQ(app->nodlets()[0]->modelKey(), "blank");
    // The caption has to contain the file's name, so that the user learns which model was held
    // back.
    EXPECT_NE(app->nodlets()[0]->caption().text().toStdString().find("figure.glb"), std::string::npos);
    EXPECT_EQ(app->nodlets()[1]->modelKey(), model) << "the other figure loads its model";
    // Neither load left a mark behind: the next start loads what is stored again.
    EXPECT_EQ(LoadMarks::takeLeftOver(crashed.id), std::nullopt);
    EXPECT_EQ(LoadMarks::takeLeftOver(fine.id), std::nullopt);
}

TEST_F(AppDelegateTest, ADemoRunRestoresNothingAndStoresNothing) {
    NodletRecord stored;
    stored.x = 10;
    stored.y = 40;
    storeList({stored});
    // The raw stored bytes, so that the comparison at the end notices a change to any record, not
    // just to the one stored here.
    const auto before = Defaults::standard().data("nodlets");
    // The path looks like a flag on purpose: as the element after --demo it is still the model,
    // and the figure appears all the same.
    launch({"nodlet", "--demo", "--figure.glb"});
    ASSERT_EQ(app->nodlets().size(), 1u);
    const auto demo = app->nodlets()[0];
    EXPECT_TRUE(demo->ephemeral);
    EXPECT_EQ(demo->frame().height, 360);
    EXPECT_NE(demo->record().id, stored.id);

    // A figure added beside the demo figure is as unsaved as it is.
    const auto added = app->newNodlet(demo);
    desktop->advance(1);
    desktop->finishWork();
    EXPECT_TRUE(added->ephemeral);
    // Moving, resizing and quitting are occasions on which an ordinary figure's record gets
    // written. For ephemeral ones none of them may touch the store.
    added->resetPosition();
    added->setHeight(500);
    app->terminate();
    EXPECT_EQ(Defaults::standard().data("nodlets"), before);
}

TEST_F(AppDelegateTest, TheDemoFigureStandsWhereANewFigureBesideTheFirstStoredOneWouldGo) {
    NodletRecord first, second;
    first.height = 300;
    first.x = 600;
    first.y = 80;
    second.x = 100;
    second.y = 500;
    storeList({first, second});
    launch({"nodlet", "--demo", "figure.glb"});
    ASSERT_EQ(app->nodlets().size(), 1u);
    const auto demo = app->nodlets()[0];
    // The offset comes from the first stored figure's height, 300, and not from the demo figure's
    // own: 85% of the width 300 * aspect. The second record lies elsewhere, so using it by mistake
    // would show.
    EXPECT_NEAR(demo->frame().x, 600 - 0.85 * 300 * NodletController::aspect, 1e-9);
    EXPECT_EQ(demo->frame().y, 80);
    EXPECT_EQ(demo->frame().height, AppDelegate::demoHeight);
}

TEST_F(AppDelegateTest, NewNodletGoesBesideItsNeighbourIsStoredAndOpensItsIntakeLater) {
    NodletRecord record;
    record.height = 300;
    record.x = 600;
    record.y = 80;
    auto neighbour = spawn(record);
    const auto added = app->newNodlet(neighbour);
    desktop->finishWork();
    ASSERT_EQ(app->nodlets().size(), 2u);
    EXPECT_EQ(app->nodlets()[1], added);
    EXPECT_FALSE(added->ephemeral);
    EXPECT_EQ(added->frame().height, 300);
    EXPECT_NEAR(added->frame().x, 600 - 0.85 * 300 * NodletController::aspect, 1e-9);
    EXPECT_EQ(added->frame().y, 80);
    // Looked up before anything is moved or quit, so the new figure must have been stored when it
    // was added, with the position and height it was given.
    const auto saved = storedRecord(added->record().id);
    ASSERT_TRUE(saved);
    EXPECT_NEAR(*saved->x, added->frame().x, 1e-9);
    EXPECT_EQ(saved->height, 300);

    // Virtual time stops 0.05 before the delay is over, when nothing may be open yet. The next 0.1
    // takes it 0.05 past the delay, and the intake must have been presented exactly once.
    desktop->advance(AppDelegate::newFigureIntakeDelay - 0.05);
    EXPECT_TRUE(intake->presented.empty());
    desktop->advance(0.1);
    EXPECT_EQ(intake->presented.size(), 1u);
    EXPECT_TRUE(added->intakeOpen());
}

TEST_F(AppDelegateTest, RemoveTakesAFigureOutButNeverTheLastOrOneBeingMade) {
    auto a = spawn();
    app->remove(a);
    EXPECT_EQ(app->nodlets().size(), 1u) << "the last figure stays";
    EXPECT_FALSE(a->closed());

    // With a second figure present, the rule about the last one no longer applies, so the refusal
    // below can only come from the generating phase.
    auto b = spawn();
    // Stored first, so that the missing record at the end shows that remove() deleted it.
    b->saveRecord();
    b->setPhase(NodletController::Phase::generating);
    app->remove(b);
    EXPECT_EQ(app->nodlets().size(), 2u) << "not while its run is in flight";

    b->setPhase(NodletController::Phase::personal);
    app->remove(b);
    ASSERT_EQ(app->nodlets().size(), 1u);
    EXPECT_EQ(app->nodlets()[0], a);
    EXPECT_TRUE(b->closed());
    EXPECT_FALSE(storedRecord(b->record().id));
}

TEST_F(AppDelegateTest, QuittingWritesEveryFigureBackAndRestoresADeletedRecord) {
    auto a = spawn();
    auto b = spawn();
    a->saveRecord();
    b->saveRecord();
    a->setHeight(500);
    // Set on the stage and not through the controller, so quitting has to fetch the angle from
    // there.
    a->stage()->setModelYaw(0.25f);
    b->resetPosition();
    // b's record is gone from the store by now. Writing back must therefore add records that are
    // missing and not just update those it finds.
    NodletStore::remove(b->record().id); // another writer took it out
    app->terminate();
    for (const auto& c : {a, b}) {
        const auto saved = storedRecord(c->record().id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->x, c->frame().x);
        EXPECT_EQ(saved->y, c->frame().y);
        EXPECT_EQ(saved->height, c->frame().height);
        EXPECT_EQ(saved->yaw, c->stage()->modelYaw());
    }
    // The loop only compares the store with the figures. These fixed values make sure that the
    // changes themselves arrived and that the two sides don't agree on old ones.
    EXPECT_EQ(storedRecord(a->record().id)->height, 500);
    EXPECT_FLOAT_EQ(storedRecord(a->record().id)->yaw, 0.25f);
}

TEST_F(AppDelegateTest, ReopeningBringsLostFiguresBackAndOpensTheSettingsOnGeneral) {
    // The screen covers x from 3000 to 4440. The figure at 3100 stands on it, while the one at 100
    // is on no screen once this is the only one left.
    const ScreenInfo far{{3000, 0, 1440, 900}, {3000, 25, 1440, 875}};
    desktop->screenList.push_back(far);
    NodletRecord there, here;
    there.x = 3100;
    there.y = 100;
    here.x = 100;
    here.y = 100;
    auto kept = spawn(there);
    auto lost = spawn(here);
    // The screen the second stood on is gone.
    desktop->screenList = {far};
    const int frontsBefore = window->fronts;
    app->reopen();
    EXPECT_EQ(kept->frame().origin(), (ScreenPoint{3100, 100}));
    EXPECT_EQ(lost->frame().origin(),
              NodletController::defaultOrigin(lost->frame().width, lost->frame().height, far));
    // One counter covers both figures, so bringing each of them to the front adds at least two.
    EXPECT_GE(window->fronts - frontsBefore, 2);
    EXPECT_EQ(app->settingsTab(), SettingsTab::general);
    ASSERT_TRUE(app->settingsWindow());
    EXPECT_TRUE(app->settingsWindow()->isVisible());
    app->settingsWindow()->hide();
}

TEST_F(AppDelegateTest, AScreenGoingAwayBringsBackOnlyTheFiguresItHeld) {
    const ScreenInfo second{{1440, 0, 1280, 720}, {1440, 0, 1280, 720}};
    desktop->screenList.push_back(second);
    NodletRecord onMain, onSecond, across;
    onMain.x = 100;
    onMain.y = 100;
    onSecond.x = 2000;
    onSecond.y = 100;
    // The second screen begins at 1440, so 140 points of this figure lie to the left of it and
    // remain when that screen goes.
    across.x = 1300; // mostly on the second screen, partly on the main one
    across.y = 100;
    auto a = spawn(onMain), b = spawn(onSecond), c = spawn(across);
    desktop->screenList.pop_back();
    const int frontsBefore = window->fronts;
    app->screensChanged();
    EXPECT_EQ(a->frame().origin(), (ScreenPoint{100, 100}));
    EXPECT_EQ(b->frame().origin(), NodletController::defaultOrigin(b->frame().width, b->frame().height,
                                                                   desktop->screenList.front()));
    // No test step saved this figure, so the new position was stored by screensChanged() itself.
    EXPECT_EQ(storedRecord(b->record().id)->x, b->frame().x) << "stored where it came back";
    EXPECT_EQ(c->frame().origin(), (ScreenPoint{1300, 100})) << "still within reach";
    // Unlike reopen(), a change of screens brings no window to the front and opens no settings.
    EXPECT_EQ(window->fronts, frontsBefore) << "nothing else happens";
    EXPECT_FALSE(app->settingsWindow());
}

TEST_F(AppDelegateTest, FramesFollowTheMainScreensBottomWhenItMoves) {
    // Another monitor, 260 points shorter, became the main one: screen points now start 260 higher up
    // the window system's screen, and a window that stayed where it stands is 260 points lower in them.
    NodletRecord record;
    record.x = 500;
    record.y = 400;
    auto a = spawn(record);
    // The argument is added to y alone: 400 - 260 = 140. The call with 0 further down must leave
    // the figure at 140, which shows that an earlier shift isn't applied again.
    app->screensChanged(-260);
    EXPECT_EQ(a->frame().origin(), (ScreenPoint{500, 140}));
    EXPECT_EQ(window->frame, a->frame()) << "the window is told, and stays where it stands";
    EXPECT_EQ(storedRecord(a->record().id)->y, 140);
    app->screensChanged(0);
    EXPECT_EQ(a->frame().origin(), (ScreenPoint{500, 140}));
}

TEST_F(AppDelegateTest, TheAITabGivesWayToGeneralWhileAnOrderServerIsConfigured) {
    // The variable is looked at each time the settings are shown: once it is unset below, the same
    // call reaches the AI tab. Unsetting it also keeps later tests in this process out of paid
    // mode.
    setenv("NODLET_API_BASE", "https://orders.example.com", 1);
    app->showSettings(SettingsTab::ai);
    EXPECT_EQ(app->settingsTab(), SettingsTab::general);
    unsetenv("NODLET_API_BASE");
    app->showSettings(SettingsTab::ai);
    EXPECT_EQ(app->settingsTab(), SettingsTab::ai);
    app->settingsWindow()->hide();
}

} // namespace
} // namespace nodlet
