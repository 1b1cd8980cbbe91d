#pragma once

#include "embedder/MethodChannel.h"
#include "ui/QuillnestHomeState.h"
#include "embedder/WindowManager.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>

namespace qn {

class Startup;

// The root state of the screens: it runs the start-up sequence and tells the root screen (Bootstrap.qml) what
// to show: the loading view, the error view with its retry button, or the home workspace once the engine runs.
class BootstrapState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the entry point")

    Q_PROPERTY(QString error READ error NOTIFY changed)               // "" while loading or running
    Q_PROPERTY(qn::QuillnestHomeState *home READ home NOTIFY changed) // null until the engine runs

public:
    BootstrapState(channel::MethodChannel &channel, platform::WindowManager &windowManager, QObject *parent = nullptr);
    // Disposal: the home state goes first; the discovery and the engine are shut down without waiting.
    ~BootstrapState() override;

    // The desktop's file choosers, handed to the home workspace when it is made.
    platform::FileChooser *fileChooser = nullptr;

    Startup &startup() { return *m_startup; }
    QuillnestHomeState *home() const { return m_home; }
    QString error() const;

    // Runs the start-up sequence (also the retry button). A call while one runs does nothing.
    Q_INVOKABLE void start();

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
    QuillnestHomeState *m_home = nullptr;
    Qt::ApplicationState m_applicationState = Qt::ApplicationActive;
};

} // namespace qn
