#pragma once
// Mouse buttons pressed and released anywhere on the screen, also over other programs' windows: what a
// panel needs to close itself on a click elsewhere. On X11 these are XInput 2 raw button events on the
// root window; presses and releases over this program's own windows are left out (those windows see
// their own clicks). Elsewhere (no X server) nothing is reported and available() says so.
#include "desktop/ScreenGeometry.hpp"

#include <QObject>
#include <functional>

namespace nodlet {

class GlobalClickMonitor : public QObject {
    Q_OBJECT
  public:
    enum class Button { left, right, other };

    explicit GlobalClickMonitor(QObject* parent = nullptr);
    ~GlobalClickMonitor() override;

    /// Whether this session can report clicks outside the program (X11 with XInput 2).
    static bool available();

    /// Starts reporting (again, harmlessly, while running); every running monitor shares one selection.
    void start();
    void stop();
    bool running() const { return running_; }

    /// A press (true) or release (false) outside the program's windows, with the pointer's position
    /// at that moment in screen points, y up.
    std::function<void(Button button, bool pressed, ScreenPoint at)> onButton;

  private:
    friend class RawButtonSource;
    void deliver(Button button, bool pressed, ScreenPoint at);
    bool running_ = false;
};

/// The pointer moving anywhere on the screen, over this program's windows too: what lets the figures
/// follow the pointer without polling it. On X11 these are XInput 2 raw motion events on the root
/// window (one selection with the click monitors'); `onMotion` is called on the main thread for each.
/// Pointers moved to absolute positions through the X test extension send none. Elsewhere nothing is
/// reported and available() says so.
class PointerMotionMonitor : public QObject {
    Q_OBJECT
  public:
    explicit PointerMotionMonitor(QObject* parent = nullptr);
    ~PointerMotionMonitor() override;

    static bool available();
    void start();
    void stop();
    bool running() const { return running_; }

    std::function<void()> onMotion;

  private:
    friend class RawButtonSource;
    void deliver();
    bool running_ = false;
};

} // namespace nodlet
