#include "host/install/UpdateInstaller.h"

#include "host/install/BundleSignature.h"
#include "host/install/InstallationError.h"
#include "host/install/InstallationFiles.h"
#include "embedder/SystemErrors.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTimer>
#include <QUuid>
#include <QtDebug>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

namespace qn::host {

namespace {

constexpr auto kQuitDelay = std::chrono::milliseconds(400);

// Permission bits of `root` (as ".") and of every item below it, links skipped, by path relative to it. Setuid,
// setgid and sticky bits are left out: the signature does not cover modes, so an image cannot bring them in.
using Modes = std::map<QString, mode_t>;

Modes modesOf(const QString &root) {
    Modes modes;
    struct stat info {};
    if (::lstat(QFile::encodeName(root).constData(), &info) != 0 || S_ISLNK(info.st_mode)) return modes;
    modes[QStringLiteral(".")] = info.st_mode & 0777;
    const QDir base(root);
    QDirIterator items(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (items.hasNext()) {
        const QString path = items.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
        modes[base.relativeFilePath(path)] = info.st_mode & 0777;
    }
    return modes;
}

void setModes(const QString &root, const Modes &modes, mode_t add, mode_t remove) {
    for (const auto &[relative, mode] : modes)
        ::chmod(QFile::encodeName(root + u'/' + relative).constData(), (mode | add) & ~remove);
}

// The unpacked image stands for a read-only volume: nothing in it can be written (the mount point itself can).
void makeReadOnly(const QString &mountPoint) {
    Modes modes = modesOf(mountPoint);
    modes.erase(QStringLiteral("."));
    setModes(mountPoint, modes, 0, 0222);
}

// "Detaches" the image: its unpacked files go, the mount point stays. Failures are ignored.
void unmount(const QString &mountPoint) noexcept {
    setModes(mountPoint, modesOf(mountPoint), 0200, 0);
    for (const QString &name : QDir(mountPoint).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                         QDir::NoDotAndDotDot))
        files::removeQuietly(mountPoint + u'/' + name);
}

void writeAtomically(const QString &path, const QByteArray &bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw InstallationError(
            QStringLiteral("无法写入“%1”：%2").arg(path, qn::platform::systemErrorText(file.errorString())));
}

QString describe(const QString &domain, int code) { return QStringLiteral("%1（代码 %2）").arg(domain).arg(code); }

} // namespace

UpdateError::UpdateError(const QString &domain, int code, const QString &detail)
    : std::runtime_error(describe(domain, code).toStdString()), m_domain(domain), m_code(code), m_detail(detail) {}

void runTool(const QString &executable, const QStringList &arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(executable, arguments);
    if (!process.waitForStarted(-1))
        throw InstallationError(QStringLiteral("无法运行“%1”：%2")
                                    .arg(executable, qn::platform::systemErrorText(process.errorString())));
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit)
        throw UpdateError(kUpdatePreparationFailed, -1,
                          QStringLiteral("%1：%2").arg(executable, qn::platform::systemErrorText(process.errorString())));
    if (process.exitCode() != 0) throw UpdateError(kUpdatePreparationFailed, process.exitCode(), executable);
}

UpdateInstaller UpdateInstaller::forThisProcess(const QString &bundle, std::function<void()> quit) {
    return {QDir::tempPath(), bundle, DesktopInstallation::forThisUser(), trustedPublicKey(),
            QCoreApplication::applicationPid(), std::move(quit)};
}

QByteArray UpdateInstaller::swapScript() {
    // $1 the application's process, $2 the bundle, $3 the staged copy, $4 the single-instance lock file.
    // The swap holds the instance lock: a copy started again after the application quit holds it instead, and then
    // nothing is swapped (that copy runs the old version and keeps the update on offer). The started copy is told
    // the work folder, which it removes. A backup left over from an earlier swap stops the swap: the old copy is
    // started again and the staged copy goes, so nothing piles up. The new copy trades places with the old one in one
    // step (done by the old program, which wrote this script and so knows how; the old copy is then at the staged name
    // and goes); where that cannot be done, the old one moves aside to the backup and the new one into place.
    return QByteArrayLiteral("#!/bin/sh\n"
                             "set -eu\n"
                             "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done\n"
                             "bundle=$2 staged=$3 work=$(dirname \"$0\")\n"
                             "backup=\"$bundle.previous\"\n"
                             "start() {\n"
                             "  exec 9>&-\n"
                             "  \"$bundle/bin/quillnest\" --quil-update-folder \"$work\" >/dev/null 2>&1 &\n"
                             "}\n"
                             "exec 9>>\"$4\"\n"
                             "if ! flock -n 9; then\n"
                             "  rm -rf \"$staged\" \"$work\" || true\n"
                             "  exit 1\n"
                             "fi\n"
                             "if [ ! -e \"$backup\" ] &&\n"
                             "  [ \"$(\"$bundle/bin/quillnest\" --quil-exchange \"$staged\" \"$bundle\" 2>/dev/null)\" = exchanged ]; then\n"
                             "  start\n"
                             "  rm -rf \"$staged\"\n"
                             "  exit 0\n"
                             "fi\n"
                             "if [ -e \"$backup\" ] || ! mv \"$bundle\" \"$backup\"; then\n"
                             "  rm -rf \"$staged\" || true\n"
                             "  start\n"
                             "  exit 1\n"
                             "fi\n"
                             "if mv \"$staged\" \"$bundle\"; then\n"
                             "  start\n"
                             "  rm -rf \"$backup\"\n"
                             "else\n"
                             "  mv \"$backup\" \"$bundle\"\n"
                             "  rm -rf \"$staged\" || true\n"
                             "  start\n"
                             "fi");
}

