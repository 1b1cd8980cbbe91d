import QtQuick

// The app icon: a boat on a green rounded square.
Rectangle {
    id: icon

    property real size: 34

    width: size
    height: size
    radius: size * 0.26
    color: Theme.seed

    Text {
        anchors.centerIn: parent
        text: "sailing"
        font.family: Theme.iconFont
        font.pixelSize: Math.round(icon.size * 0.62)
        color: Theme.window
    }
}
