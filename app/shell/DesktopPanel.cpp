// epoxy first: it must be the first to declare the GL entry points, before Qt's GL headers.
#include <epoxy/gl.h>

#include "shell/DesktopPanel.hpp"

#include "desktop/Outline.hpp"
#include "desktop/ScreenCoordinates.hpp"
#include "gfx/Renderer.hpp"
#include "platform/Log.hpp"
#include "shell/MenuPopup.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLPaintDevice>
#include <QPainter>
#include <QStyleHints>
#include <QSurfaceFormat>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace nodlet {

namespace {

constexpr int figureSamples = 4;
/// Seconds between two tracings of the outline: each new shape makes the server repaint what lies below.
constexpr double outlineInterval = 0.1;

QSurfaceFormat figureFormat() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    // An alpha channel gives the window a 32-bit ARGB visual, which the compositor blends as
    // premultiplied colour: exactly what the renderer writes.
    format.setAlphaBufferSize(8);
    format.setRedBufferSize(8);
    format.setGreenBufferSize(8);
    format.setBlueBufferSize(8);
    format.setDepthBufferSize(0);
    // The caption's painter clips through the stencil.
    format.setStencilBufferSize(8);
    // Several figure windows must not each wait for a vertical blank: the pump paces the frames.
    format.setSwapInterval(0);
    return format;
}

std::vector<std::string> localFiles(const QMimeData* mime) {
    std::vector<std::string> paths;
    if (!mime) return paths;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    return paths;
}

} // namespace

/// The one GL context of every figure window, current on each window in turn, with its renderer.
struct DesktopPanel::Gl {
    QSurfaceFormat format = figureFormat();
    QOffscreenSurface surface;
    QOpenGLContext context;
    std::shared_ptr<Renderer> renderer;

    Gl() {
        surface.setFormat(format);
        surface.create();
        context.setFormat(format);
        context.setShareContext(QOpenGLContext::globalShareContext());
        if (!context.create() || !context.makeCurrent(&surface))
            throw GraphicsError("No OpenGL context could be made for the figure windows");
        renderer = std::make_shared<Renderer>([this] { return context.makeCurrent(&surface); });
    }
    ~Gl() {
        if (context.makeCurrent(&surface)) renderer.reset();
        context.doneCurrent();
    }

    static std::shared_ptr<Gl> get() {
        static std::weak_ptr<Gl> shared;
        auto gl = shared.lock();
        if (!gl) {
            gl = std::make_shared<Gl>();
            shared = gl;
        }
        return gl;
    }
};

struct DesktopPanel::GlowSlot : TechniqueHost {
    DesktopPanel* panel = nullptr;
    std::shared_ptr<const Technique> current;
    std::shared_ptr<const Technique> technique() const override { return current; }
    void setTechnique(std::shared_ptr<const Technique> technique) override {
        current = std::move(technique);
        if (panel) panel->needsDrawing();
    }
};

/// The window's multisampled drawing target, resolved into the window's own surface.
struct DesktopPanel::Targets {
    GLuint fbo = 0, color = 0, depth = 0;
    int width = 0, height = 0, samples = 0;

    void release() {
        if (fbo) glDeleteFramebuffers(1, &fbo);
        if (color) glDeleteTextures(1, &color);
        if (depth) glDeleteRenderbuffers(1, &depth);
        *this = {};
    }
    bool ensure(int w, int h) {
        if (fbo && w == width && h == height) return true;
        release();
        width = w;
        height = h;
        GLint maxSamples = 1;
        glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
        samples = std::clamp(figureSamples, 1, std::max(1, int(maxSamples)));
        // A texture, so that the renderer's own program resolves it (the driver's blit resolve costs a
        // shader compile in every process).
        glGenTextures(1, &color);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, color);
        glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, samples, GL_RGBA8, w, h, GL_TRUE);
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
        glGenRenderbuffers(1, &depth);
        glBindRenderbuffer(GL_RENDERBUFFER, depth);
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH24_STENCIL8, w, h);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE, color, 0);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
        const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        if (!ok) release();
        return ok;
    }
};