int UpdateInstaller::exchange(const QString &staged, const QString &bundle) {
    const QFileInfo from(staged), to(bundle);
    if (!from.isDir() || !to.isDir() || from.isSymLink() || to.isSymLink() ||
        from.canonicalFilePath() == to.canonicalFilePath() || from.absolutePath() != to.absolutePath()) {
        std::fprintf(stderr, "--quil-exchange: two different bundles in one folder, please\n");
        return 2;
    }
    try {
        if (!files::exchangeItems(staged, bundle)) return 3;
    } catch (const InstallationError &error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.message()));
        return 1;
    }
    // Traded: say so at once, whatever the sync says (the script must not undo it).
    std::printf("exchanged\n");
    std::fflush(stdout);
    try {
        files::syncFolder(to.absolutePath());
    } catch (const InstallationError &error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.message()));
    }
    return 0;
}

void UpdateInstaller::clearLeftovers(const QString &applicationFolder) const {
    // A backup beside the running bundle is what an earlier swap left: the bundle runs, so that swap finished.
    // It goes to the trash, or the update cannot go on (the swap would stop at it).
    const QString backup = bundle + QStringLiteral(".previous");
    if (files::exists(backup) || QFileInfo(backup).isSymLink()) {
        if (!installation.matches(backup))
            throw UpdateError(QStringLiteral("“%1”不是栗舟的旧版本备份，请移走它再更新").arg(backup), 3);
        try {
            if (trash)
                trash(backup);
            else if (!QFile::moveToTrash(backup))
                throw InstallationError(QStringLiteral("无法把旧版本备份“%1”移到回收站").arg(backup));
        } catch (const InstallationError &error) {
            throw UpdateError(error.message(), 3);
        }
    }
    // Staged copies of earlier attempts: only one ever exists.
    const QStringList staged =
        QDir(applicationFolder)
            .entryList({QStringLiteral(".") + installation.name + QStringLiteral("-update-*.app")},
                       QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : staged) files::removeQuietly(applicationFolder + u'/' + name);
}

void UpdateInstaller::install(const QString &image) const {
    const QString workFolder = QFileInfo(image).absolutePath();
    const QString mountPoint = workFolder + QStringLiteral("/mount");
    const QString newBundle = mountPoint + u'/' + installation.name + QStringLiteral(".app");
    const QString applicationFolder = QFileInfo(bundle).absolutePath();
    const QString stagedCopy = applicationFolder + QStringLiteral("/.") + installation.name +
                               QStringLiteral("-update-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                               QStringLiteral(".app");
    const QString scriptFile = workFolder + QStringLiteral("/install.sh");

    // 1. Only an image we downloaded, into a bundle we can replace (a build tree is no bundle).
    if (!image.startsWith(temporaryFolder) || !image.endsWith(QStringLiteral(".sqfs")) ||
        ::access(QFile::encodeName(applicationFolder).constData(), W_OK) != 0 ||
        !QFile::exists(bundle + QStringLiteral("/bundle.json")))
        throw UpdateError(kUpdateNotWritable, 1);

    // 2, 3. Mount: unpack it, read-only. A half-unpacked image is cleared again.
    files::makeFolders(mountPoint, 0755);
    try {
        runTool(QStringLiteral("/usr/bin/unsquashfs"),
                {QStringLiteral("-no-progress"), QStringLiteral("-f"), QStringLiteral("-d"), mountPoint, image});
    } catch (...) {
        unmount(mountPoint);
        throw;
    }
    const Modes bundleModes = modesOf(newBundle);
    makeReadOnly(mountPoint);

    bool staging = false;
    try {
        // 4. This product.
        if (!installation.matches(newBundle)) throw UpdateError(kUpdateWrongProduct, 2);

        // 5. Signed with the release key.
        try {
            verifyBundle(newBundle, publicKey);
        } catch (const InstallationError &error) {
            qWarning().noquote() << "update: signature refused:" << error.message();
            throw UpdateError(kUpdatePreparationFailed, 1, error.message());
        }

        // 6. Beside the running bundle, with the bundle's own modes so that it can be moved and removed later.
        clearLeftovers(applicationFolder);
        staging = true;
        runTool(QStringLiteral("/bin/cp"), {QStringLiteral("-a"), newBundle, stagedCopy});
        setModes(stagedCopy, bundleModes, 0, 0);
        // On disk before the swap can give it the bundle's name.
        files::syncFileSystem(stagedCopy);

        // 7, 8. The script, started on its own.
        writeAtomically(scriptFile, swapScript());
        QProcess swap;
        swap.setProgram(QStringLiteral("/bin/sh"));
        swap.setArguments({scriptFile, QString::number(pid), bundle, stagedCopy,
                           installation.support + QStringLiteral("/single-instance.lock")});
        if (!swap.startDetached())
            throw InstallationError(
                QStringLiteral("无法启动更新脚本：%1").arg(qn::platform::systemErrorText(swap.errorString())));
    } catch (...) {
        if (staging) files::removeQuietly(stagedCopy);
        unmount(mountPoint);
        throw;
    }

    // 9, 10. Quit once the caller has answered; the unpacked image is no longer needed.
    QTimer::singleShot(kQuitDelay, QCoreApplication::instance(), quit);
    unmount(mountPoint);
}

} // namespace qn::host
