import QtQuick
import QtQuick.Controls.Basic as Controls
import Nodlet.Intake 1.0

// The intake card in its transparent margin. The panel window scales the whole stage to its own size
// while it grows out of the figure and shrinks back; at rest the two are the same size.
Item {
    id: root
    objectName: "intakeRoot"

    property real presence: 1
    // The card stands at cardFrame (window pixels) in a window that also covers its way out of the
    // figure's head and back. Only while the panel grows or shrinks is it scaled to cardFrame's size; at
    // rest cardFrame follows the card, so a change of content never squeezes it for a frame.
    property bool scaled: false
    property rect cardFrame: Qt.rect(0, 0, naturalWidth, naturalHeight)
    property bool appeared: false
    readonly property real naturalWidth: 436
    readonly property real naturalHeight: Math.ceil(column.implicitHeight) + 14 + 18 + 36
    readonly property bool cardTargeted: cardDrop.targeted
    readonly property bool promoFieldFocused: promoRow.fieldFocused

    Shortcut {
        sequence: "Escape"
        onActivated: intake.cancel()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        // The code field's own Return applies the code.
        enabled: intake.createEnabled && !root.promoFieldFocused
        onActivated: intake.create()
    }

    Item {
        id: stage
        x: root.cardFrame.x
        y: root.cardFrame.y
        width: root.naturalWidth
        height: root.naturalHeight
        opacity: root.presence
        transform: Scale {
            xScale: root.scaled && stage.width > 0 ? root.cardFrame.width / stage.width : 1
            yScale: root.scaled && stage.height > 0 ? root.cardFrame.height / stage.height : 1
        }

        Item {
            id: card
            objectName: "card"
            x: 18
            y: 18
            width: 400
            height: stage.height - 36
            scale: root.cardTargeted ? 1.015 : 1
            Behavior on scale { SpringMotion { response: 0.25; damping: 1 } }

            CardBackground {
                x: -18
                y: -18
                width: card.width + 36
                height: card.height + 36
                inset: 18
                radius: 30
                fill: theme.material
                border: Qt.rgba(1, 1, 1, 0.18)
                shadow: theme.shadow
            }

            PhotoDropArea {
                id: cardDrop
                objectName: "cardDrop"
                anchors.fill: parent
                onDropped: paths => intake.dropOnCard(paths)
            }

            WindowDragArea {
                anchors.fill: parent
            }

            Column {
                id: column
                x: 26
                y: 14
                width: 348
                spacing: 0

                // The handle rides up into the top inset and sits 14 above the title.
                Item {
                    width: parent.width
                    height: 5
                    Rectangle {
                        objectName: "handle"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 36
                        height: 5
                        radius: 2.5
                        color: theme.tertiary
                        WindowDragArea {
                            id: handleArea
                            anchors.fill: parent
                            anchors.margins: -6
                            hoverEnabled: true
                        }
                        Controls.ToolTip.visible: handleArea.containsMouse
                        Controls.ToolTip.delay: 700
                        Controls.ToolTip.text: "Drag to move"
                    }
                }

                Gap { size: 14 }
                Column {
                    objectName: "title"
                    width: parent.width
                    spacing: 7
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: "Make it you"
                        color: theme.primary
                        font.family: theme.roundedFamily
                        font.pixelSize: 28
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: "Add up to 3 photos of you"
                        color: theme.secondary
                        font.pixelSize: 13
                    }
                }

                Appearing {
                    id: notice
                    objectName: "notice"
                    gap: 14
                    shown: intake.notice !== ""
                    enterScale: 0.96
                    NoticeCard {
                        width: 348
                        text: intake.notice
                        onDismiss: intake.dismissNotice()
                    }
                }

                Gap { size: 20 }
                Row {
                    objectName: "photoRow"
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 12
                    Repeater {
                        model: 3
                        PhotoSlot {
                            required property int index
                            objectName: "slot" + index
                            slotIndex: index
                            url: intake.photos[index]
                            problem: intake.photoProblems[index]
                            appeared: root.appeared
                            revision: panel.revision
                            onPick: intake.pick(index)
                            onDropped: paths => intake.dropOnSlot(paths, index)
                            onRemove: intake.removePhoto(index)
                        }
                    }
                }

                Gap { size: 20 }
                CreateButton {
                    objectName: "createButton"
                    width: parent.width
                }

                Appearing {
                    objectName: "promoRow"
                    gap: 12
                    shown: intake.promoRowShown
                    PromoRow {
                        id: promoRow
                        width: 348
                    }
                }

                Appearing {
                    objectName: "billingError"
                    gap: 20
                    shown: intake.billingError !== ""
                    Column {
                        width: 348
                        spacing: 6
                        Text {
                            objectName: "billingErrorText"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: intake.billingError
                            color: theme.secondary
                            font.pixelSize: 12
                        }
                        PushButton {
                            objectName: "tryAgain"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Try again"
                            onClicked: intake.reloadBilling()
                        }
                    }
                }
            }

            // Close, over the top right corner.
            Item {
                objectName: "closeButton"
                x: card.width - 14 - 22
                y: 14
                width: 22
                height: 22
                Rectangle {
                    anchors.fill: parent
                    radius: 11
                    color: closeArea.containsMouse ? Qt.darker(theme.quaternary, 1.0) : theme.quaternary
                    opacity: closeArea.containsMouse ? 1 : 0.8
                }
                Symbol {
                    anchors.centerIn: parent
                    width: 9
                    height: 9
                    name: "xmark"
                    color: theme.secondary
                    weight: 0.22
                }
                MouseArea {
                    id: closeArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: intake.cancel()
                }
            }
        }
    }
}
