#pragma once
// The look shared by the settings tabs, taken from the window's palette so that the window follows the
// desktop's light or dark scheme: secondary text, the status colours, the section boxes and the symbols
// (own SVG drawings, tinted, never an icon theme).
#include <QColor>
#include <QFont>
#include <QFormLayout>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>

class QLayout;
class QLabel;
class QWidget;

namespace nodlet::SettingsStyle {

/// A dark scheme: the window colour is darker than its text.
bool isDark(const QPalette& palette);
/// Text of lesser weight: the window text at about half strength.
QColor secondaryText(const QPalette& palette);
/// The green of a success line and the red of a failure line, legible on the window colour.
QColor success(const QPalette& palette);
QColor failure(const QPalette& palette);

/// Paints the label's text in `colour`, keeping the rest of its palette.
void setTextColour(QLabel& label, const QColor& colour);
/// The widget's font at `scale` times its size (a caption is smaller than body text), optionally bolder.
QFont scaledFont(const QFont& base, double scale, QFont::Weight weight = QFont::Normal);

/// One of the symbols "gearshape", "sparkles", "hand.raised", "checkmark.circle.fill" and
/// "xmark.octagon.fill" drawn `size` logical pixels square in `colour`, sharp at `devicePixelRatio`.
QPixmap symbol(const QString& name, const QColor& colour, int size, qreal devicePixelRatio);
QIcon symbolIcon(const QString& name, const QColor& colour, int size, qreal devicePixelRatio);

/// A form layout spaced for a settings section.
QFormLayout* formLayout(QFormLayout::RowWrapPolicy wrap = QFormLayout::DontWrapRows);
/// A section of a grouped form: a bold heading (none when `title` is empty) above a box that holds
/// `content`.
QWidget* section(const QString& title, QLayout* content, QWidget* parent);

} // namespace nodlet::SettingsStyle
