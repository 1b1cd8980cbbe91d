pragma Singleton
import QtQuick

// Colours, sizes and type of every screen, in one place.
QtObject {
    // Surfaces and lines.
    readonly property color seed: "#536D5B"
    readonly property color window: "#FAFAF8"
    readonly property color surface: "#FFFFFF"
    readonly property color divider: "#E3E6DF"
    readonly property color fieldBorder: "#D3D8CF"
    readonly property color bubbleBorder: "#E0E4DC"
    readonly property color ownBubble: "#E4EFDF"
    readonly property color selectedRow: "#E3ECE0"
    readonly property color avatar: "#E1E8DD"
    readonly property color selection: "#C5D3C1"
    readonly property color dropBorder: "#43A047"

    // Text.
    readonly property color darkText: "#1F2A22"
    readonly property color greyText: "#7A8379"
    readonly property color mutedText: "#8C948A"
    readonly property color toolGlyph: "#6F786E"
    readonly property color stateText: "#2E7D32"
    readonly property color errorText: "#C62828"
    readonly property color textOnSeed: "#F7FAF6"

    // Presence.
    readonly property color online: "#43A047"
    readonly property color offline: "#CDD2CA"
    readonly property color unread: "#E53935"      // the unread badge and the handle's dot
    readonly property color textOnUnread: "#FFFFFF"

    // Snack bars.
    readonly property color snack: "#323832"
    readonly property color snackText: "#F4F6F2"

    // The update buttons.
    readonly property color updateFill: "#1E88E5"
    readonly property color textOnUpdate: surface

    // Progress bars.
    readonly property color track: "#DDE5D9"

    // The dock handle.
    readonly property color handleDocked: "#C5D3C1"
    readonly property color handleDockedHover: "#B9CBB8"
    readonly property color handleFree: "#376D5B"
    readonly property color handleFreeHover: "#43806A"
    readonly property color handleDockedBorder: "#AEBFA7"
    readonly property color handleFreeBorder: "#8AA99A"
    readonly property color handleDockedText: "#2E4A36"

    // Sizes.
    readonly property int titleBarHeight: 58
    readonly property int friendsWidth: 212
    readonly property int headerHeight: 62
    readonly property int bubbleWidth: 300
    readonly property int handleLimit: 200     // a window smaller than this both ways is the handle, never the workspace
    readonly property int messageMargin: 16    // between a message row and the side of the pane
    readonly property int cardWidth: 225
    readonly property int avatarSize: 32
    readonly property int settingsWidth: 400
    readonly property int legalWidth: 600
    readonly property int dialogMargin: 16
    readonly property int scrollGutter: 12 // room for a scroll bar beside scrolling content // the least room kept around a dialog inside the window

    readonly property string iconFont: "Material Icons"
}
