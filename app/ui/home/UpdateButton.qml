import QtQuick
import Quillnest
import QtQuick.Controls

// The button that installs the offered version: a blue disc with a white download glyph and a tooltip. With
// `shaking` it gives a short wiggle every cycle of UpdateShake; only the drawing moves, the hit area stays put.
// The tooltip shows while the button is disabled too, so it sits on this wrapper rather than on the button. It is an
// item of its own, not the shared attached one, so its text follows the state while it is shown or about to be.
Item {
    id: root

    required property SuiteService suite // may be null: then disabled
    property int glyphSize: 19
    property int inset: 8 // between the glyph and the disc's edge
    property bool shaking: false
    // Where the tooltip goes, so that it covers no other control: "below", "above" or "right".
    property string tipPlacement: "below"
    // The shake clock, 0..1 over one cycle.
    property real cycle

    signal clicked()

    readonly property bool installing: suite !== null && suite.installing
    readonly property string tip: installing ? "正在下载…" : "更新并重启"
    readonly property real offset: shaking ? UpdateShake.offset(cycle) : 0

    implicitWidth: glyphSize + 2 * inset
    implicitHeight: implicitWidth

    NumberAnimation on cycle {
        from: 0
        to: 1
        duration: UpdateShake.cycleMs
        loops: Animation.Infinite
        running: root.shaking && root.visible
    }

    HoverHandler { id: hover }
    ToolTip {
        objectName: root.objectName + "Tip"
        parent: root
        visible: hover.hovered
        delay: 500
        text: root.tip
        x: root.tipPlacement === "right" ? root.width + 6 : (root.width - width) / 2
        y: root.tipPlacement === "right" ? (root.height - height) / 2
           : root.tipPlacement === "above" ? -height - 6 : root.height + 6
    }

    AbstractButton {
        id: button
        objectName: root.objectName + "Button"
        anchors.fill: parent
        enabled: root.suite !== null && !root.installing
        focusPolicy: Qt.NoFocus
        Accessible.name: root.tip
        onClicked: root.clicked()

        background: Item {
            objectName: root.objectName + "Face"
            transform: Translate { x: root.offset }

            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: Theme.updateFill
                opacity: button.enabled ? 1 : 0.38
            }
            // The press and hover layer of a filled button.
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: Theme.textOnUpdate
                opacity: button.pressed ? 0.16 : button.hovered ? 0.08 : 0
            }
            Text {
                anchors.centerIn: parent
                text: "download"
                font.family: Theme.iconFont
                font.pixelSize: root.glyphSize
                color: Theme.textOnUpdate
            }
        }
        contentItem: Item {}
    }
}
