// A menu description as a QMenu: headers, shortcut texts, tooltips, check marks, submenus, and actions
// that run only once the menu has closed.
#include "shell/MenuPopup.hpp"

#include "support/QtApp.hpp"

#include <QAction>
#include <gtest/gtest.h>

using namespace nodlet;

// Builds a menu from one description that holds a header, plain and disabled actions, a separator
// and a submenu, then reads the result back through the Qt actions. It is never shown on screen:
// triggering the actions directly is enough to see that the callbacks wait for the event loop.
// Separators and headers take up positions too, so six items give six actions, and the indexes
// below follow the order of the description.
TEST(MenuPopup, BuildsEveryKindOfItemAndRunsTheChosenOneAfterTheMenuCloses) {
    int bonks = 0, floats = 0;
    MenuItem bonk{MenuItem::Kind::action, "Bonk!", "Give it a tap", "", true, false, false, {},
                  [&] { ++bonks; }};
    MenuItem quit{MenuItem::Kind::action, "Quit Nodlet", "", "Ctrl+Q", true, false, false, {}, {}};
    MenuItem disabled{MenuItem::Kind::action, "Raise Neck", "", "", false, false, false, {}, {}};
    MenuItem floating{MenuItem::Kind::action, "Float Above All Windows", "", "", true, true, true, {},
                      [&] { ++floats; }};
    // The three flags are enabled, checked and checkable, in that order. This item can be checked
    // but is not, while the floating one is both, which gives the submenu one mark of each sort.
    MenuItem below{MenuItem::Kind::action, "Above Desktop Icons", "", "", true, false, true, {}, {}};
    MenuItem position{MenuItem::Kind::submenu, "Position", "", "", true, false, false, {below, floating}, {}};
    const MenuSpec spec{
        {MenuItem::header("Neck (56% of height)"), bonk, disabled, MenuItem::separator(), position, quit}};

    const auto menu = MenuPopup::build(spec);
    EXPECT_TRUE(menu->toolTipsVisible());
    const auto actions = menu->actions();
    ASSERT_EQ(actions.size(), 6);
    EXPECT_EQ(actions[0]->text(), "Neck (56% of height)");
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[0]->font().bold());
    EXPECT_EQ(actions[1]->toolTip(), "Give it a tap");
    EXPECT_FALSE(actions[2]->isEnabled());
    EXPECT_TRUE(actions[3]->isSeparator());
    EXPECT_EQ(actions[5]->text(), "Quit Nodlet\tCtrl+Q") << "shown in the shortcut column";
    EXPECT_TRUE(actions[5]->shortcut().isEmpty()) << "shown only, not bound";

    QMenu* sub = actions[4]->menu();
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(actions[4]->text(), "Position");
    EXPECT_TRUE(sub->toolTipsVisible());
    ASSERT_EQ(sub->actions().size(), 2);
    EXPECT_TRUE(sub->actions()[0]->isCheckable());
    EXPECT_FALSE(sub->actions()[0]->isChecked());
    EXPECT_TRUE(sub->actions()[1]->isChecked());

    actions[1]->trigger();
    sub->actions()[1]->trigger();
    EXPECT_EQ(bonks, 0) << "not while the menu is still being handled";
    // Delivers both deferred callbacks. The second came from the submenu, so nested items are put
    // off in the same way.
    QCoreApplication::processEvents();
    EXPECT_EQ(bonks, 1);
    EXPECT_EQ(floats, 1);
}
