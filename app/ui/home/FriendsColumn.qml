import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Layouts

// The friends column: header with the online count and refresh, search, the friends, and the footer.
ColumnLayout {
    id: column

    required property QuillnestHomeState homeState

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
            color: Theme.darkText
        }
        Label {
            objectName: "onlineCount"
            Layout.fillWidth: true
            text: column.homeState.onlineCount + " 台在线"
            font.pixelSize: 12
            color: Theme.greyText
            elide: Text.ElideRight
        }
        Tool {
            objectName: "addDeviceTool"
            glyph: "person_add"
            tip: "添加设备"
            onClicked: addDeviceDialog.show()
        }
        Tool {
            objectName: "refreshTool"
            glyph: "refresh"
            tip: "刷新局域网设备"
            onClicked: column.homeState.refreshTool()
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
        Accessible.name: "搜索好友"
        font.pixelSize: 13
        leftPadding: 32
        rightPadding: 8
        topPadding: 0
        bottomPadding: 0
        verticalAlignment: TextInput.AlignVCenter
        selectByMouse: true
        // Down or Enter goes on to the rows found.
        Keys.onDownPressed: if (friendsList.count > 0) friendsList.forceActiveFocus()
        Keys.onReturnPressed: if (friendsList.count > 0) friendsList.forceActiveFocus()
        Keys.onEnterPressed: if (friendsList.count > 0) friendsList.forceActiveFocus()
        background: Rectangle {
            radius: 4
            color: Theme.surface
            border.width: searchField.activeFocus ? 2 : 1
            border.color: searchField.activeFocus ? Theme.seed : Theme.fieldBorder
        }
        Text {
            anchors { left: parent.left; leftMargin: 9; verticalCenter: parent.verticalCenter }
            text: "search"
            font.family: Theme.iconFont
            font.pixelSize: 18
            color: Theme.greyText
        }
        onTextEdited: column.homeState.searchText = text
        Connections {
            target: column.homeState
            function onSearchTextChanged() {
                if (searchField.text !== column.homeState.searchText) searchField.text = column.homeState.searchText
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
            anchors { fill: parent; leftMargin: 6; rightMargin: 6 }
            clip: true
            visible: count > 0
            model: column.homeState.friends
            spacing: 2
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            // The keyboard: Tab or Down from the search field; Up and Down move, Return, Enter or Space opens.
            activeFocusOnTab: true
            keyNavigationEnabled: true
            currentIndex: -1
            // The keyboard starts on the friend shown, else on the first.
            onActiveFocusChanged: {
                if (!activeFocus || count === 0) return
                const selected = column.homeState.friends.rowOf(column.homeState.selectedId)
                currentIndex = selected >= 0 ? selected : Math.max(0, currentIndex)
            }
            Keys.onPressed: (event) => {
                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
                        && currentItem) {
                    column.homeState.selectPeer(currentItem.peerId)
                    event.accepted = true
                }
            }

            delegate: FriendRow {
                width: ListView.view.width
                keyFocus: ListView.isCurrentItem && ListView.view.activeFocus
                onChosen: (peerId) => column.homeState.selectPeer(peerId)
            }

            // A friend opened from a notification is brought into view.
            Connections {
                target: column.homeState.conversation
                function onRevealRequested() {
                    const row = column.homeState.friends.rowOf(column.homeState.selectedId)
                    if (row >= 0) friendsList.positionViewAtIndex(row, ListView.Contain)
                }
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
            color: Theme.greyText
        }
    }

    // While nobody is online the footer also offers to say why.
    ItemDelegate {
        objectName: "diagnosisEntry"
        Layout.fillWidth: true
        Layout.preferredHeight: 36
        visible: column.homeState.onlineCount === 0
        leftPadding: 14
        topPadding: 0
        bottomPadding: 0
        hoverEnabled: true
        Accessible.name: "网络诊断"
        onClicked: diagnosisPanel.show()

        contentItem: RowLayout {
            spacing: 6

            Text {
                text: "network_check"
                font.family: Theme.iconFont
                font.pixelSize: 15
                color: Theme.greyText
            }
            Label {
                Layout.fillWidth: true
                text: "网络诊断"
                font.pixelSize: 12
                color: Theme.greyText
            }
        }
    }

    // The footer: this device's addresses, and 网页互传 (browsers on the LAN send and receive through a page).
    RowLayout {
        Layout.fillWidth: true
        Layout.fillHeight: false // a layout fills by default
        Layout.preferredHeight: 36
        spacing: 0

        ItemDelegate {
            objectName: "directFooter"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            leftPadding: 14
            rightPadding: 4
            topPadding: 0
            bottomPadding: 0
            hoverEnabled: true
            Accessible.name: "局域网直连"
            onClicked: addressesPanel.show()

            contentItem: RowLayout {
                spacing: 6

                Text {
                    text: "wifi"
                    font.family: Theme.iconFont
                    font.pixelSize: 15
                    color: Theme.greyText
                }
                Label {
                    Layout.fillWidth: true
                    text: "局域网直连"
                    font.pixelSize: 12
                    color: Theme.greyText
                    elide: Text.ElideRight
                }
            }
        }
        ItemDelegate {
            objectName: "webShareEntry"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            leftPadding: 8
            rightPadding: 8
            topPadding: 0
            bottomPadding: 0
            hoverEnabled: true
            readonly property bool sharing: column.homeState.webShare.running
            Accessible.name: sharing ? "网页互传（共享中）" : "网页互传"
            ToolTip.visible: hovered && sharing
            ToolTip.delay: 500
            ToolTip.text: "网页互传共享中"
            onClicked: webSharePanel.show()

            contentItem: RowLayout {
                spacing: 6

                Text {
                    text: "language"
                    font.family: Theme.iconFont
                    font.pixelSize: 15
                    color: column.homeState.webShare.running ? Theme.stateText : Theme.greyText
                }
                Label {
                    Layout.fillWidth: true
                    text: "网页互传"
                    font.pixelSize: 12
                    font.bold: column.homeState.webShare.running
                    color: column.homeState.webShare.running ? Theme.stateText : Theme.greyText
                    elide: Text.ElideRight
                }
            }
        }
    }

    // The panels this column opens, for the home screen to close on a fold and to hold auto-fold while open.
    property alias webSharePanel: webSharePanel
    property alias addressesPanel: addressesPanel
    property alias diagnosisPanel: diagnosisPanel
    property alias addDeviceDialog: addDeviceDialog

    WebSharePanel {
        id: webSharePanel
        share: column.homeState.webShare
    }
    AddressesPanel {
        id: addressesPanel
        direct: column.homeState.direct
    }
    DiagnosisPanel {
        id: diagnosisPanel
        direct: column.homeState.direct
    }
    AddDeviceDialog {
        id: addDeviceDialog
        direct: column.homeState.direct
    }
}
