import QtQuick

// Pressing where the card has no control of its own and dragging moves the panel: through the window
// manager where there is one, by hand otherwise. The move starts only once the pointer has moved with
// the button still down, so a plain click never leaves the window manager in a move waiting for a
// button that was already released.
MouseArea {
    property point pressedAt
    property point last
    property bool moving: false
    property bool manual: false
    acceptedButtons: Qt.LeftButton
    onPressed: mouse => {
        pressedAt = mapToGlobal(mouse.x, mouse.y);
        last = pressedAt;
        moving = false;
        manual = false;
    }
    onPositionChanged: mouse => {
        const p = mapToGlobal(mouse.x, mouse.y);
        if (!moving) {
            if (Math.abs(p.x - pressedAt.x) + Math.abs(p.y - pressedAt.y) < 4) return;
            moving = true;
            manual = !panel.startMove();
        }
        if (manual) panel.moveBy(p.x - last.x, p.y - last.y);
        last = p;
    }
    onReleased: {
        moving = false;
        manual = false;
    }
}
