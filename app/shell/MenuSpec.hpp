#pragma once
// A menu as plain data: what the context menu and the tray menu show, built fresh for every opening and
// turned into a QMenu only at the moment it pops up. Tests read it without a display.
#include <functional>
#include <string>
#include <vector>

namespace nodlet {

struct MenuItem {
    enum class Kind { action, separator, header, submenu };
    Kind kind = Kind::action;
    std::string title;
    std::string toolTip;
    std::string shortcut; ///< shown only, for example "Ctrl+Q"
    bool enabled = true;
    bool checked = false;
    bool checkable = false;
    std::vector<MenuItem> children;      ///< a submenu's items
    std::function<void()> action;        ///< holds its owner weakly; does nothing once it is gone

    static MenuItem separator() { return MenuItem{Kind::separator, {}, {}, {}, false, false, false, {}, {}}; }
    static MenuItem header(std::string title) {
        return MenuItem{Kind::header, std::move(title), {}, {}, false, false, false, {}, {}};
    }
};

struct MenuSpec {
    std::vector<MenuItem> items;
};

} // namespace nodlet
