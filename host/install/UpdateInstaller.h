#pragma once

// Installs a downloaded update: the squashfs image holds one signed bundle "栗舟.app". It is unpacked next to the
// image (read-only, like a mounted volume), checked, copied beside the running bundle under a hidden name, and a
// small script swaps the copy in once this process has ended and starts it; meanwhile the application quits.

#include "host/install/DesktopInstallation.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>

namespace qn::host {

// A failure of the update installation's own: the domain is the message, the code tells the case (or a tool's exit
// status). Its text names both, "更新安装准备失败（代码 3）"; `detail` keeps a longer reason for the log.
class UpdateError : public std::runtime_error {
public:
    UpdateError(const QString &domain, int code, const QString &detail = {});

    const QString &domain() const { return m_domain; }
    int code() const { return m_code; }
    const QString &detail() const { return m_detail; }

private:
    QString m_domain;
    int m_code;
    QString m_detail;
};

inline const QString kUpdateNotWritable = QStringLiteral("请先把栗舟安装到可写的应用程序目录"); // code 1
inline const QString kUpdatePreparationFailed = QStringLiteral("更新安装准备失败");           // exit status
inline const QString kUpdateWrongProduct = QStringLiteral("更新产品不匹配");                  // code 2

// Runs a tool with the arguments (no shell) and waits for it. Throws UpdateError(kUpdatePreparationFailed, exit
// status) when it exits with another status than 0 (-1 when a signal ended it), InstallationError with the
// system's reason when it cannot start.
void runTool(const QString &executable, const QStringList &arguments);

// The installer's view of this process; every path can be pointed elsewhere for tests.
struct UpdateInstaller {
    QString temporaryFolder;          // images are accepted only below it: QDir::tempPath()
    QString bundle;                   // the running bundle
    DesktopInstallation installation; // the product: its identifier and bundle name
    QByteArray publicKey;             // the key release bundles are signed with
    qint64 pid = 0;                   // the process the script waits for
    std::function<void()> quit;       // the application's normal quit
    // Moves an item to the trash, throwing InstallationError when it cannot; QFile::moveToTrash when not given.
    std::function<void(const QString &item)> trash;

    // This process, running from `bundle`.
    static UpdateInstaller forThisProcess(const QString &bundle, std::function<void()> quit);

    // Installs the update in the image, then schedules `quit` 0.4 s later. Throws UpdateError, or InstallationError
    // for the system's errors; nothing has been replaced then, and no staged copy is left.
    void install(const QString &image) const;

    // The swap script: waits for process $1 to end, replaces the bundle $2 by the staged copy $3 and starts it
    // (or puts the old bundle back and starts that when the move fails, or when a backup is in the way).
    static QByteArray swapScript();

    // `quillnest --quil-exchange STAGED BUNDLE`, run by the swap script with the installed program: two bundles of
    // one folder trade places in one step and the folder is synced, so that a power cut leaves one or the other under
    // the bundle's name. Prints "exchanged" once they have traded; without it nothing changed.
    static int exchange(const QString &staged, const QString &bundle);

private:
    // Before staging: a leftover "<bundle>.previous" goes to the trash (UpdateError when it cannot), and staged
    // copies of earlier attempts go.
    void clearLeftovers(const QString &applicationFolder) const;
};

} // namespace qn::host
