#include "panels/IntakeWindow.hpp"

#include "desktop/PanelHints.hpp"
#include "desktop/ScreenCoordinates.hpp"
#include "desktop/Spring.hpp"
#include "desktop/WindowSystem.hpp"
#include "panels/CardItems.hpp"
#include "panels/FilePicker.hpp"
#include "panels/PhotoThumbnail.hpp"
#include "platform/Log.hpp"

#include <QMouseEvent>
#include <QPainterPath>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QRegion>
#include <QSurfaceFormat>
#include <algorithm>
#include <cstdlib>

// Outside any namespace, as Qt's resource initialisation asks.
static void initIntakeResources() {
    Q_INIT_RESOURCE(panels);
}

namespace nodlet {

namespace {
constexpr double margin = 18; // the card's transparent margin, where its shadow falls
}

namespace {
// Qt Quick's software backend, chosen before the view's scene graph exists (so as the view's parent,
// which it has none). The card needs no shader effects, and its GL on a render thread of its own would
// share a context group with the figures' GL on the main thread, which Mesa's software drivers don't
// survive: with the software backend the card is painted on the main thread, with no GL at all. Qt
// takes the backend for every Qt Quick window; the intake's are the program's only ones.
QWindow* softwareSceneGraph() {
    static const bool chosen = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    (void)chosen;
    return nullptr;
}
} // namespace

IntakeWindow::IntakeWindow() : QQuickView(softwareSceneGraph()) {
    initIntakeResources();
    registerCardItems();
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setColor(Qt::transparent);
    QSurfaceFormat format = requestedFormat();
    format.setAlphaBufferSize(8);
    setFormat(format);
    setTitle(QStringLiteral("Make it you"));
    setResizeMode(QQuickView::SizeRootObjectToView);

    model_.setFilePicker(FilePicker::platform(this));
    model_.checkPhoto = PhotoThumbnail::check;
    rootContext()->setContextProperty(QStringLiteral("intake"), &model_);
    rootContext()->setContextProperty(QStringLiteral("theme"), &theme_);
    rootContext()->setContextProperty(QStringLiteral("motion"), &motion_);
    rootContext()->setContextProperty(QStringLiteral("panel"), this);
    setSource(QUrl(QStringLiteral("qrc:/nodlet/intake/IntakeCard.qml")));
    if (status() == QQuickView::Error) {
        for (const QQmlError& e : errors()) {
            Log::error("intake card: " + e.toString().toStdString());
            qWarning("%s", qPrintable(e.toString()));
        }
    }
    const QSizeF size = naturalSize();
    resize(int(size.width()), int(size.height()));
    cardLocal_ = QRectF(QPointF(0, 0), size);
    if (QQuickItem* root = rootObject())
        QQmlProperty(root, QStringLiteral("naturalHeight")).connectNotifySignal(this, SLOT(followContent()));

    animation_.setStartValue(0.0);
    animation_.setEndValue(1.0);
    connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double p = v.toDouble();
        showCardAt(IntakeGeometry::interpolate(from_, to_, p));
        setPresence(alphaFrom_ + (alphaTo_ - alphaFrom_) * std::clamp(p, 0.0, 1.0));
    });
    connect(&animation_, &QVariantAnimation::finished, this, &IntakeWindow::settled);
    connect(&animation_, &QVariantAnimation::stateChanged, this, [this](QAbstractAnimation::State state) {
        if (QQuickItem* root = rootObject())
            root->setProperty("scaled", state == QAbstractAnimation::Running);
    });

    clicks_.onButton = [this](GlobalClickMonitor::Button b, bool pressed, ScreenPoint at) {
        handleButton(b, pressed, at);
    };
}

IntakeWindow::~IntakeWindow() {
    clicks_.stop();
    animation_.stop();
    // The card goes before the objects its bindings read, which are members and die first otherwise.
    setSource(QUrl());
    engine()->clearComponentCache();
}

IntakePanelFactory IntakeWindow::factory() {
    return [] { return std::unique_ptr<IntakePanel>(new IntakeWindow()); };
}

namespace {
// Positioners lay out (and learn their implicit size) only when polished, which otherwise waits for
// the next frame; inner ones first.
void polishTree(QQuickItem* item) {
    for (QQuickItem* child : item->childItems())
        polishTree(child);
    item->ensurePolished();
}
} // namespace

QSizeF IntakeWindow::naturalSize() const {
    QQuickItem* root = rootObject();
    if (!root) return {436, 400};
    polishTree(root);
    return {root->property("naturalWidth").toDouble(), root->property("naturalHeight").toDouble()};
}