DesktopPanel::DesktopPanel(const ScreenRect& frame, NodletView& view, CaptionModel& caption,
                           WindowSystem& windows)
    : view_(view), caption_(caption), captionView_(caption), windows_(windows), gl_(Gl::get()),
      glow_(std::make_shared<GlowSlot>()), targets_(std::make_unique<Targets>()) {
    glow_->panel = this;
    setSurfaceType(QSurface::OpenGLSurface);
    setFormat(gl_->format);
    setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
             Qt::NoDropShadowWindowHint);
    setTitle(QStringLiteral("Nodlet"));
    setFrame(frame);
    windows_.prepareFigureWindow(*this, level_);

    // The stage's edge glow is built on this renderer and carried by this window.
    view_.stage()->setGlowHost(glow_);
    view_.stage()->setGlowDevice(gl_->renderer);
    view_.onPlayingChanged = [this](bool playing) {
        if (playing) FramePump::shared().wake();
    };
    connect(&captionView_, &CaptionView::needsFrames, this, [this] { needsDrawing(); });
    FramePump::shared().add(this);

    const WindowSystem::Capabilities capabilities = windows_.capabilities();
    if (capabilities.outline) {
        setOutlined(!capabilities.compositing);
        compositingWatch_ =
            windows_.watchCompositing([this](bool compositing) { setOutlined(!compositing); });
    }
}

DesktopPanel::~DesktopPanel() {
    FramePump::shared().remove(this);
    view_.onPlayingChanged = nullptr;
    glow_->panel = nullptr;
    // GL objects go while the shared context is current on a surface that outlives this window.
    if (gl_->context.makeCurrent(&gl_->surface)) {
        targets_->release();
        paintDevice_.reset();
    }
}

FigureWindowFactory DesktopPanel::factory() {
    return [](const ScreenRect& frame, NodletView& view,
              CaptionModel& caption) -> std::unique_ptr<FigureWindow> {
        return std::make_unique<DesktopPanel>(frame, view, caption);
    };
}

void DesktopPanel::setFrame(const ScreenRect& frame) {
    const QRect r = ScreenCoordinates::toQt(frame);
    if (asked_.empty() || asked_.back() != r.topLeft()) asked_.push_back(r.topLeft());
    // Moves are confirmed in order, so a long drag never keeps more than a short tail unconfirmed.
    constexpr std::size_t keep = 256;
    while (asked_.size() > keep)
        asked_.pop_front();
    if (r != geometry()) setGeometry(r);
    view_.setSize(r.width(), r.height());
    // A window manager that holds the window where it is (at a screen edge) confirms nothing Qt would
    // call a move, so where the window ends up is looked at after every request too.
    if (isVisible()) schedulePlaceCheck();
}

void DesktopPanel::schedulePlaceCheck() {
    if (placeCheckPending_) return;
    placeCheckPending_ = true;
    constexpr int settleMs = 60;
    QTimer::singleShot(settleMs, this, [this] { checkPlace(); });
}

void DesktopPanel::moveEvent(QMoveEvent*) {
    const QPoint at = geometry().topLeft();
    const auto it = std::find(asked_.begin(), asked_.end(), at);
    if (it != asked_.end()) {
        // One of ours, confirmed: every place asked for before it is past.
        asked_.erase(asked_.begin(), it);
        return;
    }
    // Somewhere never asked for. Looked at again a little later, once the window system has caught up
    // with what is in flight (and a window manager's move-and-back has ended), before telling.
    schedulePlaceCheck();
}

