import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// What closing the window should do: fold away, quit, or nothing (cancel); optionally remembered.
Dialog {
    id: dialog
    objectName: "closeChoiceDialog"

    required property CloseChoice choice

    modal: true
    focus: true // Escape closes it
    z: 100 // above any dialog of the workspace
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: Math.min(Theme.settingsWidth, Overlay.overlay ? Overlay.overlay.width - 2 * Theme.dialogMargin : Theme.settingsWidth)
    title: "关闭栗舟后要怎么做？"
    padding: 20
    topPadding: 8
    // Any way out other than the two choices gives no result.
    onClosed: choice.dismiss()

    Connections {
        target: dialog.choice
        function onChanged() {
            if (dialog.choice.open && !dialog.visible) {
                rememberBox.checked = false
                dialog.open()
            } else if (!dialog.choice.open && dialog.visible) {
                dialog.close()
            }
        }
    }

    ColumnLayout {
        anchors { left: parent.left; right: parent.right }
        spacing: 10

        Label {
            objectName: "closeChoiceText"
            Layout.fillWidth: true
            text: dialog.choice.hasSideHandle ? "收起后，可点击侧边条或小图标继续使用。退出软件将结束运行。"
                                              : "收起后，可从程序坞或任务栏重新打开。退出软件将结束运行。"
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: Theme.darkText
        }
        CheckBox {
            id: rememberBox
            objectName: "rememberBox"
            Layout.leftMargin: -8
            visible: dialog.choice.canRemember
            text: "不再提示，记住本次选择"
            font.pixelSize: 13
        }
    }

    footer: RowLayout {
        spacing: 8

        Item { Layout.fillWidth: true }
        Button {
            objectName: "closeCancel"
            text: "取消"
            flat: true
            Material.foreground: Theme.seed
            onClicked: dialog.close()
        }
        Button {
            objectName: "closeQuit"
            text: "退出软件"
            flat: true
            Material.foreground: Theme.seed
            onClicked: dialog.choice.answer("quit", rememberBox.checked)
        }
        Button {
            objectName: "closeBackground"
            text: "收起到后台"
            highlighted: true
            Material.accent: Theme.seed
            onClicked: dialog.choice.answer("background", rememberBox.checked)
        }
        Item { Layout.preferredWidth: 12 }
    }
}
