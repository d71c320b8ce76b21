/*
 * Builds menu trees from the state of the application and a figure at the moment of the call.
 * Labels, check marks and disabled items are snapshots, while the callbacks fetch their objects
 * again when they run. contextMenu() nests the result of customizeMenu() as a submenu, and the
 * neck entries there go through moveNeck(), which changes the rig and the stored preference
 * together.
 */
#include "shell/Menus.hpp"

#include "platform/Text.hpp"
#include "shell/AppDelegate.hpp"
#include "shell/NodletController.hpp"
#include "state/Prefs.hpp"

#include <cmath>
#include <cstdio>

namespace nodlet::Menus {

namespace {

MenuItem action(std::string title, std::function<void()> run) {
    MenuItem item;
    item.title = std::move(title);
    item.action = std::move(run);
    return item;
}

// Wraps work on the figure (and the application) so that it holds both weakly and does nothing once
// either is gone, or once the figure has been taken off the desktop.
template <typename Work>
std::function<void()> onFigure(const std::shared_ptr<AppDelegate>& app,
                               const std::shared_ptr<NodletController>& figure, Work work) {
    return [weakApp = std::weak_ptr<AppDelegate>(app), weakFigure = std::weak_ptr<NodletController>(figure),
            work] {
        // The locked pointers stay in scope until the work returns, so neither object can be
        // destroyed in the middle of it, even if the work removes the figure.
        const auto app = weakApp.lock();
        const auto figure = weakFigure.lock();
        // closed() is tested apart from the lock because a closed controller can still be alive,
        // for example while a model load holds it.
        if (!app || !figure || figure->closed()) return;
        work(*app, *figure);
    };
}

template <typename Work> std::function<void()> onApp(const std::shared_ptr<AppDelegate>& app, Work work) {
    return [weakApp = std::weak_ptr<AppDelegate>(app), work] {
        if (const auto app = weakApp.lock()) work(*app);
    };
}

MenuItem settingsItem(const std::shared_ptr<AppDelegate>& app) {
    MenuItem item =
        action("Settings\u2026", onApp(app, [](AppDelegate& a) { a.showSettings(SettingsTab::general); }));
    item.shortcut = "Ctrl+,";
    return item;
}

MenuItem quitItem(const std::shared_ptr<AppDelegate>& app) {
    return action("Quit Nodlet", onApp(app, [](AppDelegate& a) { a.quit(); }));
}

// Moves the neck, keeps what the rig made of it for every figure of the same model, and wobbles.
void moveNeck(NodletController& figure, std::optional<float> fraction) {
    const auto rig = figure.stage()->rig();
    // Without a rig there is no neck to move, so nothing is stored and the figure doesn't wobble.
    if (!rig) return;
    if (fraction) {
        rig->setNeck(*fraction);
        // The fraction is read back from the rig, not taken from the argument, so the stored value
        // matches the neck on screen even if the rig adjusted the request.
        Prefs::setNeckOverride(rig->neckFraction(), figure.modelKey());
    } else {
        rig->setNeck(rig->autoNeckFraction());
        // Storing no value, where the detected fraction could have been written, keeps an
        // automatic neck distinct from one set by hand.
        Prefs::setNeckOverride(std::nullopt, figure.modelKey());
    }
    figure.view().excitedWobble();
}

} // namespace

std::string neckHeader(const NodletRig* rig) {
    if (!rig) return "Neck";
    // The product is computed in single precision, as the rig keeps its neck: 0.56 gives 56, not 56.0000…1.
    const float percent = rig->neckFraction() * 100.0f;
    char text[64];
    // Rounded to a whole percent: one "Raise Neck" from 0.56 gives 0.58 and the text "Neck (58% of
    // height)". The doubled percent sign prints one.
    std::snprintf(text, sizeof text, "Neck (%.0f%% of height)", double(percent));
    return text;
}

MenuSpec contextMenu(const std::shared_ptr<AppDelegate>& app,
                     const std::shared_ptr<NodletController>& figure) {
    MenuSpec menu;
    auto& items = menu.items;
    if (const auto& error = figure->lastError()) {
        MenuItem head;
        // The title is cut to errorHeadLength characters to keep the menu narrow; the tooltip
        // below carries the whole message.
        head.title = "\u26A0\uFE0E " + Text::prefixCharacters(*error, errorHeadLength);
        head.toolTip = *error;
        head.enabled = false;
        items.push_back(std::move(head));
        items.push_back(MenuItem::separator());
    }
    if (figure->phase() == NodletController::Phase::blank)
        items.push_back(
            action("Make It You\u2026",
                   onFigure(app, figure, [](AppDelegate&, NodletController& c) { c.openIntake({}); })));
    items.push_back(action("New Nodlet\u2026", onFigure(app, figure, [](AppDelegate& a, NodletController& c) {
                               a.newNodlet(c.shared_from_this());
                           })));
    // With a single figure the entry is left out altogether, so this menu offers no way to remove
    // the only one.
    if (app->nodlets().size() >= 2) {
        // Chosen while the menu is still open: the removal waits until the menu has closed, so the
        // figure's window is never destroyed under the menu that it popped up.
        MenuItem remove =
            action("Remove This Nodlet", onFigure(app, figure, [](AppDelegate& a, NodletController& c) {
                       a.removeLater(c.shared_from_this());
                   }));
        // During a run the entry stays visible but disabled, so that its tooltip can explain why.
        if (figure->isRunInFlight()) {
            remove.enabled = false;
            remove.toolTip = "This Nodlet is being made. Remove it once it’s done.";
        }
        items.push_back(std::move(remove));
    }
    items.push_back(MenuItem::separator());
    items.push_back(action(
        "Bonk!", onFigure(app, figure, [](AppDelegate&, NodletController& c) { c.view().excitedWobble(); })));
    MenuItem customize;
    customize.kind = MenuItem::Kind::submenu;
    customize.title = "Customize";
    customize.children = customizeMenu(app, figure);
    items.push_back(std::move(customize));
    items.push_back(MenuItem::separator());
    items.push_back(settingsItem(app));
    items.push_back(quitItem(app));
    return menu;
}

std::vector<MenuItem> customizeMenu(const std::shared_ptr<AppDelegate>& app,
                                    const std::shared_ptr<NodletController>& figure) {
    std::vector<MenuItem> items;
    items.push_back(MenuItem::header("Position"));
    // A layer applies to every figure, so the callback goes through onApp and still works if this
    // figure goes away; the check mark is read from this figure alone.
    for (const DesktopLayer layer : DesktopLayers::all) {
        MenuItem item = action(std::string(DesktopLayers::title(layer)),
                               onApp(app, [layer](AppDelegate& a) { a.applyLayerToAll(layer); }));
        item.checkable = true;
        item.checked = figure->layer() == layer;
        items.push_back(std::move(item));
    }
    items.push_back(action("Reset Position", onFigure(app, figure, [](AppDelegate&, NodletController& c) {
                               c.resetPosition();
                           })));

    items.push_back(MenuItem::separator());
    items.push_back(MenuItem::header("Size"));
    for (const auto& size : sizes) {
        // Copied into a local so that the callback captures the plain number.
        const double height = size.height;
        MenuItem item = action(size.title, onFigure(app, figure, [height](AppDelegate&, NodletController& c) {
                                   c.setHeight(height);
                               }));
        item.checkable = true;
        // Heights are doubles, so a match within one point counts: 360.4 checks "Medium", 361
        // checks nothing. The sizes lie at least 140 points apart, so no two can be checked
        // together.
        item.checked = std::abs(figure->frame().height - height) < 1.0;
        items.push_back(std::move(item));
    }

    items.push_back(MenuItem::separator());
    // The rig may be null here, in which case the header shows no percentage.
    items.push_back(MenuItem::header(neckHeader(figure->stage()->rig().get())));
    items.push_back(action("Raise Neck", onFigure(app, figure, [](AppDelegate&, NodletController& c) {
                               // The rig is fetched at the click, so the step starts from the
                               // neck's position then, not from the percentage shown in the
                               // header.
                               if (const auto rig = c.stage()->rig())
                                   moveNeck(c, rig->neckFraction() + neckStep);
                           })));
    items.push_back(action("Lower Neck", onFigure(app, figure, [](AppDelegate&, NodletController& c) {
                               if (const auto rig = c.stage()->rig())
                                   moveNeck(c, rig->neckFraction() - neckStep);
                           })));
    items.push_back(action("Auto-Detect Neck", onFigure(app, figure, [](AppDelegate&, NodletController& c) {
                               moveNeck(c, std::nullopt);
                           })));
    return items;
}

MenuSpec trayMenu(const std::shared_ptr<AppDelegate>& app) {
    MenuSpec menu;
    menu.items.push_back(settingsItem(app));
    menu.items.push_back(MenuItem::separator());
    MenuItem quit = quitItem(app);
    // Set on the tray's copy only; the context menu's quit item comes from the same helper and
    // shows no shortcut.
    quit.shortcut = "Ctrl+Q";
    menu.items.push_back(std::move(quit));
    return menu;
}

} // namespace nodlet::Menus
