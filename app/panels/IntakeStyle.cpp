/*
 * Turns the application palette into the card's colours and the shared springs into values QML
 * animations accept. The theme caches two palette colours and a dark flag in read(); its colour
 * getters compute from these on each call, so a palette change needs only a fresh read() and then
 * changed(). The window sets the translucent flag on each presentation, and it affects only the
 * card's main fill. The motion object holds no state.
 */
#include "panels/IntakeStyle.hpp"

#include "desktop/Spring.hpp"
#include "panels/CreateButton.hpp"

#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <cmath>

namespace nodlet {

namespace {

// Linear per channel, from a at t = 0 to b at t = 1; the inputs' alpha is dropped and the result
// is opaque.
QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(alpha));
    return c;
}

} // namespace

IntakeTheme::IntakeTheme(QObject* parent) : QObject(parent) {
    read();
    if (qGuiApp) qGuiApp->installEventFilter(this);
}

bool IntakeTheme::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange) {
        // Read before emitting, since bindings re-evaluate during the signal and must find the new
        // colours.
        read();
        emit changed();
    }
    return QObject::eventFilter(watched, event);
}

void IntakeTheme::read() {
    const QPalette palette = qGuiApp ? QGuiApplication::palette() : QPalette();
    window_ = palette.color(QPalette::Window);
    highlight_ = palette.color(QPalette::Highlight);
    dark_ = window_.lightnessF() < 0.5;
}

QColor IntakeTheme::level(double alpha) const {
    return withAlpha(dark_ ? Qt::white : Qt::black, alpha);
}

void IntakeTheme::setTranslucent(bool value) {
    // Spares every colour binding a re-evaluation when a presentation repeats the same value.
    if (value == translucent_) return;
    translucent_ = value;
    emit changed();
}

// Unblurred, whatever lies behind would show through the slots and the text, so the card is opaque
// unless the compositor blurs it; even blurred it stays mostly opaque, for text over any desktop.
QColor IntakeTheme::material() const {
    const double alpha = translucent_ ? 0.82 : 1.0;
    // A dark window's red of 40 becomes 40 + (28 - 40) * 0.6 = 32.8; a light one's 240 becomes
    // 250.5.
    return dark_ ? withAlpha(mix(window_, QColor(28, 28, 32), 0.6), alpha)
                 : withAlpha(mix(window_, Qt::white, 0.7), alpha);
}

QColor IntakeTheme::thinMaterial() const {
    return dark_ ? withAlpha(QColor(255, 255, 255), 0.08) : withAlpha(QColor(255, 255, 255), 0.7);
}

QColor IntakeTheme::shadow() const {
    return withAlpha(Qt::black, dark_ ? 0.5 : 0.22);
}

// Saturation is (max - min) / max, so a highlight of (180, 190, 200) gives 0.1 and is replaced.
QColor IntakeTheme::accent() const {
    // A palette without a real accent (grey highlight) gets the familiar blue.
    return highlight_.hsvSaturationF() < 0.2 ? QColor(0, 122, 255) : highlight_;
}

QColor IntakeTheme::field() const {
    return dark_ ? withAlpha(Qt::white, 0.07) : withAlpha(Qt::white, 0.85);
}

QString IntakeTheme::roundedFamily() const {
    for (const char* family : {"Quicksand", "Comfortaa", "Nunito"})
        if (QFontDatabase::hasFamily(QString::fromLatin1(family))) return QString::fromLatin1(family);
    return QGuiApplication::font().family();
}

QString IntakeTheme::monoFamily() const {
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

int IntakeMotion::springDuration(double response, double damping) const {
    // Seconds to whole milliseconds, 0.45 becoming 450; pair it with springCurve() for the same
    // response and damping.
    return int(std::lround(Spring{response, damping}.settlingTime() * 1000));
}

QEasingCurve IntakeMotion::springCurve(double response, double damping) const {
    return Spring{response, damping}.easingCurve();
}

QEasingCurve IntakeMotion::easeOut() const {
    return Easing::easeOut();
}

double IntakeMotion::borderAngle() const {
    return CreateButton::borderAngleNow();
}

} // namespace nodlet
