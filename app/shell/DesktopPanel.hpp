#pragma once
// The window that carries one figure: frameless, translucent, never focused, on every desktop and out of
// the taskbar, drawing its stage with our renderer and its caption over it on the GUI thread.
//
// It is a QWindow with an OpenGL surface of its own (not a widget): the renderer's premultiplied output
// goes straight into a 32-bit ARGB surface that the compositor blends as premultiplied, with no extra
// copy through a widget backing store, and the caption is painted with QPainter into the same surface
// after the figure. Every figure window shares one GL context and one Renderer (made current on each
// window in turn), so programs and uploads happen once for all figures.
//
// Qt's events become the view's: points with y up from the window's bottom left, screen points with y up
// from the primary screen's bottom, clicks counted with the platform's double-click interval and
// distance, Shift (or Alt) as the spin modifier, wheel and pinch, file drops. Level, click-through and
// raising go through the WindowSystem.
//
// Without a compositing manager (X11 alone) a translucent window's clear pixels show black: the window is
// then cut to the outline of what it drew, at most a few times a second and only when the outline
// changed, and goes back to translucent as soon as a compositing manager starts.
#include "desktop/WindowSystem.hpp"
#include "gfx/Renderer.hpp"
#include "shell/CaptionView.hpp"
#include "shell/ClickCounter.hpp"
#include "shell/FigureWindow.hpp"
#include "shell/FramePump.hpp"
#include "shell/NodletView.hpp"

#include <QWindow>
#include <deque>
#include <memory>
#include <optional>

class QOpenGLPaintDevice;

namespace nodlet {

class DesktopPanel : public QWindow, public FigureWindow, public FramePump::Client {
    Q_OBJECT
  public:
    /// A panel at `frame` (screen points, y up), made but not shown. Throws GraphicsError when no OpenGL
    /// 3.3 context can be made for it.
    DesktopPanel(const ScreenRect& frame, NodletView& view, CaptionModel& caption,
                 WindowSystem& windows = WindowSystem::shared());
    ~DesktopPanel() override;

    /// What the controller makes its figures' windows with.
    static FigureWindowFactory factory();

    void setFrame(const ScreenRect& frame) override;
    void setLevel(WindowLevel level) override;
    void setClickThrough(bool clickThrough) override;
    bool clickThrough() const override { return clickThrough_; }
    void orderFront() override;
    void orderOut() override;

    bool wantsFrame() const override;
    void drawFrame(double time) override { drawFrame(time, false); }
    /// One frame of the pump at `time`; with `everyFrame` the picture is drawn even where it would not
    /// differ visibly from the last one (benchmarks time drawn frames with it).
    void drawFrame(double time, bool everyFrame);

    NodletView& view() { return view_; }
    CaptionView& captionView() { return captionView_; }
    WindowLevel level() const { return level_; }
    /// Frames this window has drawn.
    std::uint64_t framesDrawn() const { return frames_; }
    /// What the renderer did for this window's last frame (draw calls, triangles, uploads).
    const RenderStats& lastFrameStats() const { return stats_; }
    /// Drawn as a window cut to the figure's outline (no compositing manager runs), not translucent.
    bool outlined() const { return outlined_; }
    /// The outline the window was last cut to (window pixels from the top left).
    const std::vector<QRect>& outline() const { return outline_; }
    /// How many times the window was cut to a new outline.
    std::uint64_t outlinesSent() const { return outlinesSent_; }

  protected:
    void exposeEvent(QExposeEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

  private:
    struct Gl;
    struct GlowSlot;
    ViewPointerEvent pointerEvent(const QMouseEvent& event, int clicks) const;
    void draw(double time, bool advance, bool everyFrame);
    void needsDrawing();
    void setOutlined(bool outlined);
    void traceOutline(double time, unsigned framebuffer, int width, int height);
    void schedulePlaceCheck();
    void checkPlace();

    NodletView& view_;
    CaptionModel& caption_;
    CaptionView captionView_;
    WindowSystem& windows_;
    std::shared_ptr<Gl> gl_;
    std::shared_ptr<GlowSlot> glow_;
    struct Targets;
    std::unique_ptr<Targets> targets_;
    std::unique_ptr<QOpenGLPaintDevice> paintDevice_;

    WindowLevel level_ = WindowLevel::belowIcons;
    bool clickThrough_ = false;
    bool dirty_ = true;
    bool dragAccepted_ = false;
    bool shownAgain_ = false;
    std::uint64_t frames_ = 0;
    /// What the last frame drawn showed, the last one whose figure was drawn (not only its outline), and
    /// the last one whose outline's silhouette was drawn.
    std::optional<NodletStage::Picture> drawn_, figureDrawn_, shapeDrawn_;
    /// The multisampled target holds the whole of the last frame drawn, at this size.
    bool targetsHold_ = false;
    QSize held_;
    RenderStats stats_;

    bool outlined_ = false;
    bool outlinePending_ = false;
    double outlineTraced_ = 0;
    std::uint64_t outlinesSent_ = 0;
    std::vector<QRect> outline_;
    std::vector<std::uint8_t> readback_;
    std::shared_ptr<void> compositingWatch_;
    // The places asked for whose move the window system may not have confirmed yet, oldest first.
    std::deque<QPoint> asked_;
    bool placeCheckPending_ = false;

    std::unique_ptr<ClickCounter> clicks_;
    int clickInterval_ = 0;
    int clickDistance_ = 0;
};

} // namespace nodlet
