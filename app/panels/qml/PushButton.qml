import QtQuick

// A small standard push button in the card's own look.
Item {
    id: button
    property string text
    property bool enabled_: true
    signal clicked()

    implicitWidth: Math.max(64, label.implicitWidth + 24)
    implicitHeight: 24
    opacity: enabled_ ? 1 : 0.5

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: area.pressed ? theme.tertiary : area.containsMouse && button.enabled_ ? theme.quaternary : theme.field
        border.width: 1
        border.color: theme.tertiary
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: button.text
        color: theme.primary
        font.pixelSize: 12
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: button.enabled_
        onClicked: button.clicked()
    }
}
