/*
 * Paints the parts of a photo card as Qt Quick items: background with shadow, plain and iridescent
 * borders, photo tile, small symbols and a drop area. A property change emits a signal that
 * schedules a repaint, and paint() then draws from the current fields. The shadow and the glow
 * share one method: a shape is drawn at device resolution, its alpha is blurred and cached, and
 * each paint colours it through that mask. Photos are decoded when their source or revision
 * changes, so painting only crops and scales. The QML types must be registered before a QML file
 * that imports them is loaded.
 */
#include "panels/CardItems.hpp"

#include "desktop/Iridescence.hpp"
#include "panels/PhotoDrop.hpp"
#include "platform/Files.hpp"
#include "platform/ImageCodec.hpp"

#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QtQml>

#include <algorithm>
#include <cmath>
#include <vector>

namespace nodlet {

namespace {

// A negative radius means fully round ends, and a larger one is cut to half the shorter side. For
// a 100 × 20 rectangle, -1 gives 10, 30 gives 10 and 6 stays 6.
QPainterPath roundedPath(const QRectF& r, qreal radius) {
    QPainterPath path;
    const qreal rr = radius < 0 ? std::min(r.width(), r.height()) / 2
                                : std::min(radius, std::min(r.width(), r.height()) / 2);
    path.addRoundedRect(r, rr, rr);
    return path;
}

// One pass of a running-sum box blur over the rows (or, transposed, the columns) of an alpha image.
void boxPass(std::vector<float>& a, int w, int h, int r, bool rows) {
    const int n = rows ? w : h;
    const int lines = rows ? h : w;
    // Results are written back in place, so the window must read from a copy of the line.
    // Otherwise it would average values that are already blurred.
    std::vector<float> line(static_cast<std::size_t>(n));
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> float& {
            return rows ? a[std::size_t(l * w + i)] : a[std::size_t(i * w + l)];
        };
        for (int i = 0; i < n; ++i)
            line[std::size_t(i)] = at(i);
        float sum = 0;
        // Samples outside the line count as zero while the divisor stays 2r + 1, so alpha fades
        // out towards the image's edge.
        for (int i = -r; i <= r; ++i)
            sum += (i >= 0 && i < n) ? line[std::size_t(i)] : 0;
        for (int i = 0; i < n; ++i) {
            at(i) = sum / float(2 * r + 1);
            const int add = i + r + 1, drop = i - r;
            if (add < n) sum += line[std::size_t(add)];
            if (drop >= 0) sum -= line[std::size_t(drop)];
        }
    }
}

// Three box passes each way approximate a Gaussian of standard deviation sigma (pixels).
QImage blurredAlpha(const QImage& source, qreal sigma) {
    QImage alpha = source.convertToFormat(QImage::Format_Alpha8);
    const int w = alpha.width(), h = alpha.height();
    if (w == 0 || h == 0 || sigma <= 0) return alpha;
    std::vector<float> a(std::size_t(w * h));
    for (int y = 0; y < h; ++y) {
        // Image rows may be padded to a multiple of four bytes, so each row is fetched by its own
        // pointer, while the float buffer is packed.
        const uchar* row = alpha.constScanLine(y);
        for (int x = 0; x < w; ++x)
            a[std::size_t(y * w + x)] = row[x];
    }
    // A box of width w has variance (w² − 1) / 12, so three of them reach sigma² when w = √(4
    // sigma² + 1), and r is (w − 1) / 2. For sigma 6 that is (12.04 − 1) / 2 = 5.52, rounded to 6.
    // At least 1 keeps a tiny sigma from doing nothing.
    const int r = std::max(1, int(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2)));
    for (int pass = 0; pass < 3; ++pass) {
        boxPass(a, w, h, r, true);
        boxPass(a, w, h, r, false);
    }
    for (int y = 0; y < h; ++y) {
        uchar* row = alpha.scanLine(y);
        // Adding and subtracting floats can drift slightly below 0 or above 255, which would not
        // convert properly to a byte.
        for (int x = 0; x < w; ++x)
            row[x] = uchar(std::clamp(a[std::size_t(y * w + x)], 0.0f, 255.0f));
    }
    return alpha;
}

// Device pixels per item unit, or 1 while the item is in no window.
qreal ratio(const QQuickItem* item) {
    return item->window() ? item->window()->effectiveDevicePixelRatio() : 1.0;
}

} // namespace

CardBackground::CardBackground(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &CardBackground::changed, this, [this] { update(); });
}

