pragma ComponentBehavior: Bound
import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Every message with one friend, newest first, searchable; received items can be shown in the file manager.
Dialog {
    id: dialog
    objectName: "recordsDialog"

    required property QuillnestHomeState homeState
    readonly property RecordsModel records: homeState.records

    modal: true
    focus: true // Escape closes it
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: 440
    height: Math.min(400, Overlay.overlay ? Overlay.overlay.height - 24 : 400)
    title: "聊天与传输记录"
    padding: 16
    topPadding: 4

    function show() {
        homeState.openRecords()
        searchField.text = ""
        open()
        searchField.forceActiveFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        TextField {
            id: searchField
            objectName: "recordsSearch"
            Layout.fillWidth: true
            placeholderText: "搜索消息或文件名"
            Accessible.name: "搜索消息或文件名"
            leftPadding: 30
            selectByMouse: true
            font.pixelSize: 13
            onTextEdited: dialog.records.search = text

            Text {
                anchors { left: parent.left; leftMargin: 4; verticalCenter: parent.verticalCenter }
                text: "search"
                font.family: Theme.iconFont
                font.pixelSize: 18
                color: Theme.greyText
            }
        }

        ListView {
            id: list
            objectName: "recordsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: dialog.records
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { id: bar; objectName: "recordsScrollBar"; policy: ScrollBar.AsNeeded }
            // Rows end where the scroll bar begins, so it never covers their text.
            readonly property real rowWidth: width - (contentHeight > height ? bar.width : 0)

            delegate: ItemDelegate {
                id: record
                objectName: "recordRow"

                required property string messageId
                required property string title
                required property string subtitle
                required property bool tappable

                width: list.rowWidth
                enabled: tappable
                padding: 6
                focusPolicy: Qt.NoFocus
                Accessible.name: title

                contentItem: ColumnLayout {
                    spacing: 1
                    Label {
                        objectName: "recordTitle"
                        Layout.fillWidth: true
                        text: record.title
                        font.pixelSize: 13
                        color: Theme.darkText
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        textFormat: Text.PlainText
                        ToolTip.visible: record.hovered && truncated
                        ToolTip.text: text
                        ToolTip.delay: 500
                    }
                    Label {
                        Layout.fillWidth: true
                        text: record.subtitle
                        font.pixelSize: 11
                        color: Theme.greyText
                        elide: Text.ElideRight
                    }
                }

                onClicked: dialog.homeState.revealRecord(messageId)
            }
        }
    }

    footer: RowLayout {
        spacing: 8

        Item { Layout.fillWidth: true }
        Button {
            objectName: "recordsClose"
            text: "关闭"
            flat: true
            Material.foreground: Theme.seed
            onClicked: dialog.close()
        }
        Item { Layout.preferredWidth: 12 }
    }
}
