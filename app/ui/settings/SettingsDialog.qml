import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Window

// The settings: product panel, close behaviour, auto-fold, launch at login (saved at once), the device name and
// the offer expiry (saved by "保存"), and the save folder.
Dialog {
    id: dialog
    objectName: "settingsDialog"

    required property QuillnestHomeState homeState
    readonly property SettingsState settings: homeState.settingsState

    modal: true
    focus: true // Escape closes it
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: Math.min(Theme.settingsWidth, Overlay.overlay ? Overlay.overlay.width - 2 * Theme.dialogMargin : Theme.settingsWidth)
    height: Math.min(implicitHeight, Overlay.overlay ? Overlay.overlay.height - 2 * Theme.dialogMargin : implicitHeight)
    title: "设置"
    padding: 20
    topPadding: 8
    onClosed: {
        legalDialog.close()
        settings.dialogClosed()
    }

    Connections {
        target: dialog.settings
        function onShownChanged() {
            if (dialog.settings.shown) {
                nameField.text = dialog.settings.name
                expiryBox.currentIndex = expiryBox.indexOfValue(dialog.settings.expiryChoice)
                scroller.ScrollBar.vertical.position = 0
                dialog.open()
            } else if (dialog.visible) {
                dialog.close()
            }
        }
        function onCloseRequested() { dialog.close() }
    }

    ScrollView {
        id: scroller
        objectName: "settingsScroll"
        anchors.fill: parent
        implicitHeight: rows.implicitHeight
        contentWidth: availableWidth

        // The row the keyboard reaches scrolls into view.
        Connections {
            // (A dialog is no item: the window is the scroll view's.)
            target: scroller.Window.window
            function onActiveFocusItemChanged() {
                const item = scroller.Window.window ? scroller.Window.window.activeFocusItem : null
                const flick = scroller.contentItem as Flickable
                let inside = item
                while (inside && inside !== rows) inside = inside.parent
                if (!inside || !flick) return
                const top = item.mapToItem(rows, 0, 0).y - 8
                const bottom = top + item.height + 16
                if (top < flick.contentY)
                    flick.contentY = Math.max(0, top)
                else if (bottom > flick.contentY + flick.height)
                    flick.contentY = Math.min(bottom - flick.height, Math.max(0, flick.contentHeight - flick.height))
            }
        }

        ColumnLayout {
            id: rows
            width: scroller.availableWidth - Theme.scrollGutter
            spacing: 8

            SuitePanel {
                Layout.fillWidth: true
                version: dialog.homeState.version
                suite: dialog.homeState.suite
                onOpenLegal: (name) => {
                    const text = dialog.settings.legalText(name)
                    if (text !== "" && dialog.visible) legalDialog.show(name, text)
                }
                onOpenWebSite: dialog.settings.webSiteTool()
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Theme.divider }

            Label { text: "关闭窗口时"; font.pixelSize: 12; color: Theme.greyText }
            ComboBox {
                id: closeBox
                objectName: "closeBehaviorBox"
                Layout.fillWidth: true
                enabled: !dialog.settings.closeSaving
                textRole: "text"
                valueRole: "value"
                model: [
                    { value: "ask", text: "每次询问" },
                    { value: "background", text: "收起到后台" },
                    { value: "quit", text: "退出软件" }
                ]
                currentIndex: indexOfValue(dialog.settings.closeBehavior)
                delegate: MenuItem {
                    required property var modelData
                    objectName: "closeOption_" + modelData.value
                    width: ListView.view ? ListView.view.width : implicitWidth
                    text: modelData.text
                    highlighted: ListView.isCurrentItem
                }
                onActivated: {
                    const value = currentValue
                    currentIndex = Qt.binding(() => indexOfValue(dialog.settings.closeBehavior))
                    dialog.settings.closeBehaviorTool(value)
                }
            }

            Switch {
                objectName: "autoFoldSwitch"
                Layout.leftMargin: -6
                text: "自动折叠"
                checked: dialog.settings.autoFold
                onClicked: {
                    const value = checked
                    checked = Qt.binding(() => dialog.settings.autoFold)
                    dialog.settings.autoFoldTool(value)
                }
            }
            Switch {
                objectName: "notificationsSwitch"
                Layout.leftMargin: -6
                text: "新消息通知"
                checked: dialog.settings.notifications
                onClicked: {
                    const value = checked
                    checked = Qt.binding(() => dialog.settings.notifications)
                    dialog.settings.notificationsTool(value)
                }
            }
            Switch {
                objectName: "launchSwitch"
                Layout.leftMargin: -6
                text: "开机启动"
                enabled: dialog.settings.launchKnown
                checked: dialog.settings.launchAtLogin
                onClicked: {
                    const value = checked
                    checked = Qt.binding(() => dialog.settings.launchAtLogin)
                    dialog.settings.launchTool(value)
                }
            }

            Label { text: "本机设备名"; font.pixelSize: 12; color: nameField.activeFocus ? Theme.seed : Theme.greyText }
            TextField {
                id: nameField
                objectName: "deviceNameField"
                Layout.fillWidth: true
                maximumLength: 32
                selectByMouse: true
                font.pixelSize: 14
                Accessible.name: "本机设备名"
            }

            Label { Layout.topMargin: 6; text: "接收文件保存位置"; font.pixelSize: 13; color: Theme.darkText }
            TextEdit {
                objectName: "saveDirectoryText"
                Layout.fillWidth: true
                text: dialog.settings.saveDirectory
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                textFormat: TextEdit.PlainText
                font.pixelSize: 11
                color: Theme.greyText
                selectionColor: Theme.selection
            }
            RowLayout {
                Layout.leftMargin: -8
                spacing: 4
                Button {
                    objectName: "openFolderButton"
                    text: "打开位置"
                    flat: true
                    font.pixelSize: 12
                    Material.foreground: Theme.seed
                    onClicked: dialog.settings.openFolderTool()
                }
                Button {
                    objectName: "changeFolderButton"
                    text: "更改位置"
                    flat: true
                    font.pixelSize: 12
                    Material.foreground: Theme.seed
                    onClicked: dialog.settings.changeFolderTool()
                }
            }

            Label { text: "待接收请求有效期"; font.pixelSize: 12; color: Theme.greyText }
            ComboBox {
                id: expiryBox
                objectName: "expiryBox"
                Layout.fillWidth: true
                textRole: "text"
                valueRole: "value"
                model: [
                    { value: 0, text: "不自动失效" },
                    { value: 1, text: "1 天" },
                    { value: 7, text: "7 天" },
                    { value: 30, text: "30 天" }
                ]
                delegate: MenuItem {
                    required property var modelData
                    objectName: "expiryOption_" + modelData.value
                    width: ListView.view ? ListView.view.width : implicitWidth
                    text: modelData.text
                    highlighted: ListView.isCurrentItem
                }
                onActivated: dialog.settings.expiryChoice = currentValue === undefined ? 0 : currentValue
            }

            Label {
                objectName: "settingsHelp"
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: "有效期仅用于新发文件。过期保留聊天记录与原文件，并释放待发送副本。\n\n离线待发文件暂存在本机，双方重新连入同一局域网后送达，接收方仍需点接收。手机在后台时可能暂停。"
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.greyText
            }
        }
    }

    footer: RowLayout {
        spacing: 8

        Item { Layout.fillWidth: true }
        Button {
            objectName: "settingsClose"
            text: "关闭"
            flat: true
            Material.foreground: Theme.seed
            onClicked: dialog.close()
        }
        Button {
            objectName: "settingsSave"
            text: "保存"
            highlighted: true
            Material.accent: Theme.seed
            onClicked: dialog.settings.saveTool(nameField.text)
        }
        Item { Layout.preferredWidth: 12 }
    }

    property alias legal: legalDialog

    LegalDialog {
        id: legalDialog
        parent: Overlay.overlay
    }
}
