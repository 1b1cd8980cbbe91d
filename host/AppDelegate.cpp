#include "host/AppDelegate.h"

#include "host/LaunchAlert.h"
#include "host/MainWindow.h"
#include "host/install/BundleSignature.h"
#include "host/install/DesktopEntry.h"
#include "host/install/DesktopFileLock.h"
#include "host/install/InstallationError.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace qn::host {

namespace {

const QString kInstallerSwitch = QStringLiteral("--quil-installer-pid");
const QByteArray kReveal = "reveal\n";
constexpr int kStopSeconds = 10;
constexpr int kLaunchSettleMs = 3000;

} // namespace

AppDelegate::AppDelegate(QStringList arguments, QObject *parent)
    : QObject(parent), installation(DesktopInstallation::forThisUser()), m_arguments(std::move(arguments)) {
    // The bundle is the folder above bin/.
    source = QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).canonicalFilePath();
    // Tests install into a folder of their own instead of /opt.
    if (const QString system = qEnvironmentVariable("QUILLNEST_SYSTEM_FOLDER"); !system.isEmpty())
        installation.system = system;
}

AppDelegate::~AppDelegate() = default;

std::optional<qint32> AppDelegate::installerPID(const QStringList &arguments) {
    const qsizetype at = arguments.indexOf(kInstallerSwitch);
    if (at < 0 || at + 1 >= arguments.size()) return std::nullopt;
    const QString value = arguments.at(at + 1);
    // An optional sign, then decimal digits only.
    const qsizetype digits = value.startsWith(u'+') || value.startsWith(u'-') ? 1 : 0;
    if (value.size() == digits) return std::nullopt;
    for (qsizetype i = digits; i < value.size(); ++i)
        if (value.at(i) < u'0' || value.at(i) > u'9') return std::nullopt;
    bool ok = false;
    const qint32 pid = value.toInt(&ok, 10);
    return ok ? std::optional(pid) : std::nullopt;
}

QString AppDelegate::activationPath() const { return installation.support + QStringLiteral("/activate-existing"); }

bool AppDelegate::applicationWillFinishLaunching() {
    // 1, 2. The bundle in its place first; a copy that installed another one ends here.
    try {
        if (!selfInstall()) return decide(false);
    } catch (const std::exception &error) {
        return fail(QString::fromUtf8(error.what()));
    }

    // 3. The single-instance lock.
    try {
        m_instanceLock =
            std::make_unique<DesktopFileLock>(installation.support, QStringLiteral("single-instance.lock"));
    } catch (const std::exception &error) {
        return fail(QString::fromUtf8(error.what()));
    }

    // 4. Whoever holds it runs; so does an older copy that runs without it.
    switch (m_instanceLock->tryLock()) {
    case DesktopFileLock::Lock::Held: activateExisting(); return decide(false);
    case DesktopFileLock::Lock::Failed:
        return fail(QStringLiteral("无法锁定单实例锁文件：%1/single-instance.lock").arg(installation.support));
    case DesktopFileLock::Lock::Granted: break;
    }
    if (othersStayRunning()) {
        activateExisting();
        return decide(false);
    }
    listenForActivation();
    // The launcher entry follows the bundle wherever it runs from.
    if (QFile::exists(source + QStringLiteral("/bundle.json")))
        installDesktopEntry(source, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    return decide(true);
}

bool AppDelegate::selfInstall() {
    // A developer's build tree is not a bundle: nothing to install, the single-instance rule still holds.
    if (!QFile::exists(source + QStringLiteral("/bundle.json"))) return true;
    DesktopInstallation::Operations operations;
    operations.validate = [](const QString &bundle) { verifyBundle(bundle, trustedPublicKey()); };
    operations.stop = [this](bool all, const QString &keep) { stop(all, keep); };
    operations.launch = [](const QString &bundle) {
        const QString executable = bundle + QStringLiteral("/bin/quillnest");
        if (!QProcess::startDetached(executable,
                                     {kInstallerSwitch, QString::number(QCoreApplication::applicationPid())}))
            throw InstallationError(QStringLiteral("无法启动安装好的栗舟：%1").arg(executable));
    };
    operations.trash = [](const QString &item) {
        if (!QFile::moveToTrash(item))
            throw InstallationError(QStringLiteral("无法把多余的副本移到回收站：%1").arg(item));
    };
    return installation.prepare(source, operations);
}

QList<RunningInstance> AppDelegate::others() const {
    QList<pid_t> excluded{static_cast<pid_t>(QCoreApplication::applicationPid())};
    if (const auto installer = installerPID(m_arguments)) excluded.append(*installer);
    return runningInstances(QStringLiteral("/proc"), ::getuid(), installation.bundleID, excluded);
}

void AppDelegate::stop(bool all, const QString &keep) {
    // 1. Which ones: all, or those running from somewhere else than `keep`.
    QList<RunningInstance> selected;
    for (const RunningInstance &instance : others())
        if (all || !DesktopInstallation::same(instance.bundle, keep)) selected.append(instance);

    // 2. Ask them to quit.
    for (const RunningInstance &instance : selected) ::kill(instance.pid, SIGTERM);

    // 3. Wait up to 10 s, serving events meanwhile.
    const QDeadlineTimer deadline{std::chrono::seconds(kStopSeconds)};
    const auto running = [&] {
        for (const RunningInstance &instance : selected)
            if (processRunning(QStringLiteral("/proc"), instance.pid)) return true;
        return false;
    };
    while (running() && !deadline.hasExpired()) {
        QEventLoop slice;
        QTimer::singleShot(100, &slice, &QEventLoop::quit);
        slice.exec();
    }

    // 4.
    if (running()) throw InstallationError(QStringLiteral("旧版本未能退出，请稍后重试。"));
}

bool AppDelegate::othersStayRunning() {
    // A launch at the same moment as this one shows up here until it has found the lock taken and left, which
    // takes it a moment; only what is still there after that is an instance running without the lock.
    const QDeadlineTimer deadline{std::chrono::milliseconds(kLaunchSettleMs)};
    QList<RunningInstance> running = others();
    while (!running.isEmpty() && !deadline.hasExpired()) {
        QEventLoop slice;
        QTimer::singleShot(100, &slice, &QEventLoop::quit);
        slice.exec();
        running = others();
    }
    return !running.isEmpty();
}

void AppDelegate::activateExisting() {
    // The running instance listens beside its lock; one that does not answer is left alone.
    QLocalSocket socket;
    socket.connectToServer(activationPath());
    if (!socket.waitForConnected(1000)) return;
    socket.write(kReveal);
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
}

void AppDelegate::listenForActivation() {
    // Only the lock holder gets here, so a socket file left by a crashed instance can go.
    QLocalServer::removeServer(activationPath());
    m_activation.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_activation.listen(activationPath())) {
        qWarning("activation: %s", qPrintable(m_activation.errorString()));
        return;
    }
    connect(&m_activation, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_activation.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > 64) socket->abort();
                    return;
                }
                if (socket->readLine(64) == kReveal) revealExisting();
                socket->disconnectFromServer();
            });
        }
    });
}

void AppDelegate::revealExisting() {
    for (QWindow *window : QGuiApplication::topLevelWindows())
        if (auto *main = qobject_cast<MainWindow *>(window)) main->reopen();
}

bool AppDelegate::decide(bool accepted, int exitCode) {
    m_exitCode = exitCode;
    m_launchGate.decide(accepted);
    return accepted;
}

bool AppDelegate::fail(const QString &message) {
    showLaunchAlert(message);
    return decide(false, 1);
}

} // namespace qn::host
