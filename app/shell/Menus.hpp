#pragma once
// The application's menus as plain data (MenuSpec): each figure's context menu with its Customize
// submenu, built afresh from the figure's state on every right click, and the tray's menu. Every action
// holds the application and the figure weakly and does nothing once either is gone.
#include "shell/MenuSpec.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace nodlet {

class AppDelegate;
class NodletController;
class NodletRig;

namespace Menus {

/// How many user-perceived characters of a figure's last error head its context menu.
inline constexpr std::size_t errorHeadLength = 70;
/// The context menu's height items, in points.
inline constexpr struct {
    const char* title;
    double height;
} sizes[] = {{"Small", 220}, {"Medium", 360}, {"Large", 540}, {"Huge", 800}};
/// The step of "Raise Neck" and "Lower Neck", a fraction of the model height.
inline constexpr float neckStep = 0.02f;

/// The context menu of `figure`: its last error, "Make It You…" (blank figures), "New Nodlet…",
/// "Remove This Nodlet" (two figures or more; disabled while the figure's run is in flight), "Bonk!",
/// "Customize", "Settings…" and "Quit Nodlet".
MenuSpec contextMenu(const std::shared_ptr<AppDelegate>& app,
                     const std::shared_ptr<NodletController>& figure);
/// The Customize submenu: the layer of every figure, "Reset Position", this figure's size and its neck.
std::vector<MenuItem> customizeMenu(const std::shared_ptr<AppDelegate>& app,
                                    const std::shared_ptr<NodletController>& figure);
/// The application's own items where the desktop has a tray: "Settings…" and "Quit Nodlet".
MenuSpec trayMenu(const std::shared_ptr<AppDelegate>& app);

/// "Neck (56% of height)" for a rig whose neck sits at 0.56 of its height; "Neck" without a rig.
std::string neckHeader(const NodletRig* rig);

} // namespace Menus
} // namespace nodlet
