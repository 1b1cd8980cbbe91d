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
    focusPolicy: Qt.NoFocus
    Accessible.name: tip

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

    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: 500
    ToolTip.text: tip
}
