#pragma once
// What the figures need of the window system beyond Qt: window levels, click-through, a place on every
// desktop outside the taskbar, ordering to the front without activation, and the pointer. Behind one
// interface with capability queries, so the controller disables what a session can't honour and its
// tests need no X server. On X11 (also XWayland) an xcb implementation does the work; elsewhere a
// Qt-only one does what Qt can.
#include "desktop/ScreenGeometry.hpp"

#include <QPoint>
#include <QRect>
#include <functional>
#include <memory>
#include <vector>

class QWindow;

namespace nodlet {

/// Where a figure window sits. On X11 both desktop levels keep the window below every other window
/// (_NET_WM_STATE_BELOW): the desktop's icons and its wallpaper are one window there, so nothing can sit
/// between them. `floating` keeps it above (_NET_WM_STATE_ABOVE).
enum class WindowLevel { belowIcons, aboveIcons, floating };

class WindowSystem {
  public:
    struct Capabilities {
        bool stayBelow = false;    ///< levels are honoured
        bool clickThrough = false; ///< input shapes can be emptied
        bool trackPointer = false; ///< the global pointer position can be read
        bool compositing = false;  ///< a compositing manager runs, so transparency shows
        bool outline = false;      ///< windows can be cut to an outline (setOutline)
    };

    virtual ~WindowSystem() = default;
    virtual Capabilities capabilities() const = 0;

    /// Before a figure window is first shown: no taskbar or pager entry, on every desktop, never takes
    /// input focus, and the level. Safe to call again after the window is re-mapped.
    virtual void prepareFigureWindow(QWindow& window, WindowLevel level) = 0;
    virtual void setLevel(QWindow& window, WindowLevel level) = 0;
    /// Click-through: pointer events pass to whatever lies below (an empty input shape), or the window
    /// takes them again over its whole current and future size (the default shape).
    virtual void setClickThrough(QWindow& window, bool clickThrough) = 0;
    /// Raises the window above its level's other windows without activating it.
    virtual void orderFront(QWindow& window) = 0;
    /// The pointer on the screen, in points with y up.
    virtual ScreenPoint pointer() const = 0;
    /// Where the window's top left corner really stands now, in Qt's global coordinates, asked of the
    /// window system (Qt's own geometry shows a requested place until the window manager answers, and
    /// keeps showing it when the window manager holds the window where it was).
    virtual QPoint placeOf(QWindow& window) const = 0;

    /// Shows the window only inside `outline` (see Outline::fromAlpha: device pixels from the window's
    /// top left, in bands; empty shows nothing). Without a compositing manager a translucent window's
    /// clear pixels show black; cut to its outline, it shows none. Nothing where `outline` isn't a
    /// capability (the window is always translucent there).
    virtual void setOutline(QWindow&, const std::vector<QRect>& /*outline*/) {}
    /// Shows the window over its whole current and future size again.
    virtual void clearOutline(QWindow&) {}
    /// Calls `changed` on the GUI thread each time a compositing manager starts or stops, for as long as
    /// the returned handle lives; nothing where compositing never changes.
    [[nodiscard]] virtual std::shared_ptr<void> watchCompositing(std::function<void(bool compositing)>) {
        return nullptr;
    }

    /// The window system of this session (made on first use; needs the QGuiApplication).
    static WindowSystem& shared();
};

} // namespace nodlet
