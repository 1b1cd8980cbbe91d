import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A compact icon button: a Material Icons glyph of size 19 in grey, with a tooltip.
ToolButton {
    id: tool

    property string glyph
    property string tip
    // An outlined glyph (the icon font has only filled ones).
    property bool outlined: false
    property color glyphColor: Theme.toolGlyph

    implicitWidth: 32
    implicitHeight: 32
    padding: 0
    // Reached with Tab (never by a click, which would leave a ring behind); Return and Enter press it as Space does.
    focusPolicy: Qt.TabFocus
    Accessible.name: tip
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        text: tool.glyph
        font.family: Theme.iconFont
        font.pixelSize: 19
        color: tool.outlined ? tool.Material.background : tool.glyphColor
        style: tool.outlined ? Text.Outline : Text.Normal
        styleColor: tool.glyphColor
        opacity: tool.enabled ? 1 : 0.38
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    // The keyboard's focus, plainly visible.
    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 2
        border.color: Theme.seed
        visible: tool.visualFocus
    }

    ToolTip.visible: (hovered || visualFocus) && tip !== ""
    ToolTip.delay: 500
    ToolTip.text: tip
}
