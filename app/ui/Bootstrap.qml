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
    background: Rectangle { color: Theme.window }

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

    Loader {
        anchors.fill: parent
        active: screen.home !== null
        // The loader makes the workspace in this file's context, so `screen` is in reach.
        sourceComponent: QuillnestHome { homeState: screen.home } // qmllint disable unqualified
    }
}
