#pragma once

#include "host/DesktopLaunchGate.h"
#include "host/install/DesktopInstallation.h"
#include "host/install/RunningInstances.h"

#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace qn::host {

class DesktopFileLock;

// Decides at every launch whether this process is the one that runs: first the bundle is put where it belongs
// (which may hand over to a freshly installed copy), then one instance runs per user. A launch that loses asks the
// running instance to show itself. The decision answers the library's "claimInstance" through the launch gate.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // `arguments` are the process's, its executable first.
    explicit AppDelegate(QStringList arguments = {}, QObject *parent = nullptr);
    ~AppDelegate() override;

    DesktopLaunchGate &launchGate() { return m_launchGate; }

    // The launch decision, also given to the gate. On false this process should end (with `exitCode`).
    bool applicationWillFinishLaunching();
    int exitCode() const { return m_exitCode; }

    // The process that installed this copy: the value after "--quil-installer-pid", a decimal 32-bit number with an
    // optional sign; none when the switch is absent, last, or followed by anything else.
    static std::optional<qint32> installerPID(const QStringList &arguments);

    // Other running copies of the app of this user, without this process and the one that installed it.
    QList<RunningInstance> others() const;
    // Ends other running copies (all, or those not running from `keep`), politely, waiting up to 10 s while the
    // event loop keeps running; throws when some are still there.
    void stop(bool all, const QString &keep);
    // Asks the running instance to show itself; true when it answered within 2 s. With `waitForListener` a socket
    // nobody listens on yet is tried again until then (the lock holder is about to listen).
    bool activateExisting(bool waitForListener);
    // Shows this instance's main windows: unfolded, not minimised, in front, told "reopen".
    void revealExisting();

    // Where things are for this user, and the bundle this process runs from (bin/..).
    DesktopInstallation installation;
    QString source;

    // Where the running instance listens for launches that give way.
    QString activationPath() const;

    // A line the copy that installed this one asked it to show once ("--quil-notice"); usually empty.
    QString launchNotice() const;

private:
    bool decide(bool accepted, int exitCode = 0);
    bool fail(const QString &message);
    bool selfInstall(); // false: this process ends (installed copy started, or failed)
    // Asks the instance listening on the activation socket; its one-line answer, or none within 2 s.
    std::optional<QByteArray> ask(const QByteArray &question, bool waitForListener) const;
    // The work folder of the update that started this process goes once this process runs.
    static void removeUpdateFolder(const QString &folder);
    // Tries the held single-instance lock again for a few seconds; true once it is this process's.
    bool waitForInstanceLock();
    // The path this process was started as, when the program there is no longer the one running (an update
    // moved the bundle away meanwhile); empty otherwise.
    QString replacedProgram() const;
    // Replaces this process with `program`, the same arguments given; returns only when that failed.
    void restartAs(const QString &program);
    void listenForActivation();

    QStringList m_arguments;
    DesktopLaunchGate m_launchGate;
    std::unique_ptr<DesktopFileLock> m_instanceLock;
    QLocalServer m_activation;
    int m_exitCode = 0;
};

} // namespace qn::host
