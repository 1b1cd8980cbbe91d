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
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

namespace qn::host {

namespace {

const QString kInstallerSwitch = QStringLiteral("--quil-installer-pid");
const QString kNoticeSwitch = QStringLiteral("--quil-notice");
const QString kUpdateFolderSwitch = QStringLiteral("--quil-update-folder");
// The activation socket's questions, a line each; the answers are a line too.
const QByteArray kReveal = "reveal\n"; // answered "ok"
const QByteArray kWho = "who\n";       // answered with the process id
constexpr int kStopSeconds = 10;
constexpr int kReachMs = 2000; // how long a running instance may take to answer
constexpr int kSwapWaitMs = 3000; // how long an update's swap may hold the instance lock
const QString kUnreachable = QStringLiteral("另一个栗舟正在运行，但没有响应。请先退出它，再打开栗舟。");

// The value after `name` in the arguments; empty when absent or last.
QString switchValue(const QStringList &arguments, const QString &name) {
    const qsizetype at = arguments.indexOf(name);
    return at < 0 || at + 1 >= arguments.size() ? QString() : arguments.at(at + 1);
}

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

    // An update's work folder is removed by the copy it started, whether that one goes on or gives way below.
    removeUpdateFolder(switchValue(m_arguments, kUpdateFolderSwitch));

    // 3. The single-instance lock.
    try {
        m_instanceLock =
            std::make_unique<DesktopFileLock>(installation.support, QStringLiteral("single-instance.lock"));
    } catch (const std::exception &error) {
        return fail(QString::fromUtf8(error.what()));
    }