// Works from back to front: shadow, a hole in the card's shape, fill, border. The inset is the
// margin the shadow spreads into.
void CardBackground::paint(QPainter* painter) {
    const QRectF card = boundingRect().adjusted(inset_, inset_, -inset_, -inset_);
    if (card.width() <= 0 || card.height() <= 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    // The shadow: the card's shape a little lower, blurred into the margin; made again only on resize.
    const qreal dpr = ratio(this);
    // The size is in device pixels, so moving to a screen with another pixel ratio also renews the
    // shadow. A 200 × 100 item at ratio 1.5 gives 300 × 150.
    const QSize size = (boundingRect().size() * dpr).toSize();
    if (shadowSize_ != size) {
        QImage shape(size, QImage::Format_ARGB32_Premultiplied);
        shape.fill(Qt::transparent);
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.fillPath(roundedPath(card.translated(0, 4), radius_), Qt::black);
        // The painter must be finished before the image is read for blurring.
        p.end();
        shadowCache_ = blurredAlpha(shape, 6 * dpr);
        shadowSize_ = size;
    }
    // Only the mask's alpha is cached, so a new shadow colour needs no new blur. DestinationIn
    // multiplies the colour by the mask: a shadow alpha of 0.4 under a mask of 0.5 gives 0.2.
    QImage tinted(size, QImage::Format_ARGB32_Premultiplied);
    tinted.fill(shadow_);
    {
        QPainter p(&tinted);
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, shadowCache_);
    }
    painter->drawImage(boundingRect(), tinted);
    const QPainterPath shape = roundedPath(card, radius_);
    // The fill alone must not let the shadow show through it.
    painter->setCompositionMode(QPainter::CompositionMode_Clear);
    painter->fillPath(shape, Qt::black);
    // Without this the fill and the border would erase as well.
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter->fillPath(shape, fill_);
    painter->setPen(QPen(border_, 1));
    // A line one unit wide lies half on each side of its path, so moving the path in by 0.5 keeps
    // it within the card.
    painter->drawPath(roundedPath(card.adjusted(0.5, 0.5, -0.5, -0.5), radius_ - 0.5));
}

RoundedBorder::RoundedBorder(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &RoundedBorder::changed, this, [this] { update(); });
}

void RoundedBorder::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    // The pen is centred on its path, so the path moves in by half the width and the line's outer
    // edge meets the item's bounds.
    const qreal half = lineWidth_ / 2;
    QPen pen(color_, lineWidth_);
    if (dash_ > 0) {
        // Square caps would lengthen each dash by half a line width at both ends and eat into the
        // gaps. A dash of 6 with a line width of 2 becomes the pattern 3, 3.
        pen.setCapStyle(Qt::FlatCap);
        pen.setDashPattern({dash_ / lineWidth_, dash_ / lineWidth_}); // Qt counts dashes in line widths
    }
    painter->setPen(pen);
    painter->drawPath(roundedPath(boundingRect().adjusted(half, half, -half, -half), radius_ - half));
}

IridescentShape::IridescentShape(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &IridescentShape::changed, this, [this] {
        // The mask is matched by size alone, so any other change to the shape has to drop it here.
        maskSize_ = {};
        update();
    });
}

// Called for each step of a turning animation, so it asks for a repaint without emitting changed,
// which would throw the blurred mask away.
void IridescentShape::setAngle(qreal a) {
    if (a == angle_) return;
    angle_ = a;
    emit angleChanged();
    update();
}

// A glow leaves blur_ free on each side for its soft edge, which is two standard deviations of the
// blur used in paint().
QRectF IridescentShape::shapeRect() const {
    return glow_ ? boundingRect().adjusted(blur_, blur_, -blur_, -blur_) : boundingRect();
}

// Without glow it strokes an outline with the gradient. With glow it fills the whole shape with
// the gradient, seen through the blurred mask.
void IridescentShape::paint(QPainter* painter) {
    const QRectF shape = shapeRect();
    if (shape.width() <= 0 || shape.height() <= 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    const QConicalGradient gradient = Iridescence::gradient(shape.center(), angle_);
    if (!glow_) {
        const qreal half = lineWidth_ / 2;
        painter->setPen(QPen(QBrush(gradient), lineWidth_));
        // A negative radius is passed on as -1, so that it still means fully round ends on the
        // smaller rectangle.
        painter->drawPath(
            roundedPath(shape.adjusted(half, half, -half, -half), radius_ < 0 ? -1 : radius_ - half));
        return;
    }
    // A blurred colour field is nearly the field itself, so only the shape's alpha is blurred (once per
    // size) and the turning gradient is shown through it on every frame.
    const qreal dpr = ratio(this);
    const QSize size = (boundingRect().size() * dpr).toSize();
    if (maskSize_ != size) {
        QImage solid(size, QImage::Format_ARGB32_Premultiplied);
        solid.fill(Qt::transparent);
        QPainter p(&solid);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.fillPath(roundedPath(shape, radius_), Qt::black);
        p.end();
        mask_ = blurredAlpha(solid, blur_ / 2 * dpr);
        maskSize_ = size;
    }
    QImage field(size, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&field);
        p.scale(dpr, dpr);
        p.fillRect(boundingRect(), QBrush(gradient));
        // The mask is already in device pixels, so the scale used for the gradient must not apply
        // to it.
        p.resetTransform();
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, mask_);
    }
    painter->drawImage(boundingRect(), field);
}

