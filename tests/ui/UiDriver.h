#pragma once

// Runs the real host and application library in this process, on the display the test was given, and finds,
// clicks and photographs the screens' items by their object names.

#include "host/AppDelegate.h"
#include "host/MainWindow.h"

#include <QQuickItem>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

namespace qn::test {

class UiDriver {
public:
    // A private home: data folder, settings, autostart and XDG folders all under one temporary folder.
    UiDriver();
    ~UiDriver();

    // Starts the host and the library; the launch gate decides `accepted` at once.
    void launch(bool accepted = true);

    QString home() const { return m_home.path(); }
    QString dataFolder() const { return m_home.path() + QStringLiteral("/data"); }

    host::MainWindow &window() { return *m_window; }
    host::AppDelegate &delegate() { return m_delegate; }

    // The first visible item with this object name, or null.
    QQuickItem *item(const QString &name) const;
    // Every item with this name, visible or not, in tree order.
    QList<QQuickItem *> items(const QString &name) const;
    // The first object with this name anywhere in the window's item tree (items and their QObject children).
    QObject *object(const QString &name) const;
    // A popup with this name is open once its opening has finished, closed once it has gone, dimmer and all.
    bool opened(const char *popup) const;
    bool closed(const char *popup) const;
    // Waits until a visible item with this name exists; fails the test (and returns null) after the limit.
    QQuickItem *waitFor(const QString &name, std::chrono::milliseconds limit = std::chrono::seconds(15));

    void click(QQuickItem *item, Qt::MouseButton button = Qt::LeftButton);
    // Real X input through the XTest extension (xdotool): what a user's mouse and keyboard send. The window
    // under the pointer gets the click; keys go to the focused window.
    void xclick(QQuickItem *item);
    void xkeys(const QString &keys);                        // xdotool key names, e.g. "shift+Return" or "ctrl+a ctrl+v"
    void xwheel(QQuickItem *over, bool up, int clicks = 1); // xdotool key names, e.g. "shift+Return"
    void xtype(const QString &text);
    // Presses the left button at one point of the desktop, moves in steps to another and releases there.
    void xdrag(QPoint from, QPoint to);
    // Asks the X server to resize the main window, as a window manager's resize would.
    void xresize(QSize size);
    static bool hasXInput();
    void type(const QString &text);
    // Clicks a text field, selects all it holds and types the text over it.
    void replaceText(QQuickItem *field, const QString &text);
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(100));
    // Scrolls the view with the real wheel until the item is wholly in it, as a user would; fails the test (and
    // returns null) when it never comes into view.
    QQuickItem *reveal(const QString &view, const QString &name);

    // The window as drawn after `settleFirst`, saved as <QUILLNEST_SCREENSHOTS>/<name>.png; returns the image.
    QImage screenshot(const QString &name, std::chrono::milliseconds settleFirst = std::chrono::milliseconds(200));
    // The same for another window of the application (a menu).
    QImage screenshot(QQuickWindow *window, const QString &name);

private:
    QTemporaryDir m_home;
    host::AppDelegate m_delegate;
    std::unique_ptr<host::MainWindow> m_window;
};

// The first visible item with this object name below `root` (depth first), or null.
QQuickItem *childNamed(QQuickItem *root, const QString &name);

// The first item with this object name in a window's item tree, or null.
QQuickItem *itemIn(QQuickWindow *window, const QString &name);

// The window's frame in desktop pixels (y down), decorations included.
QRect frameOf(const QWindow &window);

// An item's "text" property; empty for null.
QString textOf(const QObject *item);
// The visible friend row of that peer, or null.
QQuickItem *rowOfPeer(const UiDriver &ui, const QString &peerId);
// The visible message row of that message, or null.
QQuickItem *messageRow(const UiDriver &ui, const QString &messageId);

} // namespace qn::test
