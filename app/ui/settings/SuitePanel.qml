import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material

// The product panel at the top of the settings: name and version, the legal texts and the web site; then, with
// an update service, its status, the check and the offered version's download.
Column {
    id: panel

    required property string version
    property SuiteService suite: null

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

    Column {
        objectName: "updateRows"
        visible: panel.suite !== null
        width: panel.width
        spacing: 4

        Rectangle { width: parent.width; height: 1; color: Theme.divider }
        Label {
            topPadding: 8
            text: "软件更新"
            font.pixelSize: 13
            color: Theme.darkText
        }
        Label {
            objectName: "updateStatus"
            width: parent.width
            text: panel.suite ? panel.suite.statusText : ""
            visible: text !== ""
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.greyText
        }
        Button {
            objectName: "checkUpdateButton"
            x: -8
            text: "检查更新"
            flat: true
            font.pixelSize: 12
            Material.foreground: Theme.seed
            enabled: panel.suite !== null && !panel.suite.checking
            onClicked: panel.suite.checkTool()
        }
        UpdateButton {
            objectName: "panelUpdate"
            suite: panel.suite
            visible: suite !== null && suite.offered
            glyphSize: 24
            inset: 12
            tipPlacement: "right" // "检查更新" sits right above it
            onClicked: panel.suite.installTool()
        }
    }
}