PhotoImage::PhotoImage(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &PhotoImage::changed, this, [this] { update(); });
}

void PhotoImage::setSource(const QString& s) {
    if (s == source_) return;
    source_ = s;
    emit sourceChanged();
    reload();
}

// A file rewritten under the same path leaves the source equal, and setSource() would return
// early. A new revision number makes it read the file again.
void PhotoImage::setRevision(int r) {
    if (r == revision_) return;
    revision_ = r;
    emit changed();
    reload();
}

// Replaces the image and tells listeners only when the loaded state flips. One photo replaced by
// another therefore repaints without loadedChanged.
void PhotoImage::reload() {
    const bool was = loaded();
    image_ = {};
    // Only a regular file: opening a FIFO would wait for a writer on the GUI thread.
    if (!source_.isEmpty() && Files::isRegularFile(source_.toStdString())) {
        QImageReader reader(source_);
        reader.setAutoTransform(true); // the camera's orientation tag, as photo viewers honour it
        // The size from the header first: over the pixel budget nothing is decoded; a large photo is
        // decoded scaled where the reader can (JPEG), straight to the tile's size.
        const QSize size = reader.size();
        // The product is taken in 64 bits, since 100000 × 100000 does not fit an int. A size the
        // header does not give counts as within the budget, so the read is still tried.
        const bool withinBudget =
            !size.isValid() ||
            (std::uint64_t(size.width()) * std::uint64_t(size.height()) <= ImageCodec::maxPixels &&
             size.width() <= ImageCodec::maxSide && size.height() <= ImageCodec::maxSide);
        // A 4000 × 3000 photo is asked for as 640 × 480, and smaller ones keep their size. The box
        // is square, so it makes no difference that this size is the one before the orientation is
        // applied.
        if (size.isValid() && std::max(size.width(), size.height()) > 640)
            reader.setScaledSize(size.scaled(640, 640, Qt::KeepAspectRatio));
        if (withinBudget) image_ = reader.read();
        if (image_.isNull()) {
            try {
                // HEIC, which Qt cannot read here; libheif turns it upright itself.
                const nodlet::Image decoded = ImageCodec::decodeFile(source_.toStdString());
                // This QImage only points at the decoded pixels, which are freed at the end of the
                // block, so copy() gives image_ pixels of its own.
                image_ = QImage(decoded.data(), decoded.width(), decoded.height(), decoded.width() * 4,
                                QImage::Format_RGBA8888_Premultiplied)
                             .copy();
            } catch (const std::exception&) {
                // A file that cannot be decoded leaves the tile empty and is not reported further.
                image_ = {};
            }
        }
        // A tile needs a few hundred pixels at most, and a camera's photo has many thousands.
        if (!image_.isNull() && std::max(image_.width(), image_.height()) > 640)
            image_ = image_.scaled(640, 640, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    if (was != loaded()) emit loadedChanged();
    update();
}

void PhotoImage::paint(QPainter* painter) {
    if (image_.isNull()) return;
    const QRectF target = boundingRect();
    const QSizeF img = image_.size();
    // Fill the tile, keeping the aspect ratio, cropping what overflows about the centre.
    const qreal scale = std::max(target.width() / img.width(), target.height() / img.height());
    // The crop is the part of the image that fills the tile. For a 640 × 480 image in a 100 × 100
    // tile the scale is 100 / 480, the crop 480 × 480, and 80 pixels are left out on each side.
    const QSizeF crop(target.width() / scale, target.height() / scale);
    const QRectF source((img.width() - crop.width()) / 2, (img.height() - crop.height()) / 2, crop.width(),
                        crop.height());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(roundedPath(target, radius_));
    painter->drawImage(target, image_, source);
}

Symbol::Symbol(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &Symbol::changed, this, [this] { update(); });
}

// Every symbol is laid out in a unit square, scaled to the item's shorter side and centred: a 50 ×
// 30 item gets a 30 × 30 symbol starting at x = 10. The line weight is scaled too, so 0.1 becomes
// 3 there. An unknown name draws nothing.
void Symbol::paint(QPainter* painter) {
    const qreal s = std::min(width(), height());
    if (s <= 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate((width() - s) / 2, (height() - s) / 2);
    painter->scale(s, s);
    QPen pen(color_, weight_);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    auto cross = [&](qreal a, qreal b) {
        painter->drawLine(QPointF(a, a), QPointF(b, b));
        painter->drawLine(QPointF(b, a), QPointF(a, b));
    };
    if (name_ == QLatin1String("xmark")) {
        painter->setPen(pen);
        cross(0.2, 0.8);
    } else if (name_ == QLatin1String("plus")) {
        painter->setPen(pen);
        painter->drawLine(QPointF(0.5, 0.1), QPointF(0.5, 0.9));
        painter->drawLine(QPointF(0.1, 0.5), QPointF(0.9, 0.5));
    } else if (name_ == QLatin1String("xmark.circle.fill")) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(color_);
        painter->drawEllipse(QRectF(0.04, 0.04, 0.92, 0.92));
        // The cross takes the secondary colour so that it stands out on the disc just filled.
        pen.setColor(secondary_);
        painter->setPen(pen);
        cross(0.35, 0.65);
    } else if (name_ == QLatin1String("camera.on.rectangle")) {
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(0.06, 0.16, 0.88, 0.68), 0.14, 0.14);
        painter->setPen(Qt::NoPen);
        painter->setBrush(color_);
        painter->drawRoundedRect(QRectF(0.26, 0.36, 0.3, 0.28), 0.06, 0.06);
        QPainterPath lens;
        lens.moveTo(0.58, 0.47);
        lens.lineTo(0.74, 0.38);
        lens.lineTo(0.74, 0.62);
        lens.lineTo(0.58, 0.53);
        lens.closeSubpath();
        painter->drawPath(lens);
    } else if (name_ == QLatin1String("tag.fill")) {
        QPainterPath tag;
        tag.moveTo(0.1, 0.18);
        tag.quadTo(0.1, 0.1, 0.18, 0.1);
        tag.lineTo(0.5, 0.1);
        tag.lineTo(0.92, 0.52);
        tag.lineTo(0.52, 0.92);
        tag.lineTo(0.1, 0.5);
        tag.closeSubpath();
        tag.addEllipse(QPointF(0.3, 0.3), 0.08, 0.08);
        // With the odd-even rule the circle inside the outline becomes a hole, through which the
        // background shows.
        tag.setFillRule(Qt::OddEvenFill);
        painter->setPen(Qt::NoPen);
        painter->setBrush(color_);
        painter->drawPath(tag);
    }
}

