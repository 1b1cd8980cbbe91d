import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The root screen: the loading view, the error view with its retry button, or the home workspace.
Pane {
    id: screen

    required property BootstrapState root
    readonly property QuillnestHomeState home: root ? root.home : null

    anchors.fill: parent
    padding: 0
    focusPolicy: Qt.NoFocus
    font.family: "Noto Sans CJK SC"
    Material.theme: Material.Light
    Material.accent: Theme.seed
    Material.primary: Theme.seed
    Material.background: Theme.window
    // Not behind the folded handle: its rounded corners let the desktop through.
    background: Rectangle { color: Theme.window; visible: !(screen.home && screen.home.fold.folded) }

    Column {
        objectName: "loadingView"
        anchors.centerIn: parent
        spacing: 16
        visible: !screen.home && screen.root.error === ""

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "sync"
            font.family: "Material Icons"
            font.pixelSize: 48
            color: Theme.seed
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "正在打开栗舟…"
        }
    }

    Item {
        objectName: "errorView"
        anchors.fill: parent
        anchors.margins: 28
        visible: !screen.home && screen.root.error !== ""

        ColumnLayout {
            anchors.centerIn: parent
            width: parent.width
            spacing: 16

            TextEdit {
                objectName: "errorText"
                Layout.fillWidth: true
                text: screen.root.error
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                horizontalAlignment: TextEdit.AlignHCenter
                font: screen.font
                color: Theme.darkText
                selectionColor: Theme.selection
                selectedTextColor: Theme.darkText
            }
            Button {
                objectName: "retryButton"
                Layout.alignment: Qt.AlignHCenter
                text: "重试"
                highlighted: true
                onClicked: screen.root.start()
            }
        }
    }

    CloseChoiceDialog {
        choice: screen.root.closeChoice
    }

    // A close request before the workspace exists that could not be carried out. No buttons: a click beside it
    // dismisses it. Made only while it is shown: the window folded to a handle leaves no room to lay it out.
    Loader {
        id: closeAlertLoader
        active: screen.root.closeAlert
        sourceComponent: Dialog {
            id: closeAlert
            objectName: "closeAlertDialog"
            modal: true
            focus: true // Escape closes it
            z: 100
            anchors.centerIn: Overlay.overlay
            width: Math.min(Theme.settingsWidth, Overlay.overlay ? Overlay.overlay.width - 2 * Theme.dialogMargin
                                                                 : Theme.settingsWidth)
            title: "无法关闭栗舟"
            padding: 20
            topPadding: 8
            closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
            Component.onCompleted: open()

            Label {
                objectName: "closeAlertText"
                width: closeAlert.availableWidth
                text: "关闭操作未完成，请重试。"
                wrapMode: Text.Wrap
                color: Theme.darkText
            }
        }
        Connections {
            target: closeAlertLoader.item as Dialog
            function onClosed() { screen.root.dismissCloseAlert() }
        }
    }

    Loader {
        anchors.fill: parent
        active: screen.home !== null
        // The loader makes the workspace in this file's context, so `screen` is in reach.
        sourceComponent: QuillnestHome { homeState: screen.home } // qmllint disable unqualified
    }
}
