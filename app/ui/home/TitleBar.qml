import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Layouts

// The title bar: a drag area with the product's name, the update button while a newer version is on offer, then
// the pin, settings and fold tools.
Rectangle {
    id: bar

    required property QuillnestHomeState homeState

    implicitHeight: Theme.titleBarHeight
    color: Theme.window

    RowLayout {
        anchors { fill: parent; leftMargin: 16; rightMargin: 10 }
        spacing: 2

        Item {
            objectName: "dragArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            RowLayout {
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
                spacing: 10

                AppIcon { size: 32 }
                Label {
                    text: "栗舟"
                    font.pixelSize: 20
                    font.bold: true
                    color: Theme.darkText
                }
                Label {
                    Layout.fillWidth: true
                    text: "轻松连接，直接传"
                    font.pixelSize: 13
                    color: Theme.greyText
                    elide: Text.ElideRight
                }
            }

            // A pan anywhere here moves the window.
            DragHandler {
                target: null
                onActiveChanged: if (active) bar.homeState.windowDrag()
            }
        }

        UpdateButton {
            objectName: "titleUpdate"
            Layout.leftMargin: 4
            Layout.rightMargin: 6
            suite: bar.homeState.suite
            visible: suite !== null && suite.offered
            shaking: !bar.homeState.reduceMotion
            onClicked: bar.homeState.updateTool()
        }

        Tool {
            objectName: "pinTool"
            glyph: "push_pin"
            tip: "置顶"
            outlined: !bar.homeState.pinned
            glyphColor: bar.homeState.pinned ? Theme.seed : Theme.toolGlyph
            onClicked: bar.homeState.pinTool()
        }
        Tool {
            objectName: "settingsTool"
            glyph: "settings"
            tip: "设置"
            onClicked: bar.homeState.settingsTool()
        }
        Tool {
            objectName: "foldTool"
            glyph: "unfold_less"
            tip: "收起"
            onClicked: bar.homeState.fold.foldTool()
        }
    }

    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 1
        color: Theme.divider
    }
}
