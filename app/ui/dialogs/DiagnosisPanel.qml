pragma ComponentBehavior: Bound

import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Why nobody is found: the verdict first, then the facts it rests on, each with its mark.
Dialog {
    id: panel
    objectName: "diagnosisPanel"

    required property DirectConnect direct

    modal: true
    focus: true // Escape closes it
    Material.accent: Theme.seed
    anchors.centerIn: Overlay.overlay
    width: Math.min(460, Overlay.overlay ? Overlay.overlay.width - 2 * Theme.dialogMargin : 460)
    height: Math.min(implicitHeight, Overlay.overlay ? Overlay.overlay.height - 2 * Theme.dialogMargin : 600)
    title: "网络诊断"
    padding: 20
    topPadding: 8

    function show() {
        direct.diagnose()
        open()
    }

    ScrollView {
        id: scroller
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: scroller.availableWidth
            spacing: 8

            Repeater {
                model: panel.direct.diagnosis
                delegate: RowLayout {
                    id: row
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 8

                    Text {
                        Layout.alignment: Qt.AlignTop
                        text: row.modelData.level === "good" ? "check_circle"
                                                             : row.modelData.level === "problem" ? "error" : "info"
                        font.family: Theme.iconFont
                        font.pixelSize: 16
                        color: row.modelData.level === "good" ? Theme.stateText
                                                              : row.modelData.level === "problem" ? Theme.errorText
                                                                                                  : Theme.greyText
                    }
                    TextEdit {
                        objectName: "diagnosisLine_" + row.index
                        Layout.fillWidth: true
                        text: row.modelData.text
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        font.pixelSize: row.index === 0 ? 13 : 12
                        font.bold: row.index === 0
                        color: Theme.darkText
                        selectionColor: Theme.selection
                    }
                }
            }
        }
    }

    footer: RowLayout {
        spacing: 4
        Item { width: 12 }
        Button {
            objectName: "diagnosisCopy"
            text: "复制"
            flat: true
            onClicked: panel.direct.copyDiagnosis()
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "diagnosisAgain"
            text: "重新检查"
            flat: true
            onClicked: panel.direct.diagnose()
        }
        Button {
            objectName: "diagnosisClose"
            text: "关闭"
            flat: true
            onClicked: panel.close()
        }
        Item { width: 12 }
    }
}
