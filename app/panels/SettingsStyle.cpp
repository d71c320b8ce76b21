/*
 * Derives colours, fonts, tinted symbols and section boxes from the palette, font and sizes the
 * caller passes in. The results are plain values or new widgets that do not track later changes,
 * so a caller has to ask again when its palette or font changes. The one state kept here is the
 * one-time registration of the icon resources.
 */
#include "panels/SettingsStyle.hpp"

#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

// The resource collection lives in a static library: it must be registered by name before first use.
static void registerSettingsIcons() {
    // This macro cannot be used inside a namespace, so the function stands outside the one below.
    Q_INIT_RESOURCE(SettingsIcons);
}

namespace nodlet::SettingsStyle {

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() < palette.color(QPalette::WindowText).lightnessF();
}

QColor secondaryText(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(isDark(palette) ? 0.6f : 0.62f);
    return c;
}

QColor success(const QPalette& palette) {
    return isDark(palette) ? QColor(48, 209, 88) : QColor(30, 138, 58);
}

QColor failure(const QPalette& palette) {
    return isDark(palette) ? QColor(255, 105, 97) : QColor(200, 30, 30);
}

// Sets the colour for the active, inactive and disabled groups alike, so a disabled label is not
// greyed.
void setTextColour(QLabel& label, const QColor& colour) {
    QPalette p = label.palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    label.setPalette(p);
}

// A font is sized in pixels or in points, and the unit not in use reads as -1, so the one in use
// is scaled: 13 pixels at 12/13 give 12, 10 points give about 9.23. The weight is set too, so the
// default turns a bold base normal.
QFont scaledFont(const QFont& base, double scale, QFont::Weight weight) {
    QFont f = base;
    if (base.pixelSize() > 0)
        f.setPixelSize(std::max(1, int(std::lround(base.pixelSize() * scale))));
    else
        f.setPointSizeF(base.pointSizeF() * scale);
    f.setWeight(weight);
    return f;
}

QPixmap symbol(const QString& name, const QColor& colour, int size, qreal devicePixelRatio) {
    static const bool registered = (registerSettingsIcons(), true);
    (void)registered;
    // A name without a drawing leaves svg empty, and the result is a transparent pixmap.
    QFile file(":/nodlet/settings/" + name + ".svg");
    QByteArray svg;
    if (file.open(QIODevice::ReadOnly)) svg = file.readAll();
    // The drawings are black; the tint replaces that one colour and leaves the white cut-outs alone.
    svg.replace("#000000", colour.name(QColor::HexRgb).toLatin1());
    // Rounded up to whole pixels: 16 at a ratio of 1.1 is 17.6 and gives 18.
    const int pixels = std::max(1, int(std::ceil(size * devicePixelRatio)));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(svg);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(colour.alphaF());
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    painter.end();
    // Set after painting, because the rectangle above is in device pixels; set earlier, a ratio of
    // 2 would draw the symbol at twice the pixmap's size.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& colour, int size, qreal devicePixelRatio) {
    QIcon icon;
    icon.addPixmap(symbol(name, colour, size, devicePixelRatio), QIcon::Normal);
    icon.addPixmap(symbol(name, colour, size, devicePixelRatio), QIcon::Selected);
    QColor dim = colour;
    dim.setAlphaF(colour.alphaF() * 0.4f);
    icon.addPixmap(symbol(name, dim, size, devicePixelRatio), QIcon::Disabled);
    return icon;
}

QFormLayout* formLayout(QFormLayout::RowWrapPolicy wrap) {
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(wrap);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(wrap == QFormLayout::WrapAllRows ? 4 : 10);
    form->setContentsMargins(14, 12, 14, 12);
    return form;
}

// The parent must not be null when there is a title, since its font is read. The box takes
// ownership of content, and widgets added to that layout later become the box's children.
QWidget* section(const QString& title, QLayout* content, QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (!title.isEmpty()) {
        auto* heading = new QLabel(title, holder);
        heading->setTextFormat(Qt::PlainText);
        heading->setFont(scaledFont(parent->font(), 1.0, QFont::DemiBold));
        heading->setContentsMargins(2, 0, 0, 0);
        column->addWidget(heading);
    }
    auto* box = new QGroupBox(holder);
    box->setLayout(content);
    column->addWidget(box);
    return holder;
}

} // namespace nodlet::SettingsStyle
