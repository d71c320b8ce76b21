import QtQuick
import QtQuick.Controls.Basic as Controls
import Nodlet.Intake 1.0

// A message from the figure at the top of the card (for example a request for another photo).
Rectangle {
    id: notice
    property string text
    signal dismiss()

    height: row.implicitHeight + 24
    radius: 14
    color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.1)

    Row {
        id: row
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 10
        Symbol {
            y: 1
            width: 17
            height: 15
            name: "camera.on.rectangle"
            color: theme.accent
            weight: 0.08
        }
        Text {
            objectName: "noticeText"
            width: row.width - 17 - 10 - 12 - 10
            wrapMode: Text.Wrap
            text: notice.text
            color: Qt.rgba(theme.primary.r, theme.primary.g, theme.primary.b, theme.primary.a * 0.85)
            font.pixelSize: 13
        }
        Item {
            width: 12
            height: 12
            Symbol {
                anchors.centerIn: parent
                width: 8
                height: 8
                name: "xmark"
                color: theme.secondary
                weight: 0.22
            }
            MouseArea {
                id: dismissArea
                objectName: "noticeDismiss"
                anchors.fill: parent
                anchors.margins: -4
                hoverEnabled: true
                onClicked: notice.dismiss()
            }
            Controls.ToolTip.visible: dismissArea.containsMouse
            Controls.ToolTip.delay: 700
            Controls.ToolTip.text: "Dismiss"
        }
    }
}