void DesktopPanel::checkPlace() {
    placeCheckPending_ = false;
    if (!isVisible()) return;
    const QPoint at = windows_.placeOf(*this);
    if (std::find(asked_.begin(), asked_.end(), at) != asked_.end()) return;
    // Nothing asked for before is still on its way; a place held is told again after the next request.
    asked_.clear();
    if (onMovedElsewhere) onMovedElsewhere(ScreenCoordinates::fromQt(QPointF(at)));
}

void DesktopPanel::setLevel(WindowLevel level) {
    level_ = level;
    windows_.setLevel(*this, level);
}

void DesktopPanel::setClickThrough(bool clickThrough) {
    clickThrough_ = clickThrough;
    windows_.setClickThrough(*this, clickThrough);
}

void DesktopPanel::orderFront() {
    if (!isVisible()) {
        // The window manager forgets a window's states when it is unmapped: give them again.
        windows_.prepareFigureWindow(*this, level_);
        windows_.setClickThrough(*this, clickThrough_);
        shownAgain_ = true;
        show();
    }
    windows_.orderFront(*this);
}

void DesktopPanel::orderOut() {
    hide();
}

bool DesktopPanel::wantsFrame() const {
    if (!isExposed()) return false;
    return dirty_ || outlinePending_ || view_.isPlaying() || view_.stage()->isAnimating() ||
           captionView_.isAnimating();
}

void DesktopPanel::drawFrame(double time, bool everyFrame) {
    draw(time, view_.isPlaying() || view_.stage()->isAnimating(), everyFrame);
}

void DesktopPanel::needsDrawing() {
    dirty_ = true;
    FramePump::shared().wake();
}

void DesktopPanel::setOutlined(bool outlined) {
    if (outlined == outlined_) return;
    outlined_ = outlined;
    outline_.clear();
    outlinePending_ = false;
    outlineTraced_ = -outlineInterval;
    if (!outlined) windows_.clearOutline(*this);
    // Traced from the next frame, or drawn translucent again over the whole window.
    needsDrawing();
}

void DesktopPanel::traceOutline(double time, unsigned framebuffer, int width, int height) {
    // A moving figure changes its outline every frame; the shape follows at a slower pace, and a frame
    // left untraced is drawn again once the pace allows, so the last picture always gets its outline.
    if (time - outlineTraced_ < outlineInterval) {
        outlinePending_ = true;
        return;
    }
    outlinePending_ = false;
    outlineTraced_ = time;
    readback_.resize(std::size_t(width) * std::size_t(height) * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, readback_.data());
    std::vector<QRect> traced = Outline::fromAlpha(readback_.data(), width, height, true);
    // A window cut to nothing may stop counting as exposed, and then it would never be drawn again:
    // one pixel of it stays.
    if (traced.empty()) traced.emplace_back(0, 0, 1, 1);
    if (traced == outline_) return;
    outline_ = std::move(traced);
    windows_.setOutline(*this, outline_);
    ++outlinesSent_;
}

