#pragma once
// The intake panel on the desktop: a frameless, transparent window floating above others that holds the
// intake card (Qt Quick, drawn by its software backend on the main thread), grows out of its figure's head
// when presented and shrinks back into it when dismissed, takes the keyboard when the user asked for it
// or clicks it, and asks the model to cancel on a click elsewhere.
#include "desktop/GlobalClickMonitor.hpp"
#include "panels/IntakeGeometry.hpp"
#include "panels/IntakePanel.hpp"
#include "panels/IntakeStyle.hpp"

#include <QQuickView>
#include <QVariantAnimation>

namespace nodlet {

class IntakeWindow : public QQuickView, public IntakePanel {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  public:
    IntakeWindow();
    ~IntakeWindow() override;

    IntakeModel& model() override { return model_; }
    void present(const ScreenRect& figure, bool activate) override;
    /// Presents as the user's own request, taking the keyboard.
    void present(const ScreenRect& figure) { present(figure, true); }
    void dismiss(const ScreenRect& figure) override;

    /// Makes the real panel, one per figure.
    static IntakePanelFactory factory();

    /// Bumped on every presentation, so the tiles read their photo files afresh.
    int revision() const { return revision_; }
    /// Between a present and the end of the following dismiss.
    bool shown() const { return shown_; }
    /// Whether the grow-in or the shrink is still running.
    bool animating() const;
    /// The card's frame now (its transparent margin included), in screen points with y up. The window
    /// itself is larger while the card is shown: it also covers the card's way out of its figure's head
    /// and back, clear and letting clicks through there.
    ScreenRect frame() const;
    /// The same in Qt's screen coordinates (pixels from the top left).
    QRect cardGeometry() const;
    /// The card's size at rest, margin included, in points.
    QSizeF naturalSize() const;

    /// A press on an empty part of the card: the window manager moves the panel; false where it can't.
    Q_INVOKABLE bool startMove();
    /// The hand-made move where the window manager can't: by this many points, y down.
    Q_INVOKABLE void moveBy(qreal dx, qreal dy);

  signals:
    void revisionChanged();
    void shownChanged();

  protected:
    void mousePressEvent(QMouseEvent* event) override;

  private slots:
    void followContent();

  private:
    void shapeTo(const QRectF& frame);
    /// Draws the card at `r` (screen points) inside the window, which stays as it is.
    void showCardAt(const ScreenRect& r);
    /// The window while the card is shown: at rest at `rest`, out of `start` along `grow`, into `end`.
    QRect stageFor(const ScreenRect& rest, const ScreenRect& start, const ScreenRect& end,
                   const QEasingCurve& grow) const;
    void setPresence(double alpha);
    void animateTo(const ScreenRect& from, const ScreenRect& to, double seconds, const QEasingCurve& curve);
    void settled();
    void resizeToContent();
    void blurBehindCard();
    void handleButton(GlobalClickMonitor::Button button, bool pressed, ScreenPoint at);

    IntakeModel model_;
    IntakeTheme theme_;
    IntakeMotion motion_;
    GlobalClickMonitor clicks_;
    IntakeGeometry::OutsideClicks rule_;
    QVariantAnimation animation_;
    QRectF cardLocal_; ///< where the card is drawn in the window, in its pixels
    ScreenRect from_;
    ScreenRect to_;
    double alphaFrom_ = 0;
    double alphaTo_ = 1;
    bool dismissing_ = false;
    bool shown_ = false;
    bool followPending_ = false;
    bool compositing_ = true;
    bool blurred_ = false; ///< the compositor blurs behind the card, which may then be translucent
    int revision_ = 0;
};

} // namespace nodlet
