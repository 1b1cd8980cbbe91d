import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One of the product's legal texts, selectable, scrolling inside the window.
Dialog {
    id: dialog
    objectName: "legalDialog"

    property string name // "service" or "privacy"
    property alias text: body.text

    modal: true
    focus: true // Escape closes it
    z: 10
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: Math.min(Theme.legalWidth, Overlay.overlay ? Overlay.overlay.width - 2 * Theme.dialogMargin : Theme.legalWidth)
    height: Math.min(implicitHeight, Overlay.overlay ? Overlay.overlay.height - 2 * Theme.dialogMargin : implicitHeight)
    title: name === "service" ? "用户服务协议" : "隐私政策"
    padding: 20
    topPadding: 8

    function show(legalName, legalText) {
        name = legalName
        text = legalText
        open()
    }

    ScrollView {
        anchors.fill: parent
        implicitHeight: body.implicitHeight
        contentWidth: availableWidth

        TextEdit {
            id: body
            objectName: "legalText"
            width: parent.width
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            font.pixelSize: 13
            color: Theme.darkText
            selectionColor: Theme.selection
            selectedTextColor: Theme.darkText
        }
    }

    footer: RowLayout {
        Item { Layout.fillWidth: true }
        Button {
            objectName: "legalClose"
            text: "关闭"
            flat: true
            Material.foreground: Theme.seed
            onClicked: dialog.close()
        }
        Item { Layout.preferredWidth: 12 }
    }
}
