import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Layouts

// The selected friend's conversation: header, messages, composer; files dropped anywhere on it are sent.
Item {
    id: pane
    objectName: "conversationPane"

    required property QuillnestHomeState homeState

    signal openDetails()
    signal openFolder(string messageId, string name)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header.
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.headerHeight
            Layout.leftMargin: 16
            Layout.rightMargin: 10
            spacing: 10

            Avatar { icon: pane.homeState.selectedIcon }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Label {
                    objectName: "conversationName"
                    Layout.fillWidth: true
                    text: pane.homeState.selectedName
                    font.pixelSize: 15
                    font.bold: true
                    color: Theme.darkText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText

                    HoverHandler { id: nameHover }
                    ToolTip.visible: nameHover.hovered && truncated
                    ToolTip.delay: 500
                    ToolTip.text: pane.homeState.selectedName
                }
                Label {
                    objectName: "conversationStatus"
                    Layout.fillWidth: true
                    text: pane.homeState.selectedOnline ? "局域网在线 · " + pane.homeState.selectedModel
                                                        : "暂时离线 · 可以先发，上线后再接收"
                    font.pixelSize: 12
                    color: Theme.greyText
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
            }
            Tool {
                objectName: "detailsTool"
                glyph: "more_horiz"
                tip: "设备备注与记录"
                onClicked: pane.openDetails()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.divider
        }

        // Messages.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: list
                objectName: "messageList"
                anchors.fill: parent
                clip: true
                model: pane.homeState.messages
                spacing: 14
                topMargin: 14
                bottomMargin: 14
                boundsBehavior: Flickable.StopAtBounds
                reuseItems: true
                ScrollBar.vertical: ScrollBar { id: scrollBar; policy: ScrollBar.AsNeeded }

                // Stays at the end as messages arrive, unless the user has scrolled up.
                property bool following: true

                function toEnd() {
                    positionViewAtEnd()
                    following = true
                }

                onMovementEnded: following = atYEnd
                onContentYChanged: if (moving || scrollBar.pressed) following = atYEnd
                onCountChanged: if (following) Qt.callLater(toEnd)
                // A card that grows (a progress bar, an error) keeps the end in view too.
                onContentHeightChanged: if (following && !moving) Qt.callLater(toEnd)

                delegate: MessageBubble {
                    width: ListView.view.width
                    peerIcon: pane.homeState.selectedIcon
                    peerOnline: pane.homeState.selectedOnline
                    onAction: (key) => pane.homeState.messageAction(messageId, key)
                    onOpenFolder: pane.openFolder(messageId, name)
                }

                Connections {
                    target: pane.homeState
                    function onBottomRequested() { Qt.callLater(list.toEnd) }
                }
            }

            Label {
                objectName: "emptyConversation"
                anchors.centerIn: parent
                visible: list.count === 0
                text: "发条消息，或传一份文件"
                font.pixelSize: 13
                color: Theme.greyText
            }
        }

        Composer {
            id: composer
            Layout.fillWidth: true
            homeState: pane.homeState
        }
    }

    // Files and folders dragged in from the desktop.
    DropArea {
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: (drag) => {
            if (!drag.hasUrls) {
                drag.accepted = false
                return
            }
            drag.accept(Qt.CopyAction)
            pane.homeState.dragOver = true
        }
        onExited: pane.homeState.dragOver = false
        onDropped: (drop) => {
            drop.accept(Qt.CopyAction)
            pane.homeState.dropUrls(drop.urls)
        }
    }
    Rectangle {
        objectName: "dropBorder"
        anchors.fill: parent
        color: "transparent"
        border.width: 2
        border.color: Theme.dropBorder
        visible: pane.homeState.dragOver
    }
}
