import QtQuick
import Nodlet.Intake 1.0

// One photo tile: the photo cropped into it with a remove control; a file it can't show, with what is
// wrong with it, a remove control, and a click to pick another; or, empty, a dashed outline with a plus;
// an iridescent ring and a slight grow while a drag hovers over it.
Item {
    id: tile
    property int slotIndex: 0
    property string url: ""
    // What the model says is wrong with the slot's file, empty while it reads.
    property string problem: ""
    property bool appeared: true
    property int revision: 0
    signal pick()
    signal dropped(var paths)
    signal remove()

    readonly property bool hover: area.containsMouse
    readonly property bool targeted: drop.targeted
    // A file that is gone, unreadable or no image (as read here, or found out since): the tile says so,
    // and a click picks another one.
    readonly property bool broken: url !== "" && (!photo.loaded || problem !== "")
    readonly property bool filled: url !== "" && !broken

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
            onChecked: (path, problem) => intake.reportPhoto(tile.slotIndex, path, problem)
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
            opacity: tile.url === "" ? 1 : 0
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

        Item {
            id: brokenLook
            objectName: "brokenLook"
            anchors.fill: parent
            opacity: tile.broken ? 1 : 0
            visible: opacity > 0.01
            Behavior on opacity { SpringMotion { response: 0.3; damping: 1 } }
            RoundedBorder {
                anchors.fill: parent
                radius: 20
                lineWidth: 1.5
                color: Qt.rgba(theme.red.r, theme.red.g, theme.red.b, 0.7)
            }
            Column {
                anchors.centerIn: parent
                width: parent.width - 16
                spacing: 5
                Symbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 20
                    height: 20
                    name: "exclamationmark.triangle"
                    color: theme.red
                    weight: 0.08
                }
                Text {
                    objectName: "problemText"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: tile.problem !== "" ? tile.problem : "This photo can\u2019t be read"
                    color: theme.primary
                    font.pixelSize: 11
                }
                Text {
                    objectName: "fileName"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideMiddle
                    text: tile.url.substring(tile.url.lastIndexOf("/") + 1)
                    color: theme.secondary
                    font.pixelSize: 10
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "Click to replace"
                    color: theme.tertiary
                    font.pixelSize: 10
                }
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
        visible: tile.filled || tile.broken
        x: tile.width - 6 - 18
        y: 6
        width: 18
        height: 18
        Symbol {
            anchors.fill: parent
            name: "xmark.circle.fill"
            color: tile.filled ? Qt.rgba(0, 0, 0, removeArea.containsMouse ? 0.6 : 0.45) : theme.tertiary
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
