// The context menu as plain data: what it shows for each state of a figure, and what its items do.
#include "ControllerFixture.hpp"

#include "platform/Defaults.hpp"
#include "shell/AppDelegate.hpp"
#include "shell/MenuPopup.hpp"
#include "shell/Menus.hpp"
#include "state/Prefs.hpp"
#include "support/QtApp.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

namespace nodlet {
namespace {

struct MenusTest : test::ControllerTest {
    int quits = 0;
    std::shared_ptr<AppDelegate> app = AppDelegate::make({
        .parts = [this] { return parts(); },
        .quit = [this] { ++quits; },
        .queue = desktop->queue,
    });

    std::shared_ptr<NodletController> spawn(NodletRecord record = {}) {
        // Pending work is finished before the figure is handed out, so that tests can use its
        // stage and rig at once.
        auto c = app->spawn(record, std::nullopt, false);
        desktop->finishWork();
        return c;
    }
};

std::string describe(const MenuItem& item) {
    switch (item.kind) {
    case MenuItem::Kind::separator:
        return "-";
    case MenuItem::Kind::header:
        return "[" + item.title + "]";
    default:
        // Both marks can follow a title, with "(off)" first. A submenu also ends up here and shows
        // its title only, since its children are left out.
        return item.title + (item.enabled ? "" : " (off)") + (item.checked ? " (on)" : "");
    }
}

std::vector<std::string> titles(const std::vector<MenuItem>& items) {
    std::vector<std::string> out;
    for (const MenuItem& item : items)
        out.push_back(describe(item));
    return out;
}

// Searches depth first and returns the first match, so an item inside a submenu is found by its
// title alone. The pointer leads into the given list and is valid only as long as that list lives.
const MenuItem* find(const std::vector<MenuItem>& items, const std::string& title) {
    for (const MenuItem& item : items) {
        if (item.title == title) return &item;
        if (const MenuItem* inner = find(item.children, title)) return inner;
    }
    return nullptr;
}

void choose(const MenuSpec& menu, const std::string& title) {
    const MenuItem* item = find(menu.items, title);
    // Stops on a missing item or an empty action, either of which would otherwise crash. It does
    // not look at whether the item is enabled.
    ASSERT_TRUE(item && item->action) << title;
    item->action();
}

TEST_F(MenusTest, TheContextMenuFollowsTheFiguresState) {
    using Phase = NodletController::Phase;
    struct Row {
        const char* name;
        Phase phase;
        bool error;
        int figures;
        std::vector<std::string> expected;
    };
    const std::string warning = "\u26A0\uFE0E Couldn’t make it.";
    const std::vector<std::string> tail = {"-", "Bonk!", "Customize", "-", "Settings…", "Quit Nodlet"};
    // The head is taken by value, so each row extends its own copy and the shared tail stays
    // unchanged.
    const auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const Row rows[] = {
        {"blank, alone", Phase::blank, false, 1, with({"Make It You…", "New Nodlet…"})},
        {"blank, two", Phase::blank, false, 2, with({"Make It You…", "New Nodlet…", "Remove This Nodlet"})},
        {"personal, alone", Phase::personal, false, 1, with({"New Nodlet…"})},
        {"personal, two", Phase::personal, false, 2, with({"New Nodlet…", "Remove This Nodlet"})},
        {"generating, two", Phase::generating, false, 2, with({"New Nodlet…", "Remove This Nodlet (off)"})},
        {"with an error", Phase::blank, true, 2,
         with({warning + " (off)", "-", "Make It You…", "New Nodlet…", "Remove This Nodlet"})},
    };
    for (const Row& row : rows) {
        auto c = spawn();
        if (row.figures == 2) spawn();
        c->setPhase(row.phase);
        if (row.error) c->setLastError("Couldn’t make it.");
        const MenuSpec menu = c->contextMenu();
        EXPECT_EQ(titles(menu.items), row.expected) << row.name;
        if (row.phase == Phase::generating) {
            EXPECT_FALSE(find(menu.items, "Remove This Nodlet")->toolTip.empty()) << "says why it is off";
        }
        EXPECT_EQ(find(menu.items, "Settings…")->shortcut, "Ctrl+,") << row.name;
        // The last figure cannot be removed, so emptying the list is not enough. The delegate is
        // replaced below, and the next row starts with no figures.
        while (app->nodlets().size() > 1)
            app->remove(app->nodlets().back());
        app->remove(c); // the last one stays
        app = AppDelegate::make({.parts = [this] { return parts(); }, .quit = {}, .queue = desktop->queue});
    }
}

TEST_F(MenusTest, TheErrorHeadIsSeventyCharactersWithTheWholeTextAsItsTip) {
    std::string ascii;
    for (int i = 0; i < 100; ++i)
        ascii += char('a' + i % 26);
    std::string combining, combiningHead; // "e" with an acute accent: two code points, one character
    for (int i = 0; i < 80; ++i) {
        combining += "e\u0301";
        if (i < 70) combiningHead += "e\u0301";
    }
    std::string emoji, emojiHead; // a family: four people joined into one character, then a flag
    for (int i = 0; i < 40; ++i) {
        // Each pair is two visible characters but nine code points, seven for the family and two
        // for the flag. The 35 pairs in the expected head make 70 characters and 315 code points,
        // so a cut by code points or bytes would fail here.
        const std::string pair =
            "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\U0001F1E9\U0001F1EA";
        emoji += pair;
        if (i < 35) emojiHead += pair;
    }
    const struct {
        std::string error, head;
    } rows[] = {
        {ascii, ascii.substr(0, 70)}, {combining, combiningHead}, {emoji, emojiHead}, {"short", "short"}};
    auto c = spawn();
    for (const auto& row : rows) {
        c->setLastError(row.error);
        const MenuSpec menu = c->contextMenu();
        ASSERT_GE(menu.items.size(), 2u);
        EXPECT_EQ(menu.items[0].title, "\u26A0\uFE0E " + row.head);
        EXPECT_EQ(menu.items[0].toolTip, row.error);
        EXPECT_FALSE(menu.items[0].enabled);
        EXPECT_FALSE(menu.items[0].action);
        EXPECT_EQ(menu.items[1].kind, MenuItem::Kind::separator);
    }
}

TEST_F(MenusTest, CustomizeShowsLayerSizeAndNeck) {
    // Set before the figure is spawned, so that it starts out on this layer.
    Prefs::setLayer(DesktopLayer::aboveIcons);
    auto c = spawn();
    // 360.4 still counts as Medium, while 361 below counts as no size at all. The mark therefore
    // depends on a tolerance of less than a point, not on the nearest size.
    c->setHeight(360.4);
    c->stage()->rig()->setNeck(0.56f);
    EXPECT_EQ(titles(find(c->contextMenu().items, "Customize")->children),
              (std::vector<std::string>{
                  "[Position]", "Behind Desktop Icons (lifts on hover)", "Above Desktop Icons (on)",
                  "Float Above All Windows", "Reset Position", "-", "[Size]", "Small", "Medium (on)", "Large",
                  "Huge", "-", "[Neck (56% of height)]", "Raise Neck", "Lower Neck", "Auto-Detect Neck"}));
    // Within one point of a size: on; a point off: none is.
    c->setHeight(361);
    // The children are copied, because the menu they come from is a temporary that is gone after
    // this statement.
    const auto customize = find(c->contextMenu().items, "Customize")->children;
    for (const MenuItem& item : customize) {
        // The layer's mark is left out of the check, as it rightly stays on whatever the height
        // is.
        if (item.checkable && item.title != "Above Desktop Icons") {
            EXPECT_FALSE(item.checked) << item.title;
        }
    }
    c->setHeight(219.2);
    EXPECT_TRUE(find(c->contextMenu().items, "Small")->checked);
}

TEST_F(MenusTest, TheNeckHeaderNeedsARig) {
    EXPECT_EQ(Menus::neckHeader(nullptr), "Neck");
    auto c = spawn();
    for (const auto& [fraction, header] :
         {std::pair{0.56f, "Neck (56% of height)"}, std::pair{0.9f, "Neck (90% of height)"},
          std::pair{0.2f, "Neck (20% of height)"}}) {
        // 0.9f is stored slightly below 0.9, so cutting the percentage off instead of rounding it
        // could show 89.
        c->stage()->rig()->setNeck(fraction);
        EXPECT_EQ(Menus::neckHeader(c->stage()->rig().get()), header) << fraction;
    }
}

TEST_F(MenusTest, NeckItemsMoveTheNeckAndKeepItForTheModel) {
    auto c = spawn();
    const auto rig = c->stage()->rig();
    ASSERT_TRUE(rig);
    // One step is 0.02. Raising from 0.89 would give 0.91 and is held at 0.9, and lowering from
    // there gives 0.88. The stored value is the one after the limit, not the one asked for.
    rig->setNeck(0.89f);
    choose(c->contextMenu(), "Raise Neck");
    EXPECT_FLOAT_EQ(rig->neckFraction(), 0.9f) << "clamped by the rig";
    EXPECT_EQ(Prefs::neckOverride("blank"), 0.9f);
    choose(c->contextMenu(), "Lower Neck");
    EXPECT_NEAR(rig->neckFraction(), 0.88f, 1e-6);
    EXPECT_NEAR(Prefs::neckOverride("blank").value_or(0), 0.88f, 1e-6);
    choose(c->contextMenu(), "Auto-Detect Neck");
    EXPECT_FLOAT_EQ(rig->neckFraction(), rig->autoNeckFraction());
    // Auto-detection removes the stored value instead of saving the detected one.
    EXPECT_FALSE(Prefs::neckOverride("blank"));
}

TEST_F(MenusTest, ALayerItemMovesEveryFigureAndIsStored) {
    auto a = spawn();
    auto b = spawn();
    // The two choices are made on different figures, and the second has to win for both. A choice
    // that moved only its own figure would leave the first one floating.
    choose(a->contextMenu(), "Float Above All Windows");
    choose(b->contextMenu(), "Above Desktop Icons");
    for (const auto& c : {a, b}) {
        EXPECT_EQ(c->layer(), DesktopLayer::aboveIcons);
        EXPECT_FALSE(c->lifted());
    }
    EXPECT_EQ(Defaults::standard().string("placement"), "aboveIcons");
    EXPECT_EQ(window->levels.back(), WindowLevel::aboveIcons);
}

TEST_F(MenusTest, ItemsWhoseFigureOrApplicationIsGoneDoNothing) {
    auto a = spawn();
    auto b = spawn();
    // Both menus are built while everything still exists, and their actions are called later, as
    // with a menu left open while its figure goes away.
    const MenuSpec menu = a->contextMenu();
    const MenuSpec tray = Menus::trayMenu(app);
    app->remove(a); // off the desktop: the items about it do nothing
    const auto storedBefore = Defaults::standard().data("nodlets");
    const ScreenRect frameBefore = a->frame();
    for (const char* title : {"Make It You…", "New Nodlet…", "Remove This Nodlet", "Bonk!", "Reset Position",
                              "Huge", "Raise Neck", "Auto-Detect Neck"})
        choose(menu, title);
    // Gives work that an action may have put off time to run, so that a late effect would show in
    // the checks below.
    desktop->advance(1);
    EXPECT_EQ(app->nodlets(), std::vector<std::shared_ptr<NodletController>>{b});
    EXPECT_EQ(a->frame(), frameBefore);
    EXPECT_TRUE(intake->presented.empty());

    // With the application gone as well, nothing does anything.
    const auto runAll = [](const std::vector<MenuItem>& items, const auto& self) -> void {
        // Walks submenus as well. The lambda gets itself as an argument because it cannot refer to
        // its own name while its type is being deduced.
        for (const MenuItem& item : items) {
            if (item.action) item.action();
            self(item.children, self);
        }
    };
    const MenuSpec other = b->contextMenu();
    // Drops the test's own references to the application and figures. The menus are still held,
    // and running their actions must do nothing.
    app.reset();
    a.reset();
    b.reset();
    runAll(menu.items, runAll);
    runAll(other.items, runAll);
    runAll(tray.items, runAll);
    desktop->advance(1);
    // The tray's Quit item was among those run, so a count of 0 shows that it too depends on a
    // living application.
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(Defaults::standard().data("nodlets"), storedBefore);
    EXPECT_FALSE(Prefs::neckOverride("blank"));
}

TEST_F(MenusTest, RemovingWaitsUntilTheMenuHasClosed) {
    auto a = spawn();
    spawn();
    std::size_t duringMenu = 0;
    bool triggered = false;
    // Showing the menu blocks in its own event loop, so the click has to be scheduled beforehand.
    // The timer fires inside that loop, and closing the menu there lets the call below return.
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        for (QAction* action : menu->actions())
            if (action->text() == "Remove This Nodlet") {
                action->trigger();
                triggered = true;
            }
        duringMenu = app->nodlets().size();
        menu->close();
    });
    MenuPopup::exec(a->contextMenu(), QPoint(100, 100));
    EXPECT_TRUE(triggered);
    EXPECT_EQ(duringMenu, 2u) << "not while the menu is open";
    // The Qt events go first, since they carry the actions put off by the menu. The figures' own
    // queue is drained after them.
    QApplication::processEvents();
    desktop->queue->drain();
    ASSERT_EQ(app->nodlets().size(), 1u);
    EXPECT_TRUE(a->closed());
    // The figure left over must be the other one, so the item removed the figure whose menu it was
    // in.
    EXPECT_NE(app->nodlets().front(), a);
}

TEST_F(MenusTest, TheTrayCarriesSettingsAndQuit) {
    const MenuSpec tray = Menus::trayMenu(app);
    EXPECT_EQ(titles(tray.items), (std::vector<std::string>{"Settings…", "-", "Quit Nodlet"}));
    EXPECT_EQ(find(tray.items, "Quit Nodlet")->shortcut, "Ctrl+Q");
    choose(tray, "Quit Nodlet");
    EXPECT_EQ(quits, 1);
}

} // namespace
} // namespace nodlet
