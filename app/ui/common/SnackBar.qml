import QtQuick

// A transient message bar at the bottom of the window.
Rectangle {
    id: bar
    objectName: "snackBar"

    property alias text: label.text
    property real maximumWidth: 400

    width: Math.min(maximumWidth, Math.max(label.implicitWidth + 32, 280))
    height: label.implicitHeight + 24
    radius: 4
    color: Theme.snack

    Text {
        id: label
        objectName: "snackText"
        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 16 }
        color: Theme.snackText
        font.pixelSize: 13
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
}
