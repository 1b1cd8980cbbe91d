pragma ComponentBehavior: Bound

import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// 网页互传: opening it shares a page on the LAN; a phone or computer without 栗舟 scans the QR code or types the
// address. Closing the panel keeps sharing; "停止" ends it.
Dialog {
    id: panel
    objectName: "webSharePanel"

    required property WebShareState share

    modal: true
    focus: true // Escape closes it
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: 360
    title: "网页互传"
    padding: 20
    topPadding: 0
    bottomPadding: 4

    function show() {
        if (!share.running) share.start(false)
        open()
    }

    ColumnLayout {
        anchors { left: parent.left; right: parent.right }
        spacing: 4

        Label {
            Layout.fillWidth: true
            text: panel.share.running ? "同一局域网的手机或电脑，用浏览器扫码或打开地址："
                                      : "网页互传已停止"
            font.pixelSize: 12
            color: Theme.greyText
            wrapMode: Text.Wrap
        }
        Image {
            objectName: "webShareQr"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: implicitWidth // one screen pixel per image pixel: sharp modules
            Layout.preferredHeight: implicitHeight
            visible: panel.share.running && panel.share.qrCode !== ""
            source: panel.share.qrCode
            fillMode: Image.PreserveAspectFit
            smooth: false // the modules stay sharp
            Accessible.name: "网页地址二维码"
        }
        RowLayout {
            Layout.fillWidth: true
            visible: panel.share.running
            spacing: 4

            TextEdit {
                objectName: "webShareAddress"
                Layout.fillWidth: true
                text: panel.share.address
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font.pixelSize: 12
                color: Theme.darkText
                selectionColor: Theme.selection
            }
            Tool {
                objectName: "webShareCopy"
                glyph: "content_copy"
                tip: "复制地址"
                onClicked: panel.share.copyAddress()
            }
        }
        TextEdit {
            objectName: "webShareNumber"
            Layout.topMargin: 2
            text: "设备编号 " + panel.share.deviceNumber + (panel.share.plain ? "" : "（网页上显示的应与此相同）")
            readOnly: true
            selectByMouse: true
            font.pixelSize: 11
            color: Theme.greyText
            selectionColor: Theme.selection
        }
        Switch {
            objectName: "webSharePlain"
            Layout.leftMargin: -6
            visible: panel.share.running
            text: "明文 HTTP"
            checked: panel.share.plain
            onClicked: {
                const value = checked
                checked = Qt.binding(() => panel.share.plain)
                panel.share.start(value)
            }
        }
        Label {
            Layout.fillWidth: true
            visible: panel.share.running
            text: panel.share.plain ? "明文传输：同一网络中的他人可能看到或改动传输内容。"
                                    : "已加密。浏览器提示证书不受信任时，核对设备编号后继续。"
            font.pixelSize: 11
            color: panel.share.plain ? Theme.errorText : Theme.greyText
            wrapMode: Text.Wrap
        }
    }

    footer: RowLayout {
        spacing: 4
        Item { Layout.fillWidth: true }
        Button {
            objectName: "webShareStop"
            text: "停止"
            flat: true
            visible: panel.share.running
            onClicked: {
                panel.share.stop()
                panel.close()
            }
        }
        Button {
            objectName: "webShareClose"
            text: "关闭"
            flat: true
            onClicked: panel.close()
        }
        Item { width: 12 }
    }
}
