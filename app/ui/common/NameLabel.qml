import QtQuick
import QtQuick.Controls

// A friend's name in bold, cut with an ellipsis where it does not fit; the whole name shows as a tooltip.
Label {
    id: name

    font.bold: true
    elide: Text.ElideRight
    textFormat: Text.PlainText
    color: Theme.darkText

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 500
    ToolTip.text: name.text
}
