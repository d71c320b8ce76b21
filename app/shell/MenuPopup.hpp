#pragma once
// A MenuSpec as a QMenu: titles with their shortcut texts (shown, not bound), tooltips visible, section
// headers as disabled bold items, check marks, submenus. A chosen item's action runs on a later turn of
// the event loop, once the menu is closed, so an action may remove the figure whose window opened it.
#include "shell/MenuSpec.hpp"

#include <QMenu>
#include <QPoint>
#include <memory>

namespace nodlet::MenuPopup {

/// Builds the menu (and its submenus, owned by it).
std::unique_ptr<QMenu> build(const MenuSpec& spec, QWidget* parent = nullptr);
/// Pops the menu up at a global position (Qt's coordinates) and returns once it is closed.
void exec(const MenuSpec& spec, QPoint globalPosition);

} // namespace nodlet::MenuPopup
