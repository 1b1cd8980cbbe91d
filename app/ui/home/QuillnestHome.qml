import QtQuick
import Quillnest
import QtQuick.Controls

// The home workspace: title bar, friends column and the selected friend's conversation; the dock handle while
// folded.
Item {
    id: home

    required property QuillnestHomeState homeState

    // The handle or the workspace. While an unfold is in flight the host may already have grown the window: then
    // the workspace shows, so no frame draws the handle in the full window. (A fold keeps the workspace until it has
    // been answered: a click on a handle shown earlier would come while the fold is in flight, and be ignored.)
    readonly property bool showsHandle: homeState.fold.collapsing && homeState.fold.folded
                                        ? width < Theme.handleLimit && height < Theme.handleLimit
                                        : homeState.fold.folded

    Item {
        id: workspace
        objectName: "homeWorkspace"
        anchors.fill: parent
        visible: !home.showsHandle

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
                id: conversation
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

    // Every panel and dialog above the workspace, topmost (most likely) last. A fold closes them all first, and
    // auto-fold waits while any is open.
    readonly property var panels: [settingsDialog, detailsDialog, recordsDialog, folderDialog,
                                   friendsColumn.addressesPanel, friendsColumn.diagnosisPanel,
                                   friendsColumn.addDeviceDialog, friendsColumn.webSharePanel, settingsDialog.legal]
    readonly property var topPanel: {
        let top = null
        for (const panel of panels)
            if (panel.visible) top = panel
        return top
    }
    readonly property bool panelOpen: topPanel !== null
    onPanelOpenChanged: homeState.fold.panelOpen = panelOpen
    Component.onCompleted: homeState.fold.panelOpen = panelOpen

    Connections {
        target: home.homeState
        function onCloseDialogsRequested() {
            for (let i = home.panels.length - 1; i >= 0; --i) home.panels[i].close()
        }
    }

    DockHandle {
        objectName: "dockHandle"
        anchors.fill: parent
        visible: home.showsHandle
        edge: home.homeState.fold.dockEdge
        near: home.homeState.fold.dockNear
        unread: home.homeState.unreadTotal > 0
        reduceMotion: home.homeState.reduceMotion
        onOpen: home.homeState.fold.dockOpen()
        onDrag: home.homeState.fold.dockDrag()
        onHover: (hovered) => home.homeState.fold.dockHover(hovered)
        onExit: home.homeState.fold.dockExit()
    }

    // Above the dialogs too: their failures show here. It never covers what the user works with: over an open
    // dialog it sits inside it, just above its buttons; otherwise above the composer.
    SnackBar {
        id: snack
        parent: Overlay.overlay
        z: 1000
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: bottomGap }
        maximumWidth: (home.topPanel ? home.topPanel.width : parent.width) - 32
        readonly property real bottomGap: {
            const panel = home.topPanel
            if (panel) {
                void (panel.y + panel.height + panel.opened) // again when the dialog moves, grows or has opened
                const footer = panel.footer && panel.footer.visible ? panel.footer : null
                const footerTop = footer ? footer.mapToItem(parent, 0, 0).y
                                         : panel.contentItem.mapToItem(parent, 0, panel.contentItem.height).y
                return parent.height - footerTop + 8
            }
            return conversation.visible ? conversation.composerHeight + 8 : 16
        }
        text: home.homeState.snackText
        visible: text !== "" && !home.showsHandle
    }
}
