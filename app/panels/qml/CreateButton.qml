import QtQuick
import Nodlet.Intake 1.0

// The card's main action: a capsule whose iridescent border turns (and glows) while it can be pressed.
Item {
    id: button
    readonly property bool active: intake.createEnabled
    readonly property bool hover: area.containsMouse && active
    readonly property string label: intake.createLabel
    property real angle: motion.borderAngle()

    height: 44
    scale: hover ? 1.02 : 1
    Behavior on scale { SpringMotion { response: 0.25; damping: 1 } }

    // Redrawn every frame only while it can be pressed; a disabled border stands still.
    FrameAnimation {
        running: button.active && panel.shown
        onTriggered: button.angle = motion.borderAngle()
    }

    IridescentShape {
        objectName: "glow"
        x: -14
        y: -14
        width: button.width + 28
        height: button.height + 28
        glow: true
        blur: 14
        radius: -1
        angle: button.angle
        opacity: !button.active ? 0 : button.hover ? 0.75 : 0.45
        visible: opacity > 0.01
        Behavior on opacity { SpringMotion { response: 0.25; damping: 1 } }
    }
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: theme.thinMaterial
    }
    IridescentShape {
        objectName: "border"
        anchors.fill: parent
        radius: -1
        lineWidth: button.active ? 2.2 : 1
        angle: button.angle
        opacity: button.active ? 1 : 0.35
    }
    Text {
        objectName: "createLabel"
        anchors.centerIn: parent
        text: button.label
        color: button.active ? theme.primary : theme.tertiary
        font.family: theme.roundedFamily
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: button.active ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: intake.create()
    }
}
