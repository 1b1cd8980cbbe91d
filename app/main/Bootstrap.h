#pragma once

#include "embedder/MethodChannel.h"
#include "ui/settings/CloseFlow.h"
#include "ui/home/QuillnestHomeState.h"
#include "embedder/WindowManager.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace qn {

class Startup;
class DesktopNotifications;
class SuiteService;

// The root state of the screens: it runs the start-up sequence and tells the root screen (Bootstrap.qml) what
// to show: the loading view, the error view with its retry button, or the home workspace once the engine runs.
class BootstrapState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the entry point")

    Q_PROPERTY(QString error READ error NOTIFY changed)               // "" while loading or running
    Q_PROPERTY(qn::QuillnestHomeState *home READ home NOTIFY changed) // null until the engine runs
    Q_PROPERTY(qn::CloseChoice *closeChoice READ closeChoice CONSTANT)
    Q_PROPERTY(bool closeAlert READ closeAlert NOTIFY changed) // "无法关闭栗舟" is shown

public:
    BootstrapState(channel::MethodChannel &channel, platform::WindowManager &windowManager, QObject *parent = nullptr);
    // Disposal: the home state goes first; the discovery and the engine are shut down without waiting.
    ~BootstrapState() override;

    // The desktop's file choosers, handed to the home workspace when it is made.
    platform::FileChooser *fileChooser = nullptr;
    // The desktop's notifications, handed to the home workspace likewise (none: unread marks only).
    DesktopNotifications *notifications = nullptr;
    // The installed package's version, for the product panel.
    QString version;
    // The root screen is in the window (close requests before that are ignored).
    bool screenShown = false;
    // True while an update downloads or installs; close requests wait for it.
    std::function<bool()> updateInProgress;

    Startup &startup() { return *m_startup; }
    // The update service of this run, started by the entry point and ended with this state.
    SuiteService &suite() { return *m_suite; }
    QuillnestHomeState *home() const { return m_home; }
    QString error() const;

    // Runs the start-up sequence (also the retry button). A call while one runs does nothing.
    Q_INVOKABLE void start();
    // The window's close button, the window manager's close: handed to the home once it exists, answered here
    // before that.
    QCoro::Task<> windowClose();
    CloseChoice *closeChoice() { return &m_closeChoice; }
    bool closeAlert() const { return m_closeAlert; }
    bool isClosing() const { return m_closing; }
    Q_INVOKABLE void dismissCloseAlert();

Q_SIGNALS:
    void changed();
    // The home workspace's state exists now (the entry point tells it about the first frame).
    void homeCreated(qn::QuillnestHomeState *home);

private:
    void startupChanged();
    void closeRequested();
    void applicationStateChanged(Qt::ApplicationState state);

    channel::MethodChannel &m_channel;
    platform::WindowManager &m_windowManager;
    std::unique_ptr<Startup> m_startup;
    SuiteService *m_suite; // a child
    QuillnestHomeState *m_home = nullptr;
    Qt::ApplicationState m_applicationState = Qt::ApplicationActive;
    CloseChoice m_closeChoice;
    bool m_closing = false;
    bool m_closeAlert = false;
};

} // namespace qn