PhotoDropArea::PhotoDropArea(QQuickItem* parent) : QQuickItem(parent) {
    // Without this flag Qt Quick delivers no drag or drop events to the item.
    setFlag(ItemAcceptsDrops, true);
}

void PhotoDropArea::setTargeted(bool t) {
    if (t == targeted_) return;
    targeted_ = t;
    emit targetedChanged();
}

namespace {
// A drop only reads the files: never let the source take them away (a move) when a copy will do.
void acceptAsCopy(QDropEvent* event) {
    if (event->possibleActions() & Qt::CopyAction) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        // The source offers no copy, so the action it proposes is taken and the drop still works.
        event->acceptProposedAction();
    }
}
} // namespace

// Only a drag whose data is accepted lights up the area. A refused one leaves targeted_ as it was.
void PhotoDropArea::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData() || !PhotoDrop::accepts(*event->mimeData())) {
        event->ignore();
        return;
    }
    acceptAsCopy(event);
    setTargeted(true);
}

void PhotoDropArea::dragMoveEvent(QDragMoveEvent* event) {
    if (!event->mimeData() || !PhotoDrop::accepts(*event->mimeData())) {
        event->ignore();
        return;
    }
    acceptAsCopy(event);
}

void PhotoDropArea::dragLeaveEvent(QDragLeaveEvent*) {
    setTargeted(false);
}

// A drop is not followed by a leave event, so the highlight is cleared here. The data is read
// inside the handler, because it belongs to the event. The signal is emitted even when no path was
// loaded, so receivers must expect an empty list.
void PhotoDropArea::dropEvent(QDropEvent* event) {
    setTargeted(false);
    QStringList paths;
    if (event->mimeData())
        for (const std::string& p : PhotoDrop::load(*event->mimeData()))
            paths << QString::fromStdString(p);
    acceptAsCopy(event);
    emit dropped(paths);
}

void registerCardItems() {
    // The initialiser of a local static runs once, so further calls register nothing again.
    static const bool done = [] {
        const char* uri = "Nodlet.Intake";
        qmlRegisterType<CardBackground>(uri, 1, 0, "CardBackground");
        qmlRegisterType<RoundedBorder>(uri, 1, 0, "RoundedBorder");
        qmlRegisterType<IridescentShape>(uri, 1, 0, "IridescentShape");
        qmlRegisterType<PhotoImage>(uri, 1, 0, "PhotoImage");
        qmlRegisterType<Symbol>(uri, 1, 0, "Symbol");
        qmlRegisterType<PhotoDropArea>(uri, 1, 0, "PhotoDropArea");
        return true;
    }();
    (void)done;
}

} // namespace nodlet