    // 4. Whoever holds it runs, if it answers; so does an instance of an earlier build that listens without it.
    switch (m_instanceLock->tryLock()) {
    case DesktopFileLock::Lock::Held:
        if (activateExisting(/*waitForListener=*/true)) return decide(false);
        // Nobody answers. An update swapping the bundle holds the lock for a moment: wait that long for it.
        if (!waitForInstanceLock()) return fail(kUnreachable);
        break;
    case DesktopFileLock::Lock::Failed:
        return fail(QStringLiteral("无法锁定单实例锁文件：%1/single-instance.lock").arg(installation.support));
    case DesktopFileLock::Lock::Granted: break;
    }
    // Started just before an update moved the bundle away: the program at the same path is the new version.
    if (const QString program = replacedProgram(); !program.isEmpty()) {
        m_instanceLock.reset();
        restartAs(program);
        return fail(QStringLiteral("无法启动更新后的栗舟：%1").arg(program));
    }
    if (activateExisting(/*waitForListener=*/false)) return decide(false);
    listenForActivation();
    // The launcher entry follows the bundle wherever it runs from.
    if (QFile::exists(source + QStringLiteral("/bundle.json")))
        installDesktopEntry(source, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    return decide(true);
}

bool AppDelegate::waitForInstanceLock() {
    const QDeadlineTimer deadline(kSwapWaitMs);
    while (!deadline.hasExpired()) {
        QThread::msleep(100);
        if (m_instanceLock->tryLock() == DesktopFileLock::Lock::Granted) return true;
    }
    return false;
}

QString AppDelegate::replacedProgram() const {
    if (m_arguments.isEmpty() || !m_arguments.first().contains(u'/')) return {};
    const QString startedAs = QFileInfo(m_arguments.first()).canonicalFilePath();
    char target[4096];
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (startedAs.isEmpty() || length <= 0) return {};
    const QString running = QFile::decodeName(QByteArray(target, int(length)));
    return running == startedAs ? QString() : startedAs;
}

void AppDelegate::restartAs(const QString &program) {
    std::vector<QByteArray> arguments;
    arguments.push_back(QFile::encodeName(program));
    for (qsizetype i = 1; i < m_arguments.size(); ++i) arguments.push_back(m_arguments.at(i).toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(argv.front(), argv.data()); // returns only when it failed
}

QString AppDelegate::launchNotice() const { return switchValue(m_arguments, kNoticeSwitch); }

bool AppDelegate::selfInstall() {
    // A developer's build tree is not a bundle: nothing to install, the single-instance rule still holds.
    if (!QFile::exists(source + QStringLiteral("/bundle.json"))) return true;
    DesktopInstallation::Operations operations;
    operations.validate = [](const QString &bundle) { verifyBundle(bundle, trustedPublicKey()); };
    operations.stop = [this](bool all, const QString &keep) { stop(all, keep); };
    operations.launch = [](const QString &bundle, const QString &notice) {
        const QString executable = bundle + QStringLiteral("/bin/quillnest");
        QStringList arguments{kInstallerSwitch, QString::number(QCoreApplication::applicationPid())};
        if (!notice.isEmpty()) arguments << kNoticeSwitch << notice;
        if (!QProcess::startDetached(executable, arguments))
            throw InstallationError(QStringLiteral("无法启动安装好的栗舟：%1").arg(executable));
    };
    operations.trash = [](const QString &item) {
        if (!QFile::moveToTrash(item))
            throw InstallationError(QStringLiteral("无法把多余的副本移到回收站：%1").arg(item));
    };
    return installation.prepare(source, operations);
}

QList<RunningInstance> AppDelegate::others() const {
    // Only the desktop program that our activation socket reaches runs here: one of another home, and the
    // command-line front end, never count.
    const std::optional<QByteArray> answer = ask(kWho, /*waitForListener=*/false);
    if (!answer) return {};
    bool number = false;
    const pid_t pid = answer->toInt(&number);
    if (!number || pid <= 0) return {};
    QList<pid_t> excluded{static_cast<pid_t>(QCoreApplication::applicationPid())};
    if (const auto installer = installerPID(m_arguments)) excluded.append(*installer);
    for (const RunningInstance &instance :
         runningInstances(QStringLiteral("/proc"), ::getuid(), installation.bundleID, excluded))
        if (instance.pid == pid) return {instance};
    return {};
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

std::optional<QByteArray> AppDelegate::ask(const QByteArray &question, bool waitForListener) const {
    const QDeadlineTimer deadline{std::chrono::milliseconds(kReachMs)};
    const auto left = [&] { return int(qMax<qint64>(0, deadline.remainingTime())); };
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(activationPath());
        if (socket.waitForConnected(left())) break;
        // The lock holder listens right after it took the lock; a launch racing it may find nobody yet.
        if (!waitForListener || deadline.hasExpired()) return std::nullopt;
        socket.abort();
        QThread::msleep(50);
    }
    socket.write(question);
    while (!socket.canReadLine()) {
        if (socket.bytesAvailable() > 64 || deadline.hasExpired()) return std::nullopt;
        if (!socket.waitForReadyRead(left())) {
            // An instance of an earlier build reads the question, acts, and hangs up without a word.
            if (socket.state() == QLocalSocket::UnconnectedState && socket.error() == QLocalSocket::PeerClosedError &&
                question == kReveal)
                return QByteArray("ok");
            return std::nullopt;
        }
    }
    return socket.readLine(64).trimmed();
}

bool AppDelegate::activateExisting(bool waitForListener) {
    return ask(kReveal, waitForListener) == QByteArray("ok");
}

void AppDelegate::removeUpdateFolder(const QString &folder) {
    // Only a work folder of an update, right in the temporary folder, of this user.
    if (folder.isEmpty()) return;
    const QFileInfo info(folder);
    if (!info.fileName().startsWith(QStringLiteral("quillnest-update-")) ||
        QFileInfo(info.absolutePath()).canonicalFilePath() != QFileInfo(QDir::tempPath()).canonicalFilePath())
        return;
    struct stat status {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::getuid())
        return;
    QDir(folder).removeRecursively();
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
                const QByteArray question = socket->readLine(64);
                if (question == kReveal) {
                    revealExisting();
                    socket->write("ok\n");
                } else if (question == kWho) {
                    socket->write(QByteArray::number(QCoreApplication::applicationPid()) + '\n');
                }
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
