import QtQuick

// A friend's square avatar: the device icon on a pale rounded square.
Rectangle {
    property string icon: "laptop"

    implicitWidth: Theme.avatarSize
    implicitHeight: Theme.avatarSize
    radius: 8
    color: Theme.avatar

    Text {
        anchors.centerIn: parent
        text: parent.icon
        font.family: Theme.iconFont
        font.pixelSize: 18
        color: Theme.seed
    }
}
