import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts

// The home workspace: title bar, friends column and the selected friend's pane; the dock handle while folded.
Item {
    id: home

    property QtObject homeState
    readonly property QtObject friends: homeState ? homeState.friends : null

    readonly property color dividerColor: "#E3E6DF"
    readonly property color darkText: "#1F2A22"
    readonly property color greyText: "#7A8379"

    Item {
        id: workspace
        objectName: "homeWorkspace"
        anchors.fill: parent
        visible: !home.homeState.folded

        // Title bar.
        Rectangle {
            id: titleBar
            objectName: "titleBar"
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: 58
            color: "#FAFAF8"

            RowLayout {
                anchors { fill: parent; leftMargin: 16; rightMargin: 10 }
                spacing: 2

                Item {
                    id: dragArea
                    objectName: "dragArea"
                    Layout.fillWidth: true
                    Layout.fillHeight: true

                    RowLayout {
                        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
                        spacing: 10

                        AppIcon { size: 32 }
                        Label {
                            text: "栗舟"
                            font.pixelSize: 20
                            font.bold: true
                            color: home.darkText
                        }
                        Label {
                            Layout.fillWidth: true
                            text: "轻松连接，直接传"
                            font.pixelSize: 13
                            color: home.greyText
                            elide: Text.ElideRight
                        }
                    }

                    // A pan anywhere here moves the window.
                    DragHandler {
                        target: null
                        onActiveChanged: if (active) home.homeState.windowDrag()
                    }
                }

                Tool {
                    objectName: "pinTool"
                    glyph: "push_pin"
                    tip: "置顶"
                    outlined: !home.homeState.pinned
                    glyphColor: home.homeState.pinned ? "#536D5B" : "#6F786E"
                    onClicked: home.homeState.pinTool()
                }
                // Inert until the settings dialog exists: shown, but disabled.
                Tool {
                    objectName: "settingsTool"
                    glyph: "settings"
                    tip: "设置"
                    enabled: false
                }
                Tool {
                    objectName: "foldTool"
                    glyph: "unfold_less"
                    tip: "收起"
                    onClicked: home.homeState.foldTool()
                }
            }

            Rectangle {
                anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                height: 1
                color: home.dividerColor
            }
        }

        // Friends column.
        ColumnLayout {
            id: friendsColumn
            anchors { left: parent.left; top: titleBar.bottom; bottom: parent.bottom }
            width: 212
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 44
                Layout.leftMargin: 14
                Layout.rightMargin: 8
                spacing: 8

                Label {
                    text: "好友"
                    font.pixelSize: 14
                    font.bold: true
                    color: home.darkText
                }
                Label {
                    objectName: "onlineCount"
                    Layout.fillWidth: true
                    text: home.homeState.onlineCount + " 台在线"
                    font.pixelSize: 12
                    color: home.greyText
                    elide: Text.ElideRight
                }
                Tool {
                    objectName: "refreshTool"
                    glyph: "refresh"
                    tip: "刷新局域网设备"
                    onClicked: home.homeState.refreshTool()
                }
            }

            TextField {
                id: searchField
                objectName: "searchField"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.preferredHeight: 34
                placeholderText: "搜索好友"
                font.pixelSize: 13
                leftPadding: 32
                rightPadding: 8
                topPadding: 0
                bottomPadding: 0
                verticalAlignment: TextInput.AlignVCenter
                selectByMouse: true
                background: Rectangle {
                    radius: 4
                    color: "#FFFFFF"
                    border.width: searchField.activeFocus ? 2 : 1
                    border.color: searchField.activeFocus ? "#536D5B" : "#D3D8CF"
                }
                Text {
                    anchors { left: parent.left; leftMargin: 9; verticalCenter: parent.verticalCenter }
                    text: "search"
                    font.family: "Material Icons"
                    font.pixelSize: 18
                    color: home.greyText
                }
                onTextEdited: home.homeState.searchText = text
                Connections {
                    target: home.homeState
                    function onSearchTextChanged() {
                        if (searchField.text !== home.homeState.searchText) searchField.text = home.homeState.searchText
                    }
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: 8

                ListView {
                    id: friendsList
                    objectName: "friendsList"
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    anchors.rightMargin: 6
                    clip: true
                    visible: count > 0
                    model: home.friends
                    spacing: 2
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                    delegate: ItemDelegate {
                        id: row
                        objectName: "friendRow"

                        required property string peerId
                        required property string displayName
                        required property bool online
                        required property string summary
                        required property string deviceIcon
                        required property bool selected

                        width: ListView.view.width
                        height: 70
                        padding: 8
                        leftPadding: 8
                        rightPadding: 8
                        focusPolicy: Qt.NoFocus

                        background: Rectangle {
                            radius: 8
                            color: row.selected ? "#E3ECE0" : "transparent"

                            Ripple {
                                width: parent.width
                                height: parent.height
                                clip: visible
                                pressed: row.pressed
                                anchor: row
                                active: enabled && (row.down || row.hovered)
                                color: row.Material.rippleColor
                            }
                        }

                        contentItem: RowLayout {
                            spacing: 10

                            Rectangle {
                                Layout.preferredWidth: 32
                                Layout.preferredHeight: 32
                                Layout.alignment: Qt.AlignVCenter
                                radius: 8
                                color: "#E1E8DD"

                                Text {
                                    anchors.centerIn: parent
                                    text: row.deviceIcon
                                    font.family: "Material Icons"
                                    font.pixelSize: 18
                                    color: "#536D5B"
                                }
                            }

                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignVCenter
                                spacing: 2

                                RowLayout {
                                    id: nameRow
                                    Layout.fillWidth: true
                                    spacing: 6

                                    Label {
                                        id: nameLabel
                                        // The row is as wide as the list: avatar 32, gap 10, then the dot with its gap.
                                        Layout.preferredWidth: Math.min(implicitWidth, row.availableWidth - 32 - 10 - 11)
                                        text: row.displayName
                                        font.pixelSize: 13
                                        font.bold: true
                                        color: row.online ? home.darkText : "#8C948A"
                                        wrapMode: Text.Wrap
                                        maximumLineCount: 2
                                        elide: Text.ElideRight
                                        lineHeight: 1.1

                                        HoverHandler { id: nameHover }
                                        ToolTip.visible: nameHover.hovered
                                        ToolTip.delay: 500
                                        ToolTip.text: row.displayName
                                    }
                                    Rectangle {
                                        Layout.preferredWidth: 5
                                        Layout.preferredHeight: 5
                                        Layout.alignment: Qt.AlignVCenter
                                        radius: 2.5
                                        color: row.online ? "#43A047" : "#CDD2CA"
                                    }
                                    Item { Layout.fillWidth: true }
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: row.summary
                                    font.pixelSize: 12
                                    color: home.greyText
                                    maximumLineCount: 1
                                    elide: Text.ElideRight
                                    textFormat: Text.PlainText
                                }
                            }
                        }

                        onClicked: home.homeState.selectPeer(peerId)
                    }
                }

                Label {
                    objectName: "emptyFriends"
                    anchors.centerIn: parent
                    visible: friendsList.count === 0
                    text: "同一局域网，打开栗舟\n即可发现设备"
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 12
                    lineHeight: 1.3
                    color: home.greyText
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 36
                Layout.leftMargin: 14
                spacing: 6

                Text {
                    text: "wifi"
                    font.family: "Material Icons"
                    font.pixelSize: 15
                    color: home.greyText
                }
                Label {
                    Layout.fillWidth: true
                    text: "局域网直连"
                    font.pixelSize: 12
                    color: home.greyText
                }
            }
        }

        Rectangle {
            id: columnDivider
            anchors { left: friendsColumn.right; top: titleBar.bottom; bottom: parent.bottom }
            width: 1
            color: home.dividerColor
        }

        // The rest of the width: the selected friend, or the pale app icon.
        Item {
            id: detail
            anchors { left: columnDivider.right; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }

            AppIcon {
                objectName: "placeholderIcon"
                anchors.centerIn: parent
                size: 96
                opacity: 0.14
                visible: home.homeState.selectedId === ""
            }

            // The selected friend's pane; its conversation comes with the message list.
            ColumnLayout {
                objectName: "conversationPane"
                anchors.fill: parent
                spacing: 0
                visible: home.homeState.selectedId !== ""

                Label {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 48
                    Layout.leftMargin: 18
                    Layout.rightMargin: 18
                    text: home.homeState.selectedName
                    font.pixelSize: 15
                    font.bold: true
                    color: home.darkText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    color: home.dividerColor
                }
                Item { Layout.fillHeight: true }
                TextField {
                    id: composer
                    objectName: "composer"
                    Layout.fillWidth: true
                    Layout.margins: 14
                    selectByMouse: true
                    text: home.homeState.composerText
                    onTextEdited: home.homeState.composerText = text
                    Connections {
                        target: home.homeState
                        function onComposerTextChanged() {
                            if (composer.text !== home.homeState.composerText) composer.text = home.homeState.composerText
                        }
                    }
                }
            }
        }
    }

    DockHandle {
        objectName: "dockHandle"
        anchors.fill: parent
        visible: home.homeState.folded
        edge: home.homeState.dockEdge
        near: home.homeState.dockNear
        reduceMotion: home.homeState.reduceMotion
        onOpen: home.homeState.dockOpen()
        onDrag: home.homeState.dockDrag()
        onHover: hovered => home.homeState.dockHover(hovered)
        onExit: home.homeState.dockExit()
    }

    // Snack bars: one at a time at the bottom, each for 5 s.
    Rectangle {
        objectName: "snackBar"
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 16 }
        width: Math.min(parent.width - 32, Math.max(snackText.implicitWidth + 32, 280))
        height: snackText.implicitHeight + 24
        radius: 4
        color: "#323832"
        visible: home.homeState.snackText !== "" && !home.homeState.folded

        Text {
            id: snackText
            objectName: "snackText"
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 16 }
            text: home.homeState.snackText
            color: "#F4F6F2"
            font.pixelSize: 13
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
    }
}
