import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A small text button on a file card.
Button {
    id: action

    property string key

    objectName: "cardAction_" + key
    flat: true
    implicitHeight: 30
    leftPadding: 8
    rightPadding: 8
    topInset: 0
    bottomInset: 0
    font.pixelSize: 12
    Material.foreground: Theme.seed
    focusPolicy: Qt.NoFocus
    Accessible.name: text
}
