#include "NativeFiles.h"

#include "core/UserError.h"
#include "embedder/FileChooser.h"
#include "embedder/SystemErrors.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <memory>

#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcorosignal.h>

namespace qn {

using namespace std::chrono_literals;

namespace {

const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString fileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");

// Waits until the process is no longer running: it ended, or it failed to start. QProcess sets its exit code and
// reads the last of its output before it reports NotRunning. False when the deadline passed first.
QCoro::Task<bool> ended(QProcess &process, QDeadlineTimer deadline) {
    while (process.state() != QProcess::NotRunning) {
        const auto left = std::chrono::milliseconds(deadline.remainingTime());
        if (left <= 0ms) co_return false;
        co_await qCoro(&process, &QProcess::stateChanged, left);
    }
    co_return true;
}

// Runs xdg-open on the path and waits for it to hand the path over. Throws UserError with its error output.
// Where no desktop is detected xdg-open may run the viewer itself and wait for it to close: still running after
// the limit means the file is open, so it is left to run and counts as done.
QCoro::Task<> xdgOpen(const QString &path) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty()) throw UserError(QStringLiteral("无法打开：找不到 xdg-open（请安装 xdg-utils）"));

    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments({path});
    process->setStandardInputFile(QProcess::nullDevice()); // no terminal
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(QIODevice::ReadOnly);

    if (!co_await ended(*process, QDeadlineTimer(NativeFiles::openLimit))) {
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        co_return;
    }
    const std::unique_ptr<QProcess> done(process);
    if (process->error() == QProcess::FailedToStart)
        throw UserError(QStringLiteral("无法打开：") + platform::systemErrorText(process->errorString()));
    if (process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0) co_return;

    const QString errors = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
    if (!errors.isEmpty()) throw UserError(errors);
    if (process->exitStatus() == QProcess::CrashExit) throw UserError(QStringLiteral("无法打开：xdg-open 异常结束"));
    throw UserError(QStringLiteral("无法打开：xdg-open 退出状态 %1").arg(process->exitCode()));
}

// Asks the file manager to show the item selected; false when none answered with success.
QCoro::Task<bool> showItem(const QString &path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return false;
    QDBusMessage call = QDBusMessage::createMethodCall(fileManagerService, fileManagerPath, fileManagerService,
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    const QDBusPendingCall pending =
        bus.asyncCall(call, int(std::chrono::milliseconds(NativeFiles::revealLimit).count()));
    const QDBusMessage reply = co_await qCoro(pending).waitForFinished();
    co_return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

NativeFiles::NativeFiles(platform::FileChooser *chooser) : m_chooser(chooser) {}

QCoro::Task<> NativeFiles::open(QString path, bool reveal) {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) throw UserError("文件已移动或删除"); // exists() follows links

    if (!reveal) {
        co_await xdgOpen(path);
        co_return;
    }
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    if (co_await showItem(absolute)) co_return;
    // No file manager on the bus took it: open the folder that holds the item instead.
    co_await xdgOpen(QFileInfo(absolute).absolutePath());
}

QCoro::Task<> NativeFiles::openAddress(QUrl address) { co_await xdgOpen(address.toString(QUrl::FullyEncoded)); }

QCoro::Task<std::optional<QString>> NativeFiles::pickFolder() {
    if (!m_chooser) co_return std::nullopt;
    co_return co_await m_chooser->chooseFolder(QStringLiteral("发送文件夹"));
}

} // namespace qn
