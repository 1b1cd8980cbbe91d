import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A friend's details: the local name the user gives it, the way to its records, and its device number.
Dialog {
    id: dialog
    objectName: "detailsDialog"

    required property QuillnestHomeState homeState
    // The friend the dialog was opened for.
    property string peerId

    signal showRecords()

    modal: true
    focus: true // Escape closes it
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: 360
    title: homeState.selectedName
    padding: 20
    topPadding: 8

    function show() {
        peerId = homeState.selectedId
        aliasField.text = homeState.selectedAlias
        open()
        aliasField.forceActiveFocus()
    }

    Connections {
        target: dialog.homeState
        function onAliasSaved() { dialog.close() }
    }

    ColumnLayout {
        anchors { left: parent.left; right: parent.right }
        spacing: 6

        Label {
            objectName: "detailsDevice"
            Layout.fillWidth: true
            text: dialog.homeState.selectedDeviceName + " · " + dialog.homeState.selectedModel
            font.pixelSize: 12
            color: Theme.greyText
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }

        Label {
            Layout.topMargin: 10
            text: "好友备注"
            font.pixelSize: 12
            color: aliasField.activeFocus ? Theme.seed : Theme.greyText
        }
        TextField {
            id: aliasField
            objectName: "aliasField"
            Layout.fillWidth: true
            placeholderText: "留空使用设备名称"
            Accessible.name: "好友备注"
            maximumLength: 32
            selectByMouse: true
            font.pixelSize: 14
            onAccepted: saveButton.clicked()
        }
        Label {
            objectName: "aliasCounter"
            Layout.alignment: Qt.AlignRight
            text: aliasField.length + "/32"
            font.pixelSize: 11
            color: Theme.greyText
        }

        Button {
            objectName: "recordsButton"
            Layout.leftMargin: -8
            flat: true
            text: "聊天与传输记录 · " + dialog.homeState.selectedMessageCount + " 条"
            font.pixelSize: 13
            Material.foreground: Theme.seed
            Accessible.name: text
            onClicked: {
                dialog.close()
                dialog.showRecords()
            }
        }

        TextEdit {
            objectName: "deviceNumber"
            text: "设备编号 " + dialog.homeState.selectedNumber
            readOnly: true
            selectByMouse: true
            font.pixelSize: 11
            color: Theme.greyText
            selectionColor: Theme.selection
        }
    }

    footer: RowLayout {
        spacing: 8

        Item { Layout.fillWidth: true }
        Button {
            objectName: "detailsClose"
            text: "关闭"
            flat: true
            Material.foreground: Theme.seed
            onClicked: dialog.close()
        }
        Button {
            id: saveButton
            objectName: "saveAliasButton"
            text: "保存备注"
            highlighted: true
            Material.accent: Theme.seed
            onClicked: dialog.homeState.saveAliasTool(dialog.peerId, aliasField.text)
        }
        Item { Layout.preferredWidth: 12 }
    }
}
