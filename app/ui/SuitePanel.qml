import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material

// The product panel at the top of the settings: name and version, the legal texts and the web site.
Column {
    id: panel

    required property string version

    signal openLegal(string name)
    signal openWebSite()

    spacing: 0

    Label {
        objectName: "productName"
        text: "栗舟 " + panel.version
        font.pixelSize: 20
        font.weight: Font.DemiBold
        color: Theme.darkText
    }
    Item { width: 1; height: 12 }
    Flow {
        width: panel.width
        x: -8
        spacing: 4

        Repeater {
            model: [
                { key: "service", text: "用户服务协议" },
                { key: "privacy", text: "隐私政策" },
                { key: "site", text: "官网" }
            ]
            delegate: Button {
                required property var modelData
                objectName: "panelLink_" + modelData.key
                text: modelData.text
                flat: true
                font.pixelSize: 12
                Material.foreground: Theme.seed
                onClicked: modelData.key === "site" ? panel.openWebSite() : panel.openLegal(modelData.key)
            }
        }
    }
}
