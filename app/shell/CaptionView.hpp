#pragma once
// The caption's look: a capsule bubble at the bottom centre of the figure window, painted with QPainter
// over the figure. It follows its CaptionModel with the caption's animations: it enters and leaves with a
// scale from 0.7 (anchored at its bottom centre) and a fade, under a spring of 0.4 s and damping 0.8 when
// shown and an ease-out of 0.25 s when hidden; a new text cross-fades in, rising from 4 points lower,
// while the bubble's width springs to fit it; a shimmering caption's border turns with the wall clock.
//
// It paints nothing and asks for no frames while hidden; it asks for frames only while an animation
// runs or it shimmers.
#include "shell/CaptionModel.hpp"

#include <QFont>
#include <QImage>
#include <QObject>
#include <QPainter>
#include <QSizeF>
#include <functional>

namespace nodlet {

class CaptionView : public QObject {
    Q_OBJECT
  public:
    /// `clock` gives monotonic seconds (the animations' time base); the default is the process's.
    explicit CaptionView(CaptionModel& model, std::function<double()> clock = {}, QObject* parent = nullptr);

    /// An animation is running at `now`, or the bubble shimmers while shown: draw every frame.
    bool isAnimating(double now) const;
    bool isAnimating() const { return isAnimating(clock_()); }
    /// Anything to paint at `now`.
    bool isShowing(double now) const;

    /// Paints the caption over a figure view of `size` points (the painter's units) at time `now`;
    /// `borderAngle` is the turning border's start angle in degrees (the wall clock's by default).
    void paint(QPainter& painter, QSizeF size, double now, double borderAngle) const;
    void paint(QPainter& painter, QSizeF size) const;

    /// The bubble's rectangle at rest for the current text in a view of `size` points (tests).
    QRectF restingBubble(QSizeF size) const;

    double now() const { return clock_(); }

  signals:
    /// The caption started to animate or changed its look: the window should draw again.
    void needsFrames();

  private:
    void modelChanged();
    QSizeF textSize(const QString& text, double maxWidth) const;
    double presence(double now) const;
    double textProgress(double now) const;
    double shimmerAmount(double now) const;

    CaptionModel& model_;
    std::function<double()> clock_;
    QFont font_;

    // Presence: 0 hidden, 1 shown; eased from `presenceFrom_` since `presenceStart_`.
    bool shown_ = false;
    double presenceFrom_ = 0;
    double presenceStart_ = -1e9;

    // Text: the one leaving and the one arriving, under the spring since `textStart_`.
    QString text_;
    QString previousText_;
    double textStart_ = -1e9;

    bool shimmer_ = false;
    double shimmerFrom_ = 0;
    double shimmerStart_ = -1e9;

    // The drop shadow blurred once per bubble size and scale.
    mutable QImage shadow_;
    mutable QSize shadowKey_;
    mutable double shadowScale_ = 0;
};

} // namespace nodlet
