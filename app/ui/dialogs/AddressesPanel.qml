pragma ComponentBehavior: Bound

import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// This device's addresses and device number, for someone who adds it by address.
Dialog {
    id: panel
    objectName: "addressesPanel"

    required property DirectConnect direct

    modal: true
    focus: true // Escape closes it
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: 340
    title: "局域网直连"
    padding: 20
    topPadding: 8

    function show() {
        direct.refresh()
        open()
    }

    ColumnLayout {
        anchors { left: parent.left; right: parent.right }
        spacing: 4

        Label {
            Layout.fillWidth: true
            text: panel.direct.addresses.length > 0 ? "在另一台设备上选择“添加设备”，输入下面任一地址："
                                                    : "这台设备暂时没有可用的局域网地址，请检查网络连接"
            font.pixelSize: 12
            color: Theme.greyText
            wrapMode: Text.Wrap
        }
        Repeater {
            model: panel.direct.addresses
            delegate: RowLayout {
                id: row
                required property string modelData
                required property int index
                Layout.fillWidth: true
                spacing: 4

                TextEdit {
                    objectName: "address_" + row.index
                    Layout.fillWidth: true
                    text: row.modelData
                    readOnly: true
                    selectByMouse: true
                    font.pixelSize: 14
                    color: Theme.darkText
                    selectionColor: Theme.selection
                }
                Tool {
                    objectName: "copyAddress_" + row.index
                    glyph: "content_copy"
                    tip: "复制"
                    onClicked: panel.direct.copy(row.modelData)
                }
            }
        }
        TextEdit {
            objectName: "ownDeviceNumber"
            Layout.topMargin: 8
            text: "设备编号 " + panel.direct.deviceNumber
            readOnly: true
            selectByMouse: true
            font.pixelSize: 11
            color: Theme.greyText
            selectionColor: Theme.selection
        }
    }

    footer: RowLayout {
        spacing: 4
        Item { Layout.fillWidth: true }
        Button {
            objectName: "addressesClose"
            text: "关闭"
            flat: true
            onClicked: panel.close()
        }
        Item { width: 12 }
    }
}
