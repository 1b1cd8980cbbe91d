import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A friend's name in bold, cut with an ellipsis where it does not fit; the whole name shows as a tooltip. Names come
// from other devices: both show them as plain text, never as markup.
Label {
    id: name

    font.bold: true
    elide: Text.ElideRight
    textFormat: Text.PlainText
    color: Theme.darkText

    HoverHandler { id: hover }
    ToolTip {
        id: tip
        objectName: "nameToolTip"
        visible: hover.hovered
        delay: 500
        text: name.text
        contentItem: Text {
            text: tip.text
            textFormat: Text.PlainText
            font: tip.font
            wrapMode: Text.Wrap
            color: tip.Material.foreground
        }
    }
}