void DesktopPanel::draw(double time, bool advance, bool everyFrame) {
    if (!isExposed()) return;
    const double dpr = devicePixelRatio();
    const int w = std::max(1, int(std::lround(width() * dpr)));
    const int h = std::max(1, int(std::lround(height() * dpr)));
    const auto& stage = view_.stage();
    if (advance) stage->updateAtTime(time);
    // The physics steps on every turn of the pump, but a frame that would look like the last one drawn
    // is not drawn (software GL pays for every pixel of it), and one in which only the outline's
    // colours moved on composes them over the figure drawn before, and one in which only the figure's
    // colours changed keeps the outline's silhouette; once the stage has come to rest the exact rest
    // pose is drawn, however little it moved since.
    NodletStage::Picture picture = stage->picture(glm::vec2(float(w), float(h)), time);
    FrameReuse reuse = FrameReuse::nothing;
    std::optional<std::array<int, 4>> region;
    // A frame whose outline is still to be traced is drawn, or the window would keep the last one's.
    if (advance && !everyFrame && !dirty_ && !outlinePending_ && drawn_ && figureDrawn_ && shapeDrawn_ &&
        !stage->isAnimating() && !captionView_.isAnimating()) {
        if (stage->isAtRest()) {
            if (picture.points == drawn_->points && picture.glow == drawn_->glow) return;
        } else {
            const bool figure = NodletStage::figureDiffersVisibly(*figureDrawn_, picture);
            if (!figure && !NodletStage::differsVisibly(*drawn_, picture)) return;
            reuse = !figure                                                    ? FrameReuse::picture
                    : !NodletStage::shapeDiffersVisibly(*shapeDrawn_, picture) ? FrameReuse::shapes
                                                                               : FrameReuse::nothing;
        }
        // Where only the head moved, the multisampled target keeps the rest of the last frame.
        if (targetsHold_ && held_ == QSize(w, h)) region = NodletStage::headRegion(*drawn_, picture, {w, h});
    }
    if (!gl_->context.makeCurrent(this)) return;

    Renderer& renderer = *gl_->renderer;
    const GLuint output = gl_->context.defaultFramebufferObject();
    const auto technique = glow_->current;
    try {
        if (technique && Renderer::readsSceneColor(*technique)) {
            // The renderer multisamples its own scene colour and composes straight into the window.
            targetsHold_ = false;
            glBindFramebuffer(GL_FRAMEBUFFER, output);
            renderer.render(*stage->scene(), *stage->cameraNode(), w, h, time, technique.get(), figureSamples,
                            reuse);
        } else if (targets_->ensure(w, h)) {
            glBindFramebuffer(GL_FRAMEBUFFER, targets_->fbo);
            renderer.render(*stage->scene(), *stage->cameraNode(), w, h, time, technique.get(), 0,
                            FrameReuse::nothing, technique ? std::nullopt : region);
            targetsHold_ = !technique;
            held_ = QSize(w, h);
            glBindFramebuffer(GL_FRAMEBUFFER, output);
            renderer.resolveMultisample(targets_->color, targets_->samples, w, h);
            glBindVertexArray(0);
            glUseProgram(0);
        } else {
            targetsHold_ = false;
            glBindFramebuffer(GL_FRAMEBUFFER, output);
            renderer.render(*stage->scene(), *stage->cameraNode(), w, h, time, technique.get());
        }
    } catch (const Error& e) {
        targetsHold_ = false;
        // The figure stays as it was drawn last; say why once.
        static bool told = false;
        if (!told) Log::error(std::string("A figure could not be drawn: ") + e.what());
        told = true;
    }
    stats_ = renderer.lastFrameStats();
    if (captionView_.isShowing(captionView_.now())) {
        if (!paintDevice_) paintDevice_ = std::make_unique<QOpenGLPaintDevice>();
        paintDevice_->setSize(QSize(w, h));
        paintDevice_->setDevicePixelRatio(dpr);
        QPainter painter(paintDevice_.get());
        captionView_.paint(painter, QSizeF(width(), height()));
    }
    if (outlined_) traceOutline(time, output, w, h);
    gl_->context.swapBuffers(this);
    if (!stats_.sceneReused) figureDrawn_ = picture;
    if (!stats_.shapesReused) shapeDrawn_ = picture;
    drawn_ = std::move(picture);
    dirty_ = false;
    ++frames_;
}

void DesktopPanel::exposeEvent(QExposeEvent*) {
    if (!isExposed()) return;
    if (shownAgain_) {
        // Mapped and taken on by the window manager: tell it the states once more, since one that
        // still withdrew the window's previous mapping may have dropped the property meanwhile.
        // WORKAROUND: openbox: a window manager that frames the window copies its input shape only
        // when told of a change after it took the window on, so the shape is given once more too.
        shownAgain_ = false;
        windows_.prepareFigureWindow(*this, level_);
        windows_.setClickThrough(*this, clickThrough_);
    }
    // Shown or uncovered: draw at once what the figure looks like now, moving or not; one that moves
    // goes on with the pump.
    draw(FramePump::shared().now(), false, true);
    FramePump::shared().wake();
}

