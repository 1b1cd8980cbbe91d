// Why this launch ends: shown by the host before the application's screens exist.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Window {
    id: alert
    objectName: "launchAlert"

    required property string informative
    signal dismissed()

    title: "栗舟"
    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    width: 360
    height: content.implicitHeight + 40
    minimumWidth: 360
    color: "#FAFAF8"
    onClosing: alert.dismissed()

    ColumnLayout {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 20 }
        spacing: 12

        Text {
            objectName: "launchAlertMessage"
            Layout.fillWidth: true
            text: "栗舟启动或安装未完成"
            font { family: "Noto Sans CJK SC"; pixelSize: 15; weight: Font.DemiBold }
            color: "#1F2A22"
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "launchAlertInformative"
            Layout.fillWidth: true
            text: alert.informative
            font { family: "Noto Sans CJK SC"; pixelSize: 13 }
            color: "#3C4A40"
            wrapMode: Text.Wrap
        }
        Button {
            objectName: "launchAlertButton"
            Layout.alignment: Qt.AlignRight
            text: "好"
            highlighted: true
            focus: true
            onClicked: alert.dismissed()
            Keys.onReturnPressed: alert.dismissed()
            Keys.onEnterPressed: alert.dismissed()
        }
    }
}
