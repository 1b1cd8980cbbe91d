#pragma once

#include "embedder/AppEntry.h"
#include "embedder/LinuxServices.h"
#include "embedder/MethodChannel.h"
#include "host/WindowHost.h"
#include "host/docking/DockRegistry.h"
#include "host/docking/DockWindow.h"
#include "host/docking/Docking.h"

#include <QColor>
#include <QElapsedTimer>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QSettings>
#include <QTimer>

#include <memory>
#include <optional>

class QQmlEngine;

namespace qn::host {

class AppDelegate;
class CollapseOverlay;
class LinuxFileChooser;
class LinuxWindowManager;

// The one window of the host: it hosts the QML engine the application library draws into, owns the window
// channel, and folds into a handle at a screen edge.
class MainWindow : public QQuickWindow, public DockWindow, public WindowHost {
    Q_OBJECT

public:
    explicit MainWindow(AppDelegate *delegate);
    ~MainWindow() override;

    // Sets up the engine, the platform services, the channel and the dock timer. Call once.
    void awake();
    // What the application library's entry point gets.
    embedder::UiHost *uiHost() { return &m_uiHost; }

    channel::MethodChannel *channel() const { return m_channel.get(); }
    Docking &docking() { return m_docking; }
    const QString &session() const { return m_session; }
    QQmlEngine *engine() const { return m_engine.get(); }

    // Shows this instance again when another launch or the desktop asks: unfold, restore, raise, tell the library.
    void reopen();

    // Window-management service support.
    void setPreventClose(bool prevent) { m_preventClose = prevent; }
    void destroyForGood();
    // Starts moving the window with the pointer; false when no button is down any more.
    bool startMove();

    // DockWindow
    Rect frame() const override;
    void setFrame(const Rect &frame) override;
    std::vector<ScreenInfo> screens() const override;
    std::optional<ScreenInfo> windowScreen() const override;
    std::optional<ScreenInfo> mainScreen() const override;
    bool mouseButtonDown() const override;
    void saveAppearance() override;
    void becomeHandle() override;
    void restoreAppearance() override;
    void applyLook(double cornerRadius, bool clip) override;
    void makeKeyAndOrderFront() override;
    bool isVisible() const override;
    QVariant setting(const QString &key) const override;
    void setSetting(const QString &key, const QVariant &value) override;
    void sendDockState(const Edge &edge, bool near) override;
    std::optional<OverlayId> snapshotWindow(const Rect &target) override;
    void removeOverlay(OverlayId overlay) override;
    void schedule(double seconds, std::function<void()> block) override;

    // WindowHost
    DesktopLaunchGate *launchGate() override;
    void placeInitially() override;
    void sendLaunchNotice() override;
    void fold(bool folded) override;
    void hover(bool hovered) override;
    void drag() override;
    QString bundlePath() const override;
    QString homePath() const override;
    bool loginEnabled() const override;
    void setLoginEnabled(bool enabled) override;
    void install(const QString &imagePath) override;

signals:
    void closeRequested();

protected:
    bool event(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    // The docking ticks run only while the window (or its handle) is on screen: nothing wakes a hidden app.
    void updateDockTimer();
    double primaryBottom() const;
    ScreenInfo screenInfo(const QScreen *screen) const;

    QPointer<AppDelegate> m_delegate;
    std::unique_ptr<channel::MethodChannel> m_channel;    // the host's end
    std::unique_ptr<channel::MethodChannel> m_appChannel; // the library's end
    Docking m_docking;
    QTimer m_dockTimer;
    const QString m_session;
    Qt::WindowFlags m_savedStyle;
    QColor m_savedBackground;
    bool m_savedOpaque = true;
    QMargins m_savedMargins; // the window manager's frame around the full window

    std::unique_ptr<CollapseOverlay> m_foldOverlay; // while the fold animation plays
    OverlayId m_foldOverlayId = 0;                  // the latest overlay's

    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<LinuxWindowManager> m_windowManager;
    std::unique_ptr<platform::LinuxDeviceInfo> m_deviceInfo;
    std::unique_ptr<platform::LinuxPackageInfo> m_packageInfo;
    std::unique_ptr<platform::LinuxStandardFolders> m_folders;
    std::unique_ptr<LinuxFileChooser> m_fileChooser; // after the engine: its dialogs go first
    embedder::UiHost m_uiHost;
    mutable QSettings m_settings;

    bool m_preventClose = false;
    bool m_placed = false;        // the first placement is done: it happens before the window is first shown
    bool m_noticeSent = false;
    bool m_destroying = false;
    // Where the handle is published for the suite's other applications, and where theirs are read.
    DockRegistry m_registry{DockRegistry::defaultFolder()};
    void wireRegistry();
    bool m_manualMove = false; // following the pointer ourselves where the window manager cannot move us
    QPoint m_moveOffset;
    // The geometry last asked for, for a moment after asking: the window manager may still report the frame it had
    // before (right after folding, the full window), which must not look like the user moving us.
    mutable std::optional<QRect> m_requestedFrame;
    QElapsedTimer m_requestedSince;
};

} // namespace qn::host