ScreenRect IntakeWindow::frame() const {
    return ScreenCoordinates::fromQt(cardLocal_.translated(QPointF(geometry().topLeft())));
}

QRect IntakeWindow::cardGeometry() const {
    return ScreenCoordinates::toQt(frame());
}

bool IntakeWindow::animating() const {
    return animation_.state() == QAbstractAnimation::Running;
}

void IntakeWindow::showCardAt(const ScreenRect& r) {
    // The window stands still while the card moves and scales inside it: a window resized or moved on
    // every frame shows frames the card has not been drawn into yet (part of a card, edges the server
    // fills, a crop where the old size ends).
    QRectF local = ScreenCoordinates::toQtF(r).translated(-QPointF(geometry().topLeft()));
    // Whatever of the way lies outside the window (an overshoot past the resting place, a figure moved
    // since) is taken at the window's edge.
    local.moveLeft(std::clamp(local.x(), 0.0, std::max(0.0, width() - local.width())));
    local.moveTop(std::clamp(local.y(), 0.0, std::max(0.0, height() - local.height())));
    cardLocal_ = local;
    if (QQuickItem* root = rootObject()) root->setProperty("cardFrame", local);
    shapeTo(local);
}

void IntakeWindow::shapeTo(const QRectF& frame) {
    if (compositing_) {
        if (!mask().isEmpty()) setMask(QRegion());
        // The clear part of the window beside the card (over the figure's head) lets clicks through.
        PanelHints::setInputRegion(*this, frame.toAlignedRect());
        return;
    }
    // WORKAROUND: X11 without a compositing manager: transparent pixels show black, so the window is
    // cut to the card's rounded shape (its soft shadow is lost), scaled with the card while it grows.
    const QSizeF natural = naturalSize();
    const double sx = frame.width() / natural.width(), sy = frame.height() / natural.height();
    const QRectF card(frame.x() + margin * sx, frame.y() + margin * sy, (natural.width() - 2 * margin) * sx,
                      (natural.height() - 2 * margin) * sy);
    QPainterPath path;
    path.addRoundedRect(card, 30 * sx, 30 * sy);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

QRect IntakeWindow::stageFor(const ScreenRect& rest, const ScreenRect& start, const ScreenRect& end,
                             const QEasingCurve& grow) const {
    // The window for as long as the card is shown: the card at rest in its top left corner, and the
    // card's way out of the head (overshoot included) and back into it, as far as that lies below and to
    // the right of the corner (a figure to the panel's right); the rest of the way is taken at the edge.
    const QRect r = ScreenCoordinates::toQt(rest);
    QRect span = r | ScreenCoordinates::toQt(start) | ScreenCoordinates::toQt(end);
    for (int i = 0; i <= 64; ++i)
        span |= ScreenCoordinates::toQt(
            IntakeGeometry::interpolate(start, rest, grow.valueForProgress(i / 64.0)));
    span.adjust(0, 0, 2, 2);
    span.setTopLeft(r.topLeft());
    return span;
}

void IntakeWindow::setPresence(double alpha) {
    if (QQuickItem* root = rootObject()) root->setProperty("presence", alpha);
}

void IntakeWindow::present(const ScreenRect& figure, bool activate) {
    // A new presentation takes over from a dismiss still shrinking: stopping the animation drops its
    // end, which would otherwise hide the panel just shown again.
    animation_.stop();
    dismissing_ = false;
    const QSizeF size = naturalSize();
    const ScreenRect rest =
        IntakeGeometry::place(figure, size.width(), size.height(), ScreenCoordinates::screens());
    const QEasingCurve grow = Easing::cubic(0.2, 1.25, 0.35, 1.0);
    const bool shownAlready = isVisible();
    // Taking over from a shrink, the card grows back from where it is, as faint as it is.
    const ScreenRect start =
        shownAlready ? frame() : IntakeGeometry::growStart(figure, size.width(), size.height());
    alphaFrom_ = shownAlready && rootObject() ? rootObject()->property("presence").toDouble() : 0.0;
    alphaTo_ = 1;
    compositing_ = WindowSystem::shared().capabilities().compositing;
    blurred_ = compositing_ && PanelHints::blurBehindAvailable();
    theme_.setTranslucent(blurred_);
    ++revision_;
    emit revisionChanged();
    if (!shown_) {
        shown_ = true;
        emit shownChanged();
    }
    PanelHints::setBlurBehind(*this, {});
    if (!shownAlready || !geometry().contains(ScreenCoordinates::toQt(rest)))
        setGeometry(stageFor(rest, start, IntakeGeometry::shrinkEnd(figure), grow));
    showCardAt(start);
    if (!shownAlready) setPresence(0);
    // Qt's xcb window maps without a user time then, so the window manager leaves the focus where it is.
    setProperty("_q_showWithoutActivating", !activate);
    if (!shownAlready) {
        create();
        PanelHints::prepare(*this);
        setOpacity(1.0);
    }
    show();
    raise();
    if (activate) requestActivate();
    if (QQuickItem* root = rootObject()) root->setProperty("appeared", true);
    animateTo(start, rest, IntakeGeometry::presentSeconds, grow);
    rule_.start();
    clicks_.start();
}

void IntakeWindow::dismiss(const ScreenRect& figure) {
    clicks_.stop();
    rule_.stop();
    animation_.stop();
    if (!isVisible()) {
        dismissing_ = false;
        if (shown_) {
            shown_ = false;
            emit shownChanged();
        }
        return;
    }
    dismissing_ = true;
    PanelHints::setBlurBehind(*this, {});
    alphaFrom_ = rootObject() ? rootObject()->property("presence").toDouble() : 1.0;
    alphaTo_ = 0;
    // The window keeps its size: the head lies in it unless the figure or the panel moved meanwhile,
    // and then the card shrinks toward the window's edge nearest to it.
    animateTo(frame(), IntakeGeometry::shrinkEnd(figure), IntakeGeometry::dismissSeconds, Easing::easeIn());
}

void IntakeWindow::animateTo(const ScreenRect& from, const ScreenRect& to, double seconds,
                             const QEasingCurve& curve) {
    from_ = from;
    to_ = to;
    animation_.setDuration(int(seconds * 1000));
    animation_.setEasingCurve(curve);
    animation_.start();
}

void IntakeWindow::settled() {
    if (dismissing_) {
        dismissing_ = false;
        // WORKAROUND: picom: a translucent window unmapped once it has drawn its last, clear frame is
        // sometimes shown as an opaque black box for a frame; clear to the compositor first, it is not.
        setOpacity(0.0);
        hide();
        if (shown_) {
            shown_ = false;
            emit shownChanged();
        }
        return;
    }
    showCardAt(to_);
    setPresence(1);
    resizeToContent(); // the card may have changed while it grew
    blurBehindCard();
}

void IntakeWindow::blurBehindCard() {
    if (!blurred_) return;
    PanelHints::setBlurBehind(*this, cardLocal_.adjusted(margin, margin, -margin, -margin).toAlignedRect());
}

void IntakeWindow::followContent() {
    // Later, from the event loop: the card's size is still being worked out when it announces a change.
    if (followPending_) return;
    followPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            followPending_ = false;
            resizeToContent();
        },
        Qt::QueuedConnection);
}

