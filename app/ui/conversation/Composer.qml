import QtQuick
import Quillnest
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The composer: send buttons for files and a folder, the message field, its hint and "发送".
ColumnLayout {
    id: composer

    required property QuillnestHomeState homeState
    readonly property bool online: homeState.selectedOnline
    readonly property int maximumLength: 5000

    spacing: 0

    function focusField() { field.forceActiveFocus() }

    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: Theme.divider
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.rightMargin: 14
        Layout.topMargin: 4
        spacing: 0

        Button {
            id: filesButton
            objectName: "sendFilesButton"
            flat: true
            text: "发送文件"
            font.pixelSize: 12
            enabled: !composer.homeState.conversation.sending
            focusPolicy: Qt.NoFocus
            Material.foreground: Theme.seed
            Accessible.name: text
            contentItem: GlyphLabel { glyph: "insert_drive_file"; label: filesButton.text; on: filesButton.enabled }
            onClicked: composer.homeState.conversation.chooseTool(false)
        }
        Button {
            id: folderButton
            objectName: "sendFolderButton"
            flat: true
            text: "发送文件夹"
            font.pixelSize: 12
            enabled: !composer.homeState.conversation.sending
            focusPolicy: Qt.NoFocus
            Material.foreground: Theme.seed
            Accessible.name: text
            contentItem: GlyphLabel { glyph: "folder"; label: folderButton.text; on: folderButton.enabled }
            onClicked: composer.homeState.conversation.chooseTool(true)
        }
        Item { Layout.fillWidth: true }
        BusyIndicator {
            objectName: "sendingSpinner"
            visible: composer.homeState.conversation.sending
            running: visible
            implicitWidth: 22
            implicitHeight: 22
            Material.accent: Theme.seed
        }
    }

    ScrollView {
        id: scroller
        Layout.fillWidth: true
        Layout.leftMargin: 14
        Layout.rightMargin: 14
        // Exactly four lines; longer texts scroll.
        Layout.preferredHeight: Math.ceil(metrics.height * 4) + field.topPadding + field.bottomPadding

        FontMetrics {
            id: metrics
            font: field.font
        }

        TextArea {
            id: field
            objectName: "composer"
            placeholderText: composer.online ? "发消息，或将文件拖进来" : "先发在这里，等对方上线"
            Accessible.name: "消息"
            font.pixelSize: 14
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            selectByMouse: true
            leftPadding: 0
            rightPadding: 0
            topPadding: 4
            bottomPadding: 4
            background: null
            color: Theme.darkText
            selectionColor: Theme.selection
            selectedTextColor: Theme.darkText

            Keys.onPressed: (event) => {
                if (composer.homeState.conversation.sendsOnKey(event.key, event.modifiers, event.isAutoRepeat, field.preeditText !== "")) {
                    event.accepted = true
                    composer.homeState.conversation.sendComposer()
                }
            }
            // Tab moves on to the next control, as Shift+Tab moves back: a tab character is of no use in a message,
            // and a keyboard user must be able to leave the field.
            Keys.onTabPressed: (event) => {
                const next = field.nextItemInFocusChain(true)
                if (next) next.forceActiveFocus(Qt.TabFocusReason)
                event.accepted = true
            }

            onTextChanged: {
                if (length > composer.maximumLength) {
                    // Keep what was there and as much of the new input as fits: drop the excess before the cursor.
                    let end = cursorPosition
                    let start = Math.max(0, end - (length - composer.maximumLength))
                    const code = text.charCodeAt(start)
                    if (start > 0 && code >= 0xDC00 && code <= 0xDFFF) start -= 1  // not half a surrogate pair
                    remove(start, end)
                    return
                }
                if (text !== composer.homeState.conversation.composerText) composer.homeState.conversation.composerText = text
            }

            Connections {
                target: composer.homeState.conversation
                function onComposerTextChanged() {
                    if (field.text !== composer.homeState.conversation.composerText) {
                        field.text = composer.homeState.conversation.composerText
                        field.cursorPosition = field.length
                    }
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 14
        Layout.rightMargin: 14
        Layout.bottomMargin: 10
        spacing: 8

        Label {
            objectName: "composerHint"
            Layout.fillWidth: true
            text: composer.online ? "Enter 发送 · Shift + Enter 换行" : "双方上线后自动送达，文件需对方接收"
            font.pixelSize: 12
            color: Theme.greyText
            elide: Text.ElideRight
        }
        Button {
            objectName: "sendButton"
            text: "发送"
            highlighted: true
            enabled: composer.homeState.conversation.canSend
            focusPolicy: Qt.NoFocus
            Material.accent: Theme.seed
            Accessible.name: text
            onClicked: composer.homeState.conversation.sendComposer()
        }
    }
}
