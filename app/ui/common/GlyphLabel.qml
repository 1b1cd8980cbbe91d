import QtQuick
import QtQuick.Layouts

// A Material Icons glyph followed by a label: the content of text buttons with an icon.
RowLayout {
    property string glyph
    property string label
    property bool on: true

    spacing: 4
    opacity: on ? 1 : 0.38

    Text {
        text: parent.glyph
        font.family: Theme.iconFont
        font.pixelSize: 17
        color: Theme.seed
    }
    Text {
        text: parent.label
        font.pixelSize: 12
        color: Theme.seed
    }
}
