import QtQuick
import QtQuick.Controls

// One message: the friend's on the left behind its avatar, the user's own on the right; the time below.
// The list reuses rows for other messages, so every position here is a binding on `mine` (x), never a switched
// anchor: an anchor set to undefined keeps the x it had, which drew a reused row on the other side.
Item {
    id: message
    objectName: "messageRow"

    required property string messageId
    required property bool mine
    required property bool isText
    required property string text
    required property string name
    required property bool folder
    required property string footer
    required property string sizeLine
    required property string stateLabel
    required property bool showProgress
    required property real progress
    required property string error
    required property var actions

    property string peerIcon
    property bool peerOnline

    signal action(string key)
    signal openFolder()

    implicitHeight: row.implicitHeight

    Row {
        id: row
        objectName: "messageRowContent"
        x: message.mine ? message.width - width - Theme.messageMargin : Theme.messageMargin
        spacing: 8

        Avatar {
            objectName: "messageAvatar"
            visible: !message.mine
            icon: message.peerIcon
        }

        Column {
            id: column
            spacing: 4

            Rectangle {
                objectName: "bubble"
                x: message.mine ? column.width - width : 0
                width: Math.min(Theme.bubbleWidth, body.implicitWidth + 2 * padding)
                height: body.implicitHeight + 2 * padding
                radius: 8
                color: message.mine ? Theme.ownBubble : Theme.surface
                border.width: 1
                border.color: Theme.bubbleBorder

                readonly property int padding: message.isText ? 11 : 12
                readonly property Item body: message.isText ? textBody : cardBody

                TextEdit {
                    id: textBody
                    objectName: "bubbleText"
                    visible: message.isText
                    x: parent.padding
                    y: parent.padding
                    width: Math.min(implicitWidth, Theme.bubbleWidth - 2 * parent.padding)
                    text: message.isText ? message.text : ""
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    readOnly: true
                    selectByMouse: true
                    font.pixelSize: 14
                    color: Theme.darkText
                    selectionColor: Theme.selection
                    selectedTextColor: Theme.darkText
                }

                FileCard {
                    id: cardBody
                    visible: !message.isText
                    x: parent.padding
                    y: parent.padding
                    name: message.name
                    folder: message.folder
                    sizeLine: message.sizeLine
                    stateLabel: message.stateLabel
                    showProgress: message.showProgress
                    progress: message.progress
                    error: message.error
                    actions: message.actions
                    peerOnline: message.peerOnline
                    onAction: (key) => message.action(key)
                    onOpenFolder: message.openFolder()
                }
            }

            Label {
                objectName: "bubbleFooter"
                x: message.mine ? column.width - width : 0
                text: message.footer
                font.pixelSize: 11
                color: Theme.greyText
            }
        }
    }
}
