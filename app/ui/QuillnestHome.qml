import QtQuick
import Quillnest
import QtQuick.Controls

// The home workspace: title bar, friends column and the selected friend's conversation; the dock handle while
// folded.
Item {
    id: home

    required property QuillnestHomeState homeState

    Item {
        id: workspace
        objectName: "homeWorkspace"
        anchors.fill: parent
        visible: !home.homeState.folded

        TitleBar {
            id: titleBar
            anchors { left: parent.left; right: parent.right; top: parent.top }
            homeState: home.homeState
        }

        FriendsColumn {
            id: friendsColumn
            anchors { left: parent.left; top: titleBar.bottom; bottom: parent.bottom }
            width: Theme.friendsWidth
            homeState: home.homeState
        }

        Rectangle {
            id: columnDivider
            anchors { left: friendsColumn.right; top: titleBar.bottom; bottom: parent.bottom }
            width: 1
            color: Theme.divider
        }

        // The rest of the width: the selected friend, or the pale app icon.
        Item {
            anchors { left: columnDivider.right; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }

            AppIcon {
                objectName: "placeholderIcon"
                anchors.centerIn: parent
                size: 96
                opacity: 0.14
                visible: home.homeState.selectedId === ""
            }

            ConversationPane {
                anchors.fill: parent
                visible: home.homeState.selectedId !== ""
                homeState: home.homeState
                onOpenDetails: detailsDialog.show()
                onOpenFolder: (messageId, name) => folderDialog.show(messageId, name)
            }
        }
    }

    DetailsDialog {
        id: detailsDialog
        homeState: home.homeState
        onShowRecords: recordsDialog.show()
    }
    RecordsDialog {
        id: recordsDialog
        homeState: home.homeState
    }
    FolderContentsDialog {
        id: folderDialog
        homeState: home.homeState
    }
    SettingsDialog {
        id: settingsDialog
        homeState: home.homeState
    }

    // A close request folds the window away: nothing stays open above the workspace.
    Connections {
        target: home.homeState
        function onCloseDialogsRequested() {
            settingsDialog.close()
            detailsDialog.close()
            recordsDialog.close()
            folderDialog.close()
        }
    }

    DockHandle {
        objectName: "dockHandle"
        anchors.fill: parent
        visible: home.homeState.folded
        edge: home.homeState.dockEdge
        near: home.homeState.dockNear
        reduceMotion: home.homeState.reduceMotion
        onOpen: home.homeState.dockOpen()
        onDrag: home.homeState.dockDrag()
        onHover: (hovered) => home.homeState.dockHover(hovered)
        onExit: home.homeState.dockExit()
    }

    // Above the dialogs too: their failures show here.
    SnackBar {
        parent: Overlay.overlay
        z: 1000
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 16 }
        maximumWidth: parent.width - 32
        text: home.homeState.snackText
        visible: text !== "" && !home.homeState.folded
    }
}
