import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Adding a device by the address its own screen shows: find who answers there, compare the device number with the
// other screen, then add.
Dialog {
    id: dialog
    objectName: "addDeviceDialog"

    required property DirectConnect direct

    modal: true
    focus: true // Escape closes it
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: 360
    title: "添加设备"
    padding: 20
    topPadding: 8

    function show() {
        direct.reset()
        addressField.text = ""
        open()
        addressField.forceActiveFocus()
    }

    Connections {
        target: dialog.direct
        function onAdded() { dialog.close() }
    }

    ColumnLayout {
        anchors { left: parent.left; right: parent.right }
        spacing: 6

        Label {
            Layout.fillWidth: true
            text: "在对方的“局域网直连”里可以看到它的地址。"
            font.pixelSize: 12
            color: Theme.greyText
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            TextField {
                id: addressField
                objectName: "addressField"
                Layout.fillWidth: true
                placeholderText: "IP 地址:端口"
                Accessible.name: "IP 地址:端口"
                selectByMouse: true
                font.pixelSize: 14
                enabled: !dialog.direct.busy
                onAccepted: findButton.clicked()
            }
            Button {
                id: findButton
                objectName: "findButton"
                text: "查找"
                flat: true
                enabled: !dialog.direct.busy && addressField.text.trim() !== ""
                Material.foreground: Theme.seed
                onClicked: dialog.direct.find(addressField.text)
            }
        }
        Label {
            objectName: "addNote"
            Layout.fillWidth: true
            visible: text !== "" && dialog.direct.error === ""
            text: dialog.direct.note
            font.pixelSize: 12
            color: Theme.stateText
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "addError"
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.direct.error
            font.pixelSize: 12
            color: Theme.errorText
            wrapMode: Text.Wrap
        }
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            visible: dialog.direct.busy
            running: visible
            implicitWidth: 32
            implicitHeight: 32
        }
        ColumnLayout {
            objectName: "foundDevice"
            Layout.fillWidth: true
            Layout.topMargin: 6
            visible: dialog.direct.found
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: dialog.direct.foundName
                font.pixelSize: 15
                font.bold: true
                color: Theme.darkText
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Label {
                Layout.fillWidth: true
                text: dialog.direct.foundModel
                font.pixelSize: 12
                color: Theme.greyText
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Label {
                objectName: "foundNumber"
                text: "设备编号 " + dialog.direct.foundNumber
                font.pixelSize: 12
                color: Theme.darkText
            }
            Label {
                Layout.fillWidth: true
                text: "请确认与对方屏幕上的设备编号一致。"
                font.pixelSize: 11
                color: Theme.greyText
                wrapMode: Text.Wrap
            }
        }
    }

    footer: RowLayout {
        spacing: 4
        Item { Layout.fillWidth: true }
        Button {
            objectName: "addCancel"
            text: "取消"
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "addConfirm"
            text: "添加"
            flat: true
            enabled: dialog.direct.found && !dialog.direct.busy
            Material.foreground: Theme.seed
            onClicked: dialog.direct.add()
        }
        Item { width: 12 }
    }
}
