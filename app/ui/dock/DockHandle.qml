pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Window

// The tab the folded window shows at a screen edge, or as a floating square: click unfolds, a pan drags the
// window, the secondary button offers "退出栗舟".
Item {
    id: handle

    property string edge: ""        // "left", "right", "top", "bottom"; "" floating
    property bool near: false       // a free slot beside another handle is within reach
    property bool reduceMotion: false
    property bool hovered: false
    property bool unread: false     // a dot while any message is unread

    signal open()
    signal drag()
    signal hover(bool hovered)
    signal exit()

    readonly property bool docked: edge !== ""
    readonly property bool vertical: edge === "left" || edge === "right"
    readonly property bool highlighted: hovered || near
    // Changes animate only once the handle has been shown with its first colours: a fold that docks it at once must
    // not fade in from the floating colours.
    property bool shown: false
    readonly property int duration: reduceMotion || !shown ? 0 : 150

    Accessible.role: Accessible.Button
    Accessible.name: "展开栗舟"
    Accessible.description: unread ? "有未读消息" : ""
    Accessible.onPressAction: handle.open()

    // The keyboard: Return, Enter or Space unfolds; the Menu key or Shift+F10 opens the menu beside the handle.
    activeFocusOnTab: true
    onVisibleChanged: {
        if (visible) {
            forceActiveFocus()
            settleTimer.restart()
        } else {
            shown = false
        }
    }
    Timer {
        id: settleTimer
        interval: 300 // the host reports the edge once the fold has placed the window
        onTriggered: handle.shown = true
    }
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            handle.open()
        } else if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            menu.openAt(handle.mapToGlobal(handle.width / 2, handle.height / 2))
        } else {
            return
        }
        event.accepted = true
    }

    // The glow when a neighbour slot is near.
    RectangularGlow {
        anchors.fill: body
        anchors.margins: 2          // spread −2
        glowRadius: 8
        cornerRadius: body.radius + glowRadius
        color: Qt.rgba(0x91 / 255, 0xAB / 255, 0x82 / 255, 0.44)
        opacity: handle.near ? 1 : 0
        Behavior on opacity { enabled: handle.duration > 0; NumberAnimation { duration: handle.duration } }
    }

    // Where the window cannot be see-through (no compositing manager) the host cuts the handle's shape with a
    // pixel mask: the pixels it keeps around the rounded corners take the border's colour, so the border runs on
    // round the corners instead of fading into the window's opaque background.
    readonly property bool seeThrough: !Window.window || Window.window.color.a < 1
    Rectangle {
        anchors.fill: body
        visible: !handle.seeThrough
        color: body.border.color
    }

    Rectangle {
        id: body
        anchors.fill: parent
        radius: handle.docked ? 8 : 12
        color: handle.docked ? (handle.highlighted ? Theme.handleDockedHover : Theme.handleDocked)
                             : (handle.highlighted ? Theme.handleFreeHover : Theme.handleFree)
        border.width: 1
        border.color: handle.docked ? Theme.handleDockedBorder : Theme.handleFreeBorder
        Behavior on color { enabled: handle.duration > 0; ColorAnimation { duration: handle.duration } }
        Behavior on border.color { enabled: handle.duration > 0; ColorAnimation { duration: handle.duration } }

        // The name, one line per character on a side edge, its ink centred to the whole pixel (line boxes carry
        // space above and below the glyphs, which would set it visibly high).
        Item {
            id: label
            objectName: "dockLabel"
            anchors.fill: parent
            visible: handle.docked
            readonly property var lines: handle.vertical ? ["栗", "舟"] : ["栗舟"]
            readonly property string text: lines.join("\n")
            readonly property real step: Math.round(labelMetrics.height * 1.3)
            // The first line's baseline, so that the ink from the first line's top to the last line's bottom
            // is centred.
            readonly property rect firstInk: labelMetrics.tightBoundingRect(lines[0])
            readonly property rect lastInk: labelMetrics.tightBoundingRect(lines[lines.length - 1])
            readonly property real inkSpan: (lines.length - 1) * step + lastInk.y + lastInk.height - firstInk.y
            readonly property real firstBaseline: Math.round((height - inkSpan) / 2 - firstInk.y)

            FontMetrics {
                id: labelMetrics
                font.family: "Noto Sans CJK SC"
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
            Repeater {
                model: label.lines
                Text {
                    required property string modelData
                    required property int index
                    readonly property rect ink: labelMetrics.tightBoundingRect(modelData)
                    text: modelData
                    font: labelMetrics.font
                    color: Theme.handleDockedText
                    x: Math.round((label.width - ink.width) / 2 - ink.x)
                    y: label.firstBaseline + index * label.step - Math.round(baselineOffset)
                }
            }
        }

        Text {
            objectName: "dockIcon"
            anchors.centerIn: parent
            visible: !handle.docked
            text: "sailing"
            font.family: Theme.iconFont
            font.pixelSize: 30
            color: Theme.textOnSeed
        }

        Rectangle {
            objectName: "unreadDot"
            visible: handle.unread
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: handle.docked ? 4 : 6
            width: 7
            height: 7
            radius: 3.5
            color: Theme.unread
            border.width: 1
            border.color: Theme.textOnUnread
        }
    }

    HoverHandler {
        cursorShape: Qt.OpenHandCursor
        onHoveredChanged: {
            handle.hovered = hovered
            handle.hover(hovered)
        }
    }
    DragHandler {
        target: null
        onActiveChanged: if (active) handle.drag()
    }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: handle.open()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (point) => menu.openAt(handle.mapToGlobal(point.position.x, point.position.y))
    }

    // The handle's window is only as large as the handle, so its menu is a small window of its own.
    Window {
        id: menu
        objectName: "dockMenu"
        flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
        width: 132
        height: exitItem.implicitHeight + 12
        color: Theme.surface

        // Beside the handle, on whichever side has room, at the pointer's height, and entirely on the handle's
        // screen (the handle usually sits at the right edge, where a menu at the pointer would be off screen).
        function openAt(point) {
            const corner = handle.mapToGlobal(0, 0)
            const screenLeft = handle.Screen.virtualX
            const screenTop = handle.Screen.virtualY
            const screenRight = screenLeft + handle.Screen.width
            const screenBottom = screenTop + handle.Screen.height
            const after = corner.x + handle.width
            x = after + width <= screenRight ? after : Math.max(screenLeft, corner.x - width)
            y = Math.max(screenTop, Math.min(point.y, screenBottom - height))
            show()
            requestActivate()
        }

        // Dismissing the menu does nothing.
        onActiveChanged: if (!active) close()

        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.width: 1
            border.color: Theme.fieldBorder
            radius: 4
        }
        MenuItem {
            id: exitItem
            objectName: "dockExitItem"
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
            text: "退出栗舟"
            font.family: "Noto Sans CJK SC"
            Material.accent: Theme.seed
            onTriggered: {
                menu.close()
                handle.exit()
            }
        }
        Shortcut {
            sequence: "Escape"
            onActivated: menu.close()
        }
    }
}
