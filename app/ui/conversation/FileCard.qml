pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The body of a file or folder message: icon, name, size, state, progress, error and the actions it offers.
Item {
    id: card

    property string name
    property bool folder
    property string sizeLine
    property string stateLabel
    property bool showProgress
    property real progress
    property string error
    property var actions: []
    // "接收" and "继续接收" need the friend online.
    property bool peerOnline

    signal action(string key)
    signal openFolder()

    implicitWidth: Theme.cardWidth
    implicitHeight: layout.implicitHeight

    RowLayout {
        id: layout
        anchors { left: parent.left; right: parent.right }
        spacing: 10

        Text {
            Layout.alignment: Qt.AlignTop
            text: card.folder ? "folder" : "insert_drive_file"
            font.family: Theme.iconFont
            font.pixelSize: 32
            color: Theme.seed
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Label {
                objectName: "cardName"
                Layout.fillWidth: true
                text: card.name
                font.pixelSize: 13
                font.bold: true
                font.underline: card.folder && folderHover.hovered
                color: Theme.darkText
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 3
                elide: Text.ElideRight
                textFormat: Text.PlainText
                Accessible.name: card.folder ? "查看 " + card.name : card.name

                HoverHandler {
                    id: folderHover
                    enabled: card.folder
                    cursorShape: Qt.PointingHandCursor
                }
                TapHandler {
                    enabled: card.folder
                    onTapped: card.openFolder()
                }
            }
            Label {
                objectName: "cardSize"
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: card.sizeLine
                font.pixelSize: 12
                color: Theme.greyText
            }
            Label {
                objectName: "cardState"
                text: card.stateLabel
                font.pixelSize: 12
                color: Theme.stateText
            }
            ProgressBar {
                objectName: "cardProgress"
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 2
                visible: card.showProgress
                from: 0
                to: 1
                value: card.progress
                implicitHeight: 3
                background: Rectangle { implicitHeight: 3; radius: 1.5; color: Theme.track }
                contentItem: Item {
                    implicitHeight: 3
                    Rectangle {
                        width: parent.width * card.progress
                        height: parent.height
                        radius: 1.5
                        color: Theme.online
                    }
                }
            }
            Label {
                objectName: "cardError"
                Layout.fillWidth: true
                visible: card.error !== ""
                text: card.error
                font.pixelSize: 12
                color: Theme.errorText
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            Flow {
                Layout.fillWidth: true
                Layout.leftMargin: -8
                visible: card.actions.length > 0
                spacing: 0

                Repeater {
                    model: card.actions
                    delegate: CardAction {
                        required property var modelData
                        key: modelData.key
                        text: modelData.text
                        enabled: card.peerOnline || (key !== "receive" && key !== "resume")
                        onClicked: card.action(key)
                    }
                }
            }
        }
    }
}
