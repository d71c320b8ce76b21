/*
 * Paints the caption bubble from values worked out for a given time, so no animation is stepped.
 * modelChanged() compares the model with the copies kept here and records a start value and start
 * time for what differs. presence(), textProgress() and shimmerAmount() turn those into current
 * values, from which paint() draws shadow, fill, border and text. needsFrames asks for a first
 * redraw, and isAnimating() then tells whether more are needed. The shadow image is cached between
 * paints.
 */
#include "shell/CaptionView.hpp"

#include "desktop/Iridescence.hpp"
#include "desktop/Spring.hpp"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainterPath>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace nodlet {

namespace {

constexpr double textSizePoints = 12;
constexpr double paddingX = 13, paddingY = 7;
constexpr double bottomGap = 4;
constexpr double enterScale = 0.7;
constexpr double hideSeconds = 0.25;
constexpr double borderWidth = 1.6;
constexpr double textRise = 4;
constexpr double shadowOpacity = 0.18, shadowBlur = 8, shadowDrop = 3;

// Counts from the first call, so times start near 0 and a start time of -1e9 means an animation
// that finished long ago.
double processSeconds() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double springSettling() {
    static const double t = Springs::caption.settlingTime();
    return t;
}

QFont captionFont() {
    // A rounded face where one is installed; the desktop's sans otherwise.
    QFont font;
    if (QFontDatabase::families().contains(QStringLiteral("Quicksand")))
        font.setFamily(QStringLiteral("Quicksand"));
    font.setPixelSize(int(textSizePoints));
    font.setWeight(QFont::DemiBold);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

/// Three box blurs of one channel in place (close to a Gaussian of the given sigma).
void blur(std::vector<float>& a, int w, int h, double sigma) {
    // The window is 2r + 1 samples wide: a sigma of 4 gives r = 4 and 9 samples.
    const int r = std::max(1, int(std::lround(sigma)));
    std::vector<float> tmp(a.size());
    auto pass = [&](bool horizontal) {
        const int n = horizontal ? w : h, lines = horizontal ? h : w;
        for (int line = 0; line < lines; ++line) {
            auto at = [&](int i) -> float& {
                return horizontal ? a[std::size_t(line) * std::size_t(w) + std::size_t(i)]
                                  : a[std::size_t(i) * std::size_t(w) + std::size_t(line)];
            };
            auto out = [&](int i) -> float& {
                return horizontal ? tmp[std::size_t(line) * std::size_t(w) + std::size_t(i)]
                                  : tmp[std::size_t(i) * std::size_t(w) + std::size_t(line)];
            };
            float sum = 0;
            for (int i = -r; i <= r; ++i)
                sum += (i >= 0 && i < n) ? at(i) : 0.0f;
            for (int i = 0; i < n; ++i) {
                out(i) = sum / float(2 * r + 1);
                const int add = i + r + 1, drop = i - r;
                if (add < n) sum += at(add);
                if (drop >= 0) sum -= at(drop);
            }
        }
        // Each pass leaves its result in `a`, where the next one reads it.
        a.swap(tmp);
    };
    for (int k = 0; k < 3; ++k) {
        pass(true);
        pass(false);
    }
}

} // namespace

CaptionView::CaptionView(CaptionModel& model, std::function<double()> clock, QObject* parent)
    : QObject(parent), model_(model),
      clock_(clock ? std::move(clock) : std::function<double()>(processSeconds)), font_(captionFont()) {
    // Copies the model's state without starting an animation: a caption that is already visible
    // appears at full size at once.
    text_ = model_.text();
    shown_ = model_.visible();
    shimmer_ = model_.shimmering();
    presenceFrom_ = shown_ ? 1.0 : 0.0;
    shimmerFrom_ = shimmer_ ? 1.0 : 0.0;
    connect(&model_, &CaptionModel::changed, this, &CaptionView::modelChanged);
}

// The spring can carry the result past 1 while the caption enters, so callers clamp it where they
// need an opacity.
double CaptionView::presence(double now) const {
    const double t = now - presenceStart_;
    if (shown_) return presenceFrom_ + (1.0 - presenceFrom_) * Springs::caption.value(t);
    const double eased = Easing::easeOut().valueForProgress(std::clamp(t / hideSeconds, 0.0, 1.0));
    return presenceFrom_ * (1.0 - eased);
}

// A null previous text means there is nothing to fade from; an empty one still counts as a text.
double CaptionView::textProgress(double now) const {
    if (previousText_.isNull()) return 1.0;
    return Springs::caption.value(now - textStart_);
}

double CaptionView::shimmerAmount(double now) const {
    const double target = shimmer_ ? 1.0 : 0.0;
    return shimmerFrom_ + (target - shimmerFrom_) * Springs::caption.value(now - shimmerStart_);
}

void CaptionView::modelChanged() {
    const double now = clock_();
    // Taken before any field changes, since the text and shimmer branches need to know what was on
    // screen until now.
    const bool wasOnScreen = isShowing(now);
    if (model_.visible() != shown_) {
        // Evaluated while shown_ still has its old value, so a caption reversed halfway continues
        // from its present size. The limit above 1 keeps the spring's overshoot.
        presenceFrom_ = std::clamp(presence(now), 0.0, 1.2);
        presenceStart_ = now;
        shown_ = model_.visible();
    }
    if (model_.text() != text_) {
        // Only a caption already on screen cross-fades; one that enters brings its text along.
        if (wasOnScreen && shown_) {
            // A null text is turned into an empty one, because null would switch the cross-fade
            // off.
            previousText_ = text_.isNull() ? QStringLiteral("") : text_;
            textStart_ = now;
        } else {
            previousText_ = QString();
        }
        text_ = model_.text();
    }
    if (model_.shimmering() != shimmer_) {
        shimmerFrom_ =
            wasOnScreen ? std::clamp(shimmerAmount(now), 0.0, 1.0) : (model_.shimmering() ? 1.0 : 0.0);
        // Off screen the border takes its final state at once, as the start lies far in the past.
        shimmerStart_ = wasOnScreen ? now : -1e9;
        shimmer_ = model_.shimmering();
    }
    emit needsFrames();
}

bool CaptionView::isShowing(double now) const {
    return shown_ || presence(now) > 0.001;
}

bool CaptionView::isAnimating(double now) const {
    if (shown_ && now - presenceStart_ < springSettling()) return true;
    if (!shown_ && now - presenceStart_ < hideSeconds) return true;
    // Needed before the last tests: a hidden caption keeps its shimmer flag and would otherwise
    // ask for frames forever.
    if (!isShowing(now)) return false;
    if (!previousText_.isNull() && now - textStart_ < springSettling()) return true;
    if (now - shimmerStart_ < springSettling()) return true;
    return shimmer_;
}

QSizeF CaptionView::textSize(const QString& text, double maxWidth) const {
    const QRectF r = QFontMetricsF(font_).boundingRect(QRectF(0, 0, maxWidth, 1e4),
                                                       Qt::TextWordWrap | Qt::AlignHCenter, text);
    // Rounded up so that the text does not wrap differently when it is drawn into a rectangle of
    // this size.
    return {std::ceil(r.width()), std::ceil(r.height())};
}

QRectF CaptionView::restingBubble(QSizeF size) const {
    // A view 200 wide leaves 200 - 26 - 8 = 166 for the text, so the padded bubble keeps 4 free on
    // either side. The minimum of 20 keeps the width positive in very narrow views.
    const QSizeF t = textSize(text_, std::max(20.0, size.width() - 2 * paddingX - 8));
    const double w = t.width() + 2 * paddingX, h = t.height() + 2 * paddingY;
    return {(size.width() - w) / 2, size.height() - bottomGap - h, w, h};
}

void CaptionView::paint(QPainter& painter, QSizeF size) const {
    paint(painter, size, clock_(), Iridescence::wallClockAngle());
}

void CaptionView::paint(QPainter& painter, QSizeF size, double now, double borderAngle) const {
    if (!isShowing(now)) return;
    const double p = presence(now);
    const double opacity = std::clamp(p, 0.0, 1.0);
    if (opacity <= 0.001) return;
    // Uses the unclamped presence, so the bubble overshoots slightly: 1.05 gives 0.7 + 0.3 * 1.05
    // = 1.015.
    const double scale = enterScale + (1.0 - enterScale) * p;

    const double maxText = std::max(20.0, size.width() - 2 * paddingX - 8);
    // Left unclamped for the bubble's size. Going from 60 to 100 wide, the text area is 80 at 0.5
    // and briefly exceeds 100 when the spring overshoots.
    const double progress = textProgress(now);
    const QSizeF newText = textSize(text_, maxText);
    const QSizeF oldText = previousText_.isNull() ? newText : textSize(previousText_, maxText);
    // The bubble's size springs from the old text's to the new one's.
    const double tw = oldText.width() + (newText.width() - oldText.width()) * progress;
    const double th = oldText.height() + (newText.height() - oldText.height()) * progress;
    const double bw = tw + 2 * paddingX, bh = th + 2 * paddingY;
    const QRectF bubble((size.width() - bw) / 2, size.height() - bottomGap - bh, bw, bh);
    const double radius = bh / 2;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QPointF anchor(size.width() / 2, size.height() - bottomGap);
    // Moving the anchor to the origin and back keeps the bubble's bottom centre fixed while it
    // scales.
    painter.translate(anchor);
    painter.scale(scale, scale);
    painter.translate(-anchor);
    painter.setOpacity(opacity);

    // Drop shadow: the capsule's silhouette blurred, cached while the bubble keeps its size.
    const double dpr = std::max(1.0, painter.device() ? painter.device()->devicePixelRatioF() : 1.0) * scale;
    // 16 points on each side hold the whole blur, whose three passes spread the edge by about 12.
    const int margin = int(std::ceil(shadowBlur * 2));
    const QSize key(int(std::lround(bw * dpr)), int(std::lround(bh * dpr)));
    // The pixel size alone is not enough: 50 points at a ratio of 2 and 100 points at 1 both give
    // 100 pixels.
    if (key != shadowKey_ || std::abs(dpr - shadowScale_) > 1e-3 || shadow_.isNull()) {
        const int m = int(std::ceil(margin * dpr));
        const int w = key.width() + 2 * m, h = key.height() + 2 * m;
        QImage shape(w, h, QImage::Format_ARGB32_Premultiplied);
        shape.fill(Qt::transparent);
        {
            QPainter sp(&shape);
            sp.setRenderHint(QPainter::Antialiasing);
            sp.setPen(Qt::NoPen);
            sp.setBrush(Qt::black);
            sp.drawRoundedRect(QRectF(m, m, key.width(), key.height()), radius * dpr, radius * dpr);
        }
        std::vector<float> a(std::size_t(w) * std::size_t(h));
        for (int y = 0; y < h; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(shape.constScanLine(y));
            for (int x = 0; x < w; ++x)
                a[std::size_t(y) * std::size_t(w) + std::size_t(x)] = float(qAlpha(row[x]));
        }
        blur(a, w, h, shadowBlur / 2 * dpr);
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(shape.scanLine(y));
            for (int x = 0; x < w; ++x) {
                // A solid 255 becomes 46 at an opacity of 0.18. The colour is black, so the pixel
                // stays valid in the premultiplied format.
                const int alpha = std::clamp(
                    int(std::lround(a[std::size_t(y) * std::size_t(w) + std::size_t(x)] * shadowOpacity)), 0,
                    255);
                row[x] = qRgba(0, 0, 0, alpha);
            }
        }
        shape.setDevicePixelRatio(dpr);
        shadow_ = shape;
        shadowKey_ = key;
        shadowScale_ = dpr;
    }
    painter.drawImage(QPointF(bubble.x() - margin, bubble.y() - margin + shadowDrop), shadow_);

