#pragma once
// The owner of everything on screen: the list of figure controllers (in creation order; the only strong
// owner of each), the settings window and its model. It restores the stored figures at launch (or shows
// the one unsaved demo figure), adds and removes figures for the menus, answers a reopen of the running
// application and writes every figure back when the application quits. Main thread only.
#include "cli/CLI.hpp"
#include "desktop/ScreenGeometry.hpp"
#include "panels/SettingsTab.hpp"
#include "platform/MainQueue.hpp"
#include "shell/NodletController.hpp"
#include "state/DesktopLayer.hpp"
#include "state/NodletRecord.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodlet {

class SettingsModel;
class SettingsWindow;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
  public:
    struct Options {
        /// What each new controller is made with (environment, window and intake factories).
        std::function<NodletController::Parts()> parts;
        /// Ends the application; quitting then writes every figure back through terminate().
        std::function<void()> quit;
        /// Delayed work (the new figure's intake); the process's main queue unless a test sets one.
        std::shared_ptr<MainQueue> queue;
    };

    /// Seconds from "New Nodlet…" to the new figure's intake opening.
    static constexpr double newFigureIntakeDelay = 0.6;
    /// The height of the demo figure, points.
    static constexpr double demoHeight = 360;

    static std::shared_ptr<AppDelegate> make(Options options);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    /// The model path of a demo run: the element after the first "--demo", taken unchanged even when it
    /// begins with "--"; none without "--demo" or with it as the last element.
    static std::optional<std::string> demoPath(const CLI::Arguments& args);

    /// At launch: the demo figure alone when the arguments ask for a demo (placed where a new figure
    /// beside the first stored one would go, since the desktop may show that one), else one figure per
    /// stored record, each with its model when that file or folder still exists.
    void launch(const CLI::Arguments& args);
    /// The user opened the running application again: figures that meet no screen's visible frame go
    /// back to their default place, every figure comes to the front, and the settings window opens on
    /// General.
    void reopen();
    /// A screen went away or changed: every figure's frame follows the main screen's bottom edge, which
    /// moved by `originMoved` points (NodletController::screenOriginMoved), then figures that meet no
    /// screen's visible frame go back to their default place (with a hop), so that none is left where
    /// nobody can see or reach it.
    void screensChanged(double originMoved = 0);
    /// Every figure window to the front (without activating anything).
    void bringAllToFront();
    /// The application is quitting: every figure's fling stops and its origin, height and model yaw go
    /// into its record, which is stored unless the figure is ephemeral. Runs once; later calls do nothing.
    void terminate();
    /// Waits at most `limit` for the keyring work the settings window still has queued (a saved key);
    /// returns whether it is done.
    bool settle(std::chrono::milliseconds limit);
    /// Asks the application to quit.
    void quit();

    /// Makes, wires, shows and loads one figure and appends it to the list; a model that fails to load
    /// is replaced by the blank figure. `marked`: the load's mark (LoadMarks) is set and is cleared
    /// when the load ends.
    std::shared_ptr<NodletController> spawn(const NodletRecord& record,
                                            const std::optional<std::string>& model, bool ephemeral,
                                            bool marked = false);
    /// Shows the settings window on `tab` (General instead of AI while an order server is configured).
    void showSettings(SettingsTab tab);
    SettingsTab settingsTab() const { return settingsTab_; }
    SettingsWindow* settingsWindow() const { return settingsWindow_.get(); }

    /// A blank figure as high as `beside`, placed overlapping it by 15 % of its width, stored (unless
    /// `beside` is ephemeral: a figure added in a demo run is never stored either); its intake opens
    /// 0.6 s later.
    std::shared_ptr<NodletController> newNodlet(const std::shared_ptr<NodletController>& beside);
    /// Where the figure beside `frame` goes on a screen with this visible frame: to the left overlapping
    /// it by 15 % of its width, or to the right by as much when the left would pass the frame's left edge;
    /// the same bottom edge.
    static ScreenPoint besideOrigin(const ScreenRect& frame, const ScreenRect& visibleFrame);

    /// Takes the figure off the desktop and out of the store, unless it is the last one or its
    /// generation run is in flight.
    void remove(const std::shared_ptr<NodletController>& figure);
    /// remove() from the main queue, once the menu that asked for it has closed. Holds the figure weakly.
    void removeLater(const std::shared_ptr<NodletController>& figure);

    /// The layer for every figure: set, stored as "placement", lowered and applied.
    void applyLayerToAll(DesktopLayer layer);

    const std::vector<std::shared_ptr<NodletController>>& nodlets() const { return nodlets_; }

  private:
    explicit AppDelegate(Options options);

    Options options_;
    std::vector<std::shared_ptr<NodletController>> nodlets_;
    SettingsTab settingsTab_ = SettingsTab::general;
    std::unique_ptr<SettingsModel> settingsModel_;
    std::unique_ptr<SettingsWindow> settingsWindow_;
    bool terminated_ = false;
};

} // namespace nodlet