void DesktopPanel::resizeEvent(QResizeEvent*) {
    view_.setSize(width(), height());
    needsDrawing();
}

ViewPointerEvent DesktopPanel::pointerEvent(const QMouseEvent& event, int clicks) const {
    const QPointF p = event.position();
    ViewPointerEvent e;
    e.local = {p.x(), double(height()) - p.y()};
    e.screen = ScreenCoordinates::fromQt(event.globalPosition());
    e.clickCount = clicks;
    // Shift: the desktops' window managers take Alt+drag (openbox, xfwm4, KWin) or Super+drag (mutter)
    // to move windows, and none of them Shift+drag. Alt still spins where it reaches the program.
    e.spinModifier = event.modifiers().testAnyFlags(Qt::ShiftModifier | Qt::AltModifier);
    return e;
}

void DesktopPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        if (auto menu = view_.rightMouseDown()) MenuPopup::exec(*menu, event->globalPosition().toPoint());
        return;
    }
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // Qt counts no further than a double click; the platform's interval and distance decide (read at
    // each press, since the desktop's settings may change).
    const QStyleHints* hints = QGuiApplication::styleHints();
    if (!clicks_ || clickInterval_ != hints->mouseDoubleClickInterval() ||
        clickDistance_ != hints->mouseDoubleClickDistance()) {
        clickInterval_ = hints->mouseDoubleClickInterval();
        clickDistance_ = hints->mouseDoubleClickDistance();
        clicks_ = std::make_unique<ClickCounter>(clickInterval_, clickDistance_);
    }
    clicks_->press(event->timestamp(), event->globalPosition());
    event->accept();
    view_.mouseDown(pointerEvent(*event, clicks_->count()));
}

void DesktopPanel::mouseMoveEvent(QMouseEvent* event) {
    if (!event->buttons().testFlag(Qt::LeftButton)) return;
    view_.mouseDragged(pointerEvent(*event, clicks_ ? clicks_->count() : 1));
}

void DesktopPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    view_.mouseUp(pointerEvent(*event, clicks_ ? clicks_->count() : 1));
}

void DesktopPanel::mouseDoubleClickEvent(QMouseEvent* event) {
    // The press before it was already counted as the second click.
    event->accept();
}

void DesktopPanel::wheelEvent(QWheelEvent* event) {
    const QPoint pixels = event->pixelDelta();
    if (!pixels.isNull() && pixels.y() != 0) {
        view_.scrollWheel(pixels.y(), true);
    } else if (event->angleDelta().y() != 0) {
        view_.scrollWheel(event->angleDelta().y() / 120.0, false);
    }
    event->accept();
}

namespace {
// Dropped files are copied, never moved: a file manager must not take the user's photo away.
void answerDrop(QDropEvent& event, bool accepted) {
    if (accepted) {
        event.setDropAction(Qt::CopyAction);
        event.accept();
    } else {
        event.ignore();
    }
}
} // namespace

bool DesktopPanel::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        dragAccepted_ = view_.draggingEntered(localFiles(drag->mimeData()));
        answerDrop(*drag, dragAccepted_);
        return true;
    }
    case QEvent::DragMove: {
        answerDrop(*static_cast<QDragMoveEvent*>(event), dragAccepted_);
        return true;
    }
    case QEvent::DragLeave:
        // A drag that was refused never lit the figure, so it leaves the glow alone.
        if (dragAccepted_) view_.draggingExited();
        dragAccepted_ = false;
        return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        dragAccepted_ = false;
        answerDrop(*drop, view_.performDrop(localFiles(drop->mimeData())));
        return true;
    }
    case QEvent::NativeGesture: {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            view_.magnify(gesture->value());
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWindow::event(event);
}

} // namespace nodlet
