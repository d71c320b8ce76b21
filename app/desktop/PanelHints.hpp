#pragma once
// What a floating panel (the intake) asks of the window manager beyond Qt's flags: no taskbar or pager
// entry, a place on every desktop, and blur behind its card where the compositor offers it. Only X11
// has these; elsewhere the calls do nothing.
#include <QRect>

class QWindow;

namespace nodlet::PanelHints {

/// Before every show (a window manager drops the states of a hidden window): skip the taskbar and the
/// pager, stay above, and stand on every desktop.
void prepare(QWindow& window);
/// Where the window takes the pointer, in its logical coordinates: elsewhere clicks go to what lies
/// below it.
void setInputRegion(QWindow& window, const QRect& region);
/// Whether the compositor announces that it blurs behind windows that ask (KWin's blur effect puts its
/// request property on the root window while it runs); false where nothing says so.
bool blurBehindAvailable();
/// Asks a compositor that blurs (KWin) to blur what lies behind `region`, in the window's logical
/// coordinates; an empty region asks for none.
void setBlurBehind(QWindow& window, const QRect& region);

} // namespace nodlet::PanelHints
