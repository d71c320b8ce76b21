import QtQuick
import Nodlet.Intake 1.0

// One photo tile: the photo cropped into it with a remove control, or, empty, a dashed outline with a
// plus; an iridescent ring and a slight grow while a drag hovers over it.
Item {
    id: tile
    property int slotIndex: 0
    property string url: ""
    property bool appeared: true
    property int revision: 0
    signal pick()
    signal dropped(var paths)
    signal remove()

    readonly property bool hover: area.containsMouse
    readonly property bool targeted: drop.targeted
    // A photo that is gone or unreadable shows the empty look, and a click picks another one for it.
    readonly property bool filled: url !== "" && photo.loaded

    width: 100
    height: 128

    // The pop-in, once, the first time the card shows.
    opacity: appeared ? 1 : 0
    scale: appeared ? 1 : 0.85
    Behavior on opacity {
        SequentialAnimation {
            PauseAnimation { duration: 50 + 60 * tile.slotIndex }
            SpringMotion { response: 0.45; damping: 0.7 }
        }
    }
    Behavior on scale {
        SequentialAnimation {
            PauseAnimation { duration: 50 + 60 * tile.slotIndex }
            SpringMotion { response: 0.45; damping: 0.7 }
        }
    }

    Item {
        id: body
        anchors.fill: parent
        scale: tile.targeted ? 1.06 : 1
        Behavior on scale { SpringMotion { response: 0.3; damping: 0.6 } }

        Rectangle {
            anchors.fill: parent
            radius: 20
            color: theme.quaternary
            opacity: tile.hover ? 0.9 : 0.55
            Behavior on opacity { NumberAnimation { duration: 150; easing: motion.easeOut() } }
        }

        PhotoImage {
            id: photo
            objectName: "photo"
            anchors.fill: parent
            radius: 20
            source: tile.url
            revision: tile.revision
            opacity: tile.filled ? 1 : 0
            scale: tile.filled ? 1 : 0.8
            visible: opacity > 0.01
            Behavior on opacity { SpringMotion { response: 0.3; damping: 1 } }
            Behavior on scale { SpringMotion { response: 0.3; damping: 1 } }
        }

        Item {
            id: empty
            objectName: "emptyLook"
            anchors.fill: parent
            opacity: tile.filled ? 0 : 1
            visible: opacity > 0.01
            Behavior on opacity { SpringMotion { response: 0.3; damping: 1 } }
            RoundedBorder {
                anchors.fill: parent
                radius: 20
                lineWidth: 1.5
                dash: 5
                color: theme.tertiary
            }
            Symbol {
                anchors.centerIn: parent
                width: 22
                height: 22
                name: "plus"
                color: theme.secondary
                weight: 0.06
                scale: tile.hover ? 1.1 : 1
                Behavior on scale { NumberAnimation { duration: 150; easing: motion.easeOut() } }
            }
        }

        IridescentShape {
            anchors.fill: parent
            radius: 20
            lineWidth: 3
            angle: 0
            opacity: tile.targeted ? 1 : 0
            visible: opacity > 0.01
            Behavior on opacity { SpringMotion { response: 0.3; damping: 0.6 } }
        }
    }

    PhotoDropArea {
        id: drop
        anchors.fill: parent
        onDropped: paths => tile.dropped(paths)
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: tile.filled ? Qt.ArrowCursor : Qt.PointingHandCursor
        onClicked: if (!tile.filled) tile.pick()
    }

    Item {
        objectName: "removeControl"
        visible: tile.filled
        x: tile.width - 6 - 18
        y: 6
        width: 18
        height: 18
        Symbol {
            anchors.fill: parent
            name: "xmark.circle.fill"
            color: Qt.rgba(0, 0, 0, removeArea.containsMouse ? 0.6 : 0.45)
            secondaryColor: "white"
            weight: 0.1
        }
        MouseArea {
            id: removeArea
            anchors.fill: parent
            anchors.margins: -3
            hoverEnabled: true
            onClicked: tile.remove()
        }
    }
}
