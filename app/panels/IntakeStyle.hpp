#pragma once
// The intake card's colours, fonts and motion for QML: the desktop's light or dark palette turned into
// the card's levels of emphasis and fills, and the shared springs as easing curves.
#include <QColor>
#include <QEasingCurve>
#include <QObject>
#include <QString>

namespace nodlet {

class IntakeTheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(bool translucent READ translucent NOTIFY changed)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor tertiary READ tertiary NOTIFY changed)
    Q_PROPERTY(QColor quaternary READ quaternary NOTIFY changed)
    Q_PROPERTY(QColor material READ material NOTIFY changed)
    Q_PROPERTY(QColor thinMaterial READ thinMaterial NOTIFY changed)
    Q_PROPERTY(QColor shadow READ shadow NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor field READ field NOTIFY changed)
    Q_PROPERTY(QColor pink READ pink CONSTANT)
    Q_PROPERTY(QColor red READ red CONSTANT)
    Q_PROPERTY(QString roundedFamily READ roundedFamily CONSTANT)
    Q_PROPERTY(QString monoFamily READ monoFamily CONSTANT)
  public:
    explicit IntakeTheme(QObject* parent = nullptr);

    /// Dark when the desktop's window colour is dark.
    bool dark() const { return dark_; }
    /// Text and symbols: the palette's text tone at falling strengths.
    QColor primary() const { return level(0.86); }
    QColor secondary() const { return level(0.55); }
    QColor tertiary() const { return level(0.28); }
    QColor quaternary() const { return level(0.1); }
    /// Whether the card's fill lets the desktop show through: only where the compositor blurs it.
    bool translucent() const { return translucent_; }
    void setTranslucent(bool value);
    /// The card's fill (opaque unless translucent) and the button's lighter one over it.
    QColor material() const;
    QColor thinMaterial() const;
    QColor shadow() const;
    QColor accent() const;
    QColor field() const;
    QColor pink() const { return QColor(255, 45, 85); }
    QColor red() const { return QColor(255, 59, 48); }
    /// A rounded face where one is installed, else the desktop's own.
    QString roundedFamily() const;
    QString monoFamily() const;

  signals:
    void changed();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void read();
    QColor level(double alpha) const;
    bool dark_ = false;
    bool translucent_ = false;
    QColor window_;
    QColor highlight_;
};

/// Springs and timing curves as QML animations take them: a duration in milliseconds and the curve
/// for an animation's easing.
class IntakeMotion : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE int springDuration(double response, double damping) const;
    Q_INVOKABLE QEasingCurve springCurve(double response, double damping) const;
    Q_INVOKABLE QEasingCurve easeOut() const;
    /// The create button's border angle now, in degrees.
    Q_INVOKABLE double borderAngle() const;
};

} // namespace nodlet
