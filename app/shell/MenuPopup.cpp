/*
 * Turns a tree of plain menu items into Qt menus, recursing once per submenu, and can show the
 * result until it closes. The items are read only while building; what a click needs later is
 * copied into the menu's connections.
 */
#include "shell/MenuPopup.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QTimer>

namespace nodlet::MenuPopup {

namespace {

void fill(QMenu& menu, const std::vector<MenuItem>& items) {
    menu.setToolTipsVisible(true);
    for (const MenuItem& item : items) {
        const QString title = QString::fromStdString(item.title);
        switch (item.kind) {
        case MenuItem::Kind::separator:
            menu.addSeparator();
            break;
        case MenuItem::Kind::header: {
            // Not every style draws a section's text, so a header is an item of its own.
            QAction* header = menu.addAction(title);
            header->setEnabled(false);
            QFont font = header->font();
            font.setBold(true);
            header->setFont(font);
            break;
        }
        case MenuItem::Kind::submenu: {
            QMenu* sub = menu.addMenu(title);
            sub->setEnabled(item.enabled);
            // In its parent a submenu appears as its menuAction(), so the tooltip goes there and
            // not on the QMenu.
            if (!item.toolTip.empty()) sub->menuAction()->setToolTip(QString::fromStdString(item.toolTip));
            fill(*sub, item.children);
            break;
        }
        case MenuItem::Kind::action: {
            // The text after a tab is drawn in the shortcut column, without binding the keys.
            const QString text =
                item.shortcut.empty() ? title : title + u'\t' + QString::fromStdString(item.shortcut);
            QAction* action = menu.addAction(text);
            action->setEnabled(item.enabled);
            // Qt ignores setChecked() on an action that isn't checkable, so a checked item is made
            // checkable even when its own flag is off.
            action->setCheckable(item.checkable || item.checked);
            action->setChecked(item.checked);
            if (!item.toolTip.empty()) action->setToolTip(QString::fromStdString(item.toolTip));
            if (item.action) {
                QObject::connect(action, &QAction::triggered, action, [work = item.action] {
                    // The timer's context is the application object, because exec() destroys the
                    // menu on return and a timer tied to the action would be dropped with it.
                    QTimer::singleShot(0, QCoreApplication::instance(), work);
                });
            }
            break;
        }
        }
    }
}

} // namespace

std::unique_ptr<QMenu> build(const MenuSpec& spec, QWidget* parent) {
    auto menu = std::make_unique<QMenu>(parent);
    fill(*menu, spec.items);
    return menu;
}

void exec(const MenuSpec& spec, QPoint globalPosition) {
    const auto menu = build(spec);
    if (menu->isEmpty()) return;
    menu->exec(globalPosition);
}

} // namespace nodlet::MenuPopup