    // The material: there is no blur of what lies behind on this desktop, so a light translucent fill.
    QPainterPath capsule;
    capsule.addRoundedRect(bubble, radius, radius);
    painter.fillPath(capsule, QColor::fromRgbF(0.97f, 0.97f, 0.98f, 0.86f));

    const double border = borderWidth * std::clamp(shimmerAmount(now), 0.0, 1.0);
    // Skips the last trace of the line; a Qt pen of width 0 would still draw a thin one.
    if (border > 0.01) {
        // Stroked inside the edge: inset by half the line.
        QPen pen(QBrush(Iridescence::gradient(bubble.center(), borderAngle)), border);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const QRectF inner = bubble.adjusted(border / 2, border / 2, -border / 2, -border / 2);
        const double r = inner.height() / 2;
        painter.drawRoundedRect(inner, r, r);
    }

    // Keeps a text that is wider than the bubble inside it while the size is still springing.
    painter.setClipPath(capsule);
    painter.setFont(font_);
    painter.setPen(QColor::fromRgbF(0.11f, 0.11f, 0.12f, 0.92f));
    const auto drawText = [&](const QString& text, QSizeF ts, double alpha, double dy) {
        if (alpha <= 0.001) return;
        // setOpacity() replaces the earlier value, so the bubble's own fade has to be multiplied
        // in again.
        painter.setOpacity(opacity * alpha);
        // Sized by the text's own measure and not by the moving bubble, so line breaks hold still
        // during the change.
        const QRectF r(bubble.center().x() - ts.width() / 2, bubble.center().y() - ts.height() / 2 + dy,
                       ts.width(), ts.height());
        painter.drawText(r, Qt::TextWordWrap | Qt::AlignHCenter | Qt::AlignVCenter, text);
    };
    // At a progress of 0.25 the old text has 0.75 of its opacity, and the new one has 0.25 and
    // sits 3 points low.
    const double a = std::clamp(progress, 0.0, 1.0);
    if (!previousText_.isNull()) drawText(previousText_, oldText, 1.0 - a, 0);
    drawText(text_, newText, a, textRise * (1.0 - progress));
    painter.restore();
}

} // namespace nodlet