void IntakeWindow::resizeToContent() {
    // The card grows or shrinks while shown (a notice, the promo row, a billing error): its top edge
    // stays where it is, and the window grows with it where it must (it never has to shrink).
    if (!isVisible() || animating() || dismissing_) return;
    const QSizeF size = naturalSize();
    if (cardLocal_.size() == size) return;
    cardLocal_.setSize(size);
    const QRect g = geometry();
    const QRect needed = g.adjusted(0, 0, std::max(0, int(std::ceil(cardLocal_.right())) - g.width()),
                                    std::max(0, int(std::ceil(cardLocal_.bottom())) - g.height()));
    if (needed != g) setGeometry(needed);
    if (QQuickItem* root = rootObject()) root->setProperty("cardFrame", cardLocal_);
    shapeTo(cardLocal_);
    blurBehindCard();
}

void IntakeWindow::mousePressEvent(QMouseEvent* event) {
    // A panel shown without the keyboard takes it when clicked, whatever the window manager's policy for
    // tool windows.
    if (!isActive()) requestActivate();
    QQuickView::mousePressEvent(event);
}

bool IntakeWindow::startMove() {
    if (animating()) return true; // nothing to move yet; a press during the grow-in is not a drag
    return startSystemMove();
}

void IntakeWindow::moveBy(qreal dx, qreal dy) {
    setPosition(position() + QPoint(int(dx), int(dy)));
}

void IntakeWindow::handleButton(GlobalClickMonitor::Button button, bool pressed, ScreenPoint at) {
    using Rule = IntakeGeometry::OutsideClicks;
    const Rule::Button b = button == GlobalClickMonitor::Button::left    ? Rule::Button::left
                           : button == GlobalClickMonitor::Button::right ? Rule::Button::right
                                                                         : Rule::Button::other;
    const bool cancel = pressed ? rule_.press(b, at, frame()) : rule_.release(b, at, frame(), ignoreClicks);
    if (cancel) model_.onCancel();
}

} // namespace nodlet
