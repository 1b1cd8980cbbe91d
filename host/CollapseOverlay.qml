// The fold animation: the picture of the full window flies along a dashed arc into the handle's place while two
// rings pulse there. Every value comes from the scene (C++) at the current time; coordinates are the window's own.
import QtQuick
import QtQuick.Shapes
import Quillnest.Host

Item {
    id: root

    required property QtObject scene
    property real time: 0
    readonly property color accent: Qt.rgba(0.86, 0.48, 0.27, 1)
    readonly property color ringFill: Qt.rgba(1.0, 0.78, 0.61, 0.12)

    function start() { clock.start() }

    // Every frame shows the moment it is drawn at, so a slow frame skips ahead rather than slowing the animation.
    FrameAnimation {
        id: clock
        onTriggered: {
            root.time = Math.min(root.scene.elapsed(), root.scene.duration)
            if (root.time >= root.scene.duration)
                stop()
        }
    }

    Shape {
        id: trail
        anchors.fill: parent
        opacity: root.scene.trailOpacity(root.time)
        ShapePath {
            strokeColor: root.accent
            strokeWidth: 2
            fillColor: "transparent"
            capStyle: ShapePath.FlatCap
            strokeStyle: ShapePath.DashLine
            dashPattern: [2, 3] // in stroke widths: 4 on, 6 off
            startX: root.scene.trailStart.x
            startY: root.scene.trailStart.y
            PathQuad {
                controlX: root.scene.trailControl.x
                controlY: root.scene.trailControl.y
                x: root.scene.trailEnd.x
                y: root.scene.trailEnd.y
            }
        }
    }

    RoundedPicture {
        readonly property rect frame: root.scene.picture(root.time)
        x: frame.x
        y: frame.y
        width: frame.width
        height: frame.height
        opacity: root.scene.pictureOpacity(root.time)
        image: root.scene.image
        radius: root.scene.cornerRadius
    }

    Repeater {
        model: 2
        Shape {
            id: ring
            required property int index
            x: root.scene.ringBounds.x
            y: root.scene.ringBounds.y
            width: root.scene.ringBounds.width
            height: root.scene.ringBounds.height
            scale: root.scene.ringScale(index, root.time)
            opacity: root.scene.ringOpacity(index, root.time)
            ShapePath {
                strokeColor: root.accent
                strokeWidth: 3
                fillColor: root.ringFill
                PathAngleArc {
                    centerX: ring.width / 2
                    centerY: ring.height / 2
                    radiusX: ring.width / 2 - 3
                    radiusY: ring.height / 2 - 3
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }
    }
}
