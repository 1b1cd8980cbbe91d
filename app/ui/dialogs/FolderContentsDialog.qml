pragma ComponentBehavior: Bound
import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The files and subfolders of a folder message, in the order they were sent.
Dialog {
    id: dialog
    objectName: "folderDialog"

    required property QuillnestHomeState homeState

    modal: true
    focus: true // Escape closes it
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: 420 + leftPadding + rightPadding
    height: Math.min(implicitHeight, Overlay.overlay ? Overlay.overlay.height - 24 : implicitHeight)
    padding: 12

    function show(messageId, name) {
        title = name
        list.model = homeState.conversation.folderEntries(messageId)
        open()
    }

    ListView {
        id: list
        objectName: "folderList"
        anchors.fill: parent
        implicitHeight: Math.min(contentHeight, 320)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { id: bar; objectName: "folderScrollBar"; policy: ScrollBar.AsNeeded }
        // Rows end where the scroll bar begins, so it never covers the sizes.
        readonly property real rowWidth: width - (contentHeight > height ? bar.width : 0)

        delegate: RowLayout {
            objectName: "folderEntry"
            required property var modelData
            readonly property string path: modelData.path

            width: list.rowWidth
            height: 30
            spacing: 8

            Text {
                text: parent.modelData.directory ? "folder" : "insert_drive_file"
                font.family: Theme.iconFont
                font.pixelSize: 18
                color: Theme.seed
            }
            Label {
                objectName: "folderEntryName"
                Layout.fillWidth: true
                text: parent.modelData.path
                font.pixelSize: 13
                color: Theme.darkText
                elide: Text.ElideMiddle
                textFormat: Text.PlainText
                HoverHandler { id: nameHover }
                ToolTip.visible: nameHover.hovered && truncated
                ToolTip.text: text
                ToolTip.delay: 500
            }
            Label {
                objectName: "folderEntrySize"
                rightPadding: 4
                text: parent.modelData.size
                font.pixelSize: 12
                color: Theme.greyText
            }
        }
    }

    footer: RowLayout {
        spacing: 8

        Item { Layout.fillWidth: true }
        Button {
            objectName: "folderClose"
            text: "关闭"
            flat: true
            Material.foreground: Theme.seed
            onClicked: dialog.close()
        }
        Item { Layout.preferredWidth: 12 }
    }
}
