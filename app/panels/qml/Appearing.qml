import QtQuick

// An element of the card that comes and goes: a gap above it, and a fade (with a slight scale) in and
// out. It keeps its room until the fade-out ends, so nothing jumps while it is still visible.
Item {
    id: appearing
    property bool shown: false
    property real gap: 20
    property real enterScale: 0.96
    default property alias content: holder.data
    readonly property real fade: holder.opacity

    width: 348
    height: gap + holder.childrenRect.height
    visible: shown || holder.opacity > 0.01

    Item {
        id: holder
        y: appearing.gap
        width: parent.width
        height: childrenRect.height
        opacity: appearing.shown ? 1 : 0
        scale: appearing.shown ? 1 : appearing.enterScale
        Behavior on opacity { SpringMotion { response: 0.3; damping: 1 } }
        Behavior on scale { SpringMotion { response: 0.3; damping: 1 } }
    }
}
