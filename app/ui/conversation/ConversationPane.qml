pragma ComponentBehavior: Bound
import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Layouts

// The selected friend's conversation: header, messages, composer; files dropped anywhere on it are sent.
Item {
    id: pane
    objectName: "conversationPane"

    required property QuillnestHomeState homeState

    // How much of the pane's bottom the composer takes: snack bars sit above it.
    readonly property real composerHeight: composer.height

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

                NameLabel {
                    objectName: "conversationName"
                    Layout.fillWidth: true
                    text: pane.homeState.selectedName
                    font.pixelSize: 15
                    maximumLineCount: 1
                }
                Label {
                    objectName: "conversationStatus"
                    Layout.fillWidth: true
                    text: pane.homeState.selectedVisitor
                          ? (pane.homeState.selectedOnline ? "网页互传 · 对方的网页开着"
                                                           : "网页已关闭 · 可以先发，对方再打开网页时可见")
                          : pane.homeState.selectedOnline ? "局域网在线 · " + pane.homeState.selectedModel
                                                          : "暂时离线 · 可以先发，上线后再接收"
                    font.pixelSize: 12
                    color: Theme.greyText
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
            }
            // Several offers waiting: one click takes them all.
            CardAction {
                objectName: "receiveAll"
                key: "receiveAll"
                visible: pane.homeState.selectedWaitingOffers >= 2
                text: "全部接收（" + pane.homeState.selectedWaitingOffers + "）"
                enabled: pane.homeState.selectedOnline
                onClicked: pane.homeState.conversation.receiveAll()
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
                model: pane.homeState.conversation.messages
                spacing: 14
                topMargin: 14
                bottomMargin: 14
                boundsBehavior: Flickable.StopAtBounds
                reuseItems: true
                ScrollBar.vertical: ScrollBar { objectName: "messageScrollBar"; policy: ScrollBar.AsNeeded }

                // Stays at the end as messages arrive, unless the user has scrolled up (wheel, drag, flick or
                // scroll bar: every move that is not our own).
                property bool following: true
                property bool positioning: false

                function toEnd() {
                    positioning = true
                    positionViewAtEnd()
                    // The last row's end is in view now; the bottom margin below it too.
                    const end = originY + contentHeight + bottomMargin - height
                    if (end > contentY) contentY = end
                    positioning = false
                    following = true
                }

                onContentYChanged: if (!positioning && !revealing) following = atYEnd
                onCountChanged: if (following && !revealing) endTimer.restart()
                // A card that grows (a progress bar, an error) keeps the end in view too; while a row is being
                // revealed, rows that take their heights move it, so it is placed again.
                onContentHeightChanged: {
                    if (revealing)
                        revealTimer.restart()
                    else if (following)
                        endTimer.restart()
                }
                onMovementStarted: revealing = false // the user takes over

                // Once the rows of this turn of the event loop are laid out.
                Timer {
                    id: endTimer
                    interval: 0
                    onTriggered: if (!list.revealing) list.toEnd()
                }

                delegate: MessageBubble {
                    width: list.width
                    peerIcon: pane.homeState.selectedIcon
                    peerOnline: pane.homeState.selectedOnline
                    onAction: (key) => pane.homeState.conversation.messageAction(messageId, key)
                    onOpenFolder: pane.openFolder(messageId, name)
                }

                // A row asked for by a notification: placed at the top once the list has its size and rows (the
                // window may still be growing out of its handle), and kept there while the rows around it take
                // their heights, until the user moves the list or a moment has passed.
                property int revealRow: -1
                property bool revealing: false
                Timer {
                    id: revealTimer
                    property int tries: 0
                    onTriggered: {
                        if ((!list.visible || list.height <= 0 || list.count <= list.revealRow) && tries < 40) {
                            ++tries
                            interval = 50
                            restart()
                            return
                        }
                        list.positioning = true
                        list.positionViewAtIndex(list.revealRow, ListView.Beginning)
                        list.positioning = false
                        list.following = list.atYEnd
                    }
                }
                Timer {
                    id: revealEnd
                    interval: 1000
                    onTriggered: {
                        list.revealing = false
                        list.following = list.atYEnd
                    }
                }

                Connections {
                    target: pane.homeState.conversation
                    function onBottomRequested() { endTimer.restart() }
                    function onRevealRequested(row) {
                        list.revealRow = row
                        list.revealing = true
                        revealTimer.tries = 0
                        revealTimer.interval = 0
                        revealTimer.restart()
                        revealEnd.restart()
                    }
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
            pane.homeState.conversation.dragOver = true
        }
        onExited: pane.homeState.conversation.dragOver = false
        onDropped: (drop) => {
            drop.accept(Qt.CopyAction)
            pane.homeState.conversation.dropUrls(drop.urls)
        }
    }
    Rectangle {
        objectName: "dropBorder"
        anchors.fill: parent
        color: "transparent"
        border.width: 2
        border.color: Theme.dropBorder
        visible: pane.homeState.conversation.dragOver
    }
}
