import QtQuick
import QtQuick.Controls.Basic as Controls
import Nodlet.Intake 1.0

// The promo code: an invitation to enter one, the field to enter it, or the accepted code.
Item {
    id: row
    readonly property bool fieldFocused: field.activeFocus
    readonly property string state_: intake.hasPromo ? "applied" : intake.promoOpen ? "entry" : "collapsed"

    // Each state fades (the accepted code also grows from 0.9) and keeps its room until it has faded
    // out, so the card changes its size once and nothing jumps while a state is still visible.
    height: Math.max(applied.visible ? applied.height : 0, entry.visible ? entry.height : 0,
                     collapsed.visible ? collapsed.height : 0)

    Row {
        id: applied
        objectName: "promoApplied"
        readonly property bool current: row.state_ === "applied"
        visible: current || opacity > 0.01
        enabled: current
        opacity: current ? 1 : 0
        scale: current ? 1 : 0.9
        // An accepted code settles into the card with the spring its acceptance is given.
        Behavior on opacity { SpringMotion { response: 0.35; damping: 1 } }
        Behavior on scale { SpringMotion { response: 0.35; damping: 1 } }
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6
        height: 18
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            width: 13
            height: 13
            name: "tag.fill"
            color: theme.pink
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: intake.promoCode
            color: theme.primary
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: intake.promoDiscount
            color: theme.secondary
            font.pixelSize: 12
        }
        Item {
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            Symbol {
                anchors.fill: parent
                name: "xmark.circle.fill"
                color: theme.tertiary
                secondaryColor: theme.dark ? "black" : "white"
                weight: 0.1
            }
            MouseArea {
                id: removeArea
                objectName: "removeCode"
                anchors.fill: parent
                anchors.margins: -3
                hoverEnabled: true
                onClicked: intake.removePromo()
            }
            Controls.ToolTip.visible: removeArea.containsMouse
            Controls.ToolTip.delay: 700
            Controls.ToolTip.text: "Remove code"
        }
    }

    Column {
        id: entry
        objectName: "promoEntry"
        readonly property bool current: row.state_ === "entry"
        visible: current || opacity > 0.01
        enabled: current
        opacity: current ? 1 : 0
        Behavior on opacity { SpringMotion { response: row.state_ === "applied" ? 0.35 : 0.3; damping: 1 } }
        width: parent.width
        spacing: 6
        // A hidden field keeps the keyboard unless told: its Return would send the code again instead
        // of creating.
        onCurrentChanged: {
            if (current)
                field.forceActiveFocus();
            else
                field.focus = false;
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Rectangle {
                width: 200
                height: 26
                radius: 7
                color: theme.field
                border.width: field.activeFocus ? 2 : 1
                border.color: field.activeFocus ? theme.accent : theme.tertiary
                TextInput {
                    id: field
                    objectName: "promoField"
                    anchors.fill: parent
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    verticalAlignment: TextInput.AlignVCenter
                    clip: true
                    color: theme.primary
                    selectionColor: theme.accent
                    font.family: theme.monoFamily
                    font.pixelSize: 13
                    Component.onCompleted: text = intake.promoEntry
                    onTextEdited: intake.editPromoEntry(text)
                    onAccepted: intake.applyPromo()
                    Text {
                        anchors.fill: parent
                        verticalAlignment: Text.AlignVCenter
                        visible: field.text === ""
                        text: "Promo code"
                        color: theme.tertiary
                        font: field.font
                    }
                    Connections {
                        target: intake
                        function onPromoEntryChanged() {
                            if (field.text !== intake.promoEntry) field.text = intake.promoEntry;
                        }
                    }
                }
            }
            PushButton {
                objectName: "applyButton"
                anchors.verticalCenter: parent.verticalCenter
                text: intake.promoChecking ? "Checking…" : "Apply"
                enabled_: intake.canApplyPromo
                onClicked: intake.applyPromo()
            }
        }
        Text {
            objectName: "promoError"
            visible: intake.promoError !== ""
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: intake.promoError
            color: theme.red
            font.pixelSize: 11
        }
    }

    Text {
        id: collapsed
        objectName: "promoInvite"
        readonly property bool current: row.state_ === "collapsed"
        visible: current || opacity > 0.01
        enabled: current
        opacity: current ? 1 : 0
        Behavior on opacity { SpringMotion { response: 0.3; damping: 1 } }
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Have a promo code?"
        color: inviteArea.containsMouse ? theme.primary : theme.secondary
        font.pixelSize: 12
        MouseArea {
            id: inviteArea
            anchors.fill: parent
            anchors.margins: -4
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: intake.openPromo()
        }
    }
}
