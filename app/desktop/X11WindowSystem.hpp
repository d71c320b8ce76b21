#pragma once
// The window system on X11 (and XWayland): EWMH states through the window manager, input shapes through
// XFixes, stacking through configure requests, all on Qt's own xcb connection. Qt's stacking and input
// flags are never changed at run time: Qt re-creates the native window (and its GL surface) for the
// former, and freezes the input rectangle at the current size for the latter.
#include "desktop/WindowSystem.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

struct xcb_connection_t;

namespace nodlet {

class X11WindowSystem : public WindowSystem {
  public:
    /// Needs a QGuiApplication on the xcb platform; throws std::runtime_error otherwise.
    X11WindowSystem();
    ~X11WindowSystem() override;

    Capabilities capabilities() const override;
    void prepareFigureWindow(QWindow& window, WindowLevel level) override;
    void setLevel(QWindow& window, WindowLevel level) override;
    void setClickThrough(QWindow& window, bool clickThrough) override;
    void orderFront(QWindow& window) override;
    ScreenPoint pointer() const override;
    void setOutline(QWindow& window, const std::vector<QRect>& outline) override;
    void clearOutline(QWindow& window) override;
    std::shared_ptr<void> watchCompositing(std::function<void(bool compositing)> changed) override;
    QPoint placeOf(QWindow& window) const override;

    /// True when this process talks to an X server through Qt's xcb platform.
    static bool available();

  private:
    std::uint32_t atom(const char* name) const;
    /// An EWMH client message about `window` to the window manager, through the root window.
    void askWindowManager(std::uint32_t window, std::uint32_t type, std::array<std::uint32_t, 5> data);
    void changeStates(QWindow& window, bool add, std::uint32_t first, std::uint32_t second);
    void writeStateProperty(QWindow& window, WindowLevel level);
    /// The window manager's own name (_NET_WM_NAME of its check window); empty without one.
    std::string windowManagerName() const;

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    int screen_ = 0;
    bool xfixes_ = false;
    struct Atoms;
    std::unique_ptr<Atoms> atoms_;
    bool shape_ = false;
    /// Follows the owner of the compositing manager's selection through XFixes.
    class CompositorWatch;
    std::unique_ptr<CompositorWatch> compositorWatch_;
};

/// What Qt alone can do (offscreen, Wayland without XWayland): the level only before the window exists,
/// no click-through, raising without activation, the pointer through QCursor.
class QtWindowSystem : public WindowSystem {
  public:
    Capabilities capabilities() const override;
    void prepareFigureWindow(QWindow& window, WindowLevel level) override;
    void setLevel(QWindow& window, WindowLevel level) override;
    void setClickThrough(QWindow& window, bool clickThrough) override;
    void orderFront(QWindow& window) override;
    ScreenPoint pointer() const override;
    QPoint placeOf(QWindow& window) const override;
};

} // namespace nodlet
