import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts

// One friend in the friends column: avatar, name with its presence dot, and the last message.
ItemDelegate {
    id: row
    objectName: "friendRow"

    required property string peerId
    required property string displayName
    required property bool online
    required property string summary
    required property string deviceIcon
    required property bool selected
    required property int unread
    property bool keyFocus: false   // the keyboard's current row

    signal chosen(string peerId)

    height: 70
    padding: 8
    focusPolicy: Qt.NoFocus
    Accessible.name: unread > 0 ? displayName + "，" + unread + " 条未读" : displayName

    background: Rectangle {
        radius: 8
        color: row.selected ? Theme.selectedRow : "transparent"
        border.width: row.keyFocus ? 2 : 0
        border.color: Theme.seed

        Ripple {
            width: parent.width
            height: parent.height
            clip: visible
            pressed: row.pressed
            anchor: row
            active: row.enabled && (row.down || row.hovered)
            color: row.Material.rippleColor
        }
    }

    contentItem: RowLayout {
        spacing: 10

        Avatar {
            Layout.alignment: Qt.AlignVCenter
            icon: row.deviceIcon
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2

            RowLayout {
                Layout.fillWidth: true
                spacing: 6

                NameLabel {
                    objectName: "friendName"
                    // The row is as wide as the list: avatar, gap, then the dot with its gap.
                    Layout.preferredWidth: Math.min(implicitWidth, row.availableWidth - Theme.avatarSize - 10 - 11)
                    text: row.displayName
                    font.pixelSize: 13
                    color: row.online ? Theme.darkText : Theme.mutedText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    lineHeight: 1.1
                }
                Rectangle {
                    Layout.preferredWidth: 5
                    Layout.preferredHeight: 5
                    Layout.alignment: Qt.AlignVCenter
                    radius: 2.5
                    color: row.online ? Theme.online : Theme.offline
                }
                Item { Layout.fillWidth: true }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6

                Label {
                    objectName: "friendSummary"
                    Layout.fillWidth: true
                    text: row.summary
                    font.pixelSize: 12
                    font.bold: row.unread > 0
                    color: row.unread > 0 ? Theme.darkText : Theme.greyText
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                Label {
                    objectName: "unreadBadge"
                    visible: row.unread > 0
                    Layout.alignment: Qt.AlignVCenter
                    Layout.preferredHeight: 16
                    Layout.minimumWidth: 16
                    leftPadding: 4
                    rightPadding: 4
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    text: row.unread > 99 ? "99+" : String(row.unread)
                    font.pixelSize: 10
                    font.bold: true
                    color: Theme.textOnUnread
                    background: Rectangle {
                        radius: 8
                        color: Theme.unread
                    }
                }
            }
        }
    }

    onClicked: chosen(peerId)
}
