/*
 * Opens a lock file, checks the file behind the descriptor and takes a non-blocking flock on it.
 * Construction either leaves a checked descriptor or throws, so tryLock works on a file that has
 * passed every check.
 */
#include "host/install/DesktopFileLock.h"

#include "embedder/SystemErrors.h"
#include "host/install/InstallationError.h"
#include "host/install/InstallationFiles.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qn::host {

DesktopFileLock::DesktopFileLock(const QString &directory, const QString &name) {
    files::makeFolders(directory, 0700);
    const QString path = directory + u'/' + name;
    const auto refuse = [&](const QString &why) {
        // Closed here because the destructor does not run when a constructor throws. `why` was
        // built before this call, so close cannot disturb the errno it describes.
        if (m_descriptor >= 0) ::close(m_descriptor);
        m_descriptor = -1;
        throw InstallationError(QStringLiteral("无法安全地打开锁文件：%1（%2）").arg(path, why));
    };

    // Links on the path are followed: the checks below are made on the file actually opened.
    m_descriptor = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_descriptor < 0) refuse(files::reason(errno));
    struct stat info {};
    if (::fstat(m_descriptor, &info) != 0) refuse(files::reason(errno));
    if (info.st_uid != ::geteuid()) refuse(platform::fileOfAnotherUserText());
    if (!S_ISREG(info.st_mode)) refuse(QStringLiteral("不是普通文件"));
    // The mode given to open applies only to a newly created file; this also narrows one that
    // already existed.
    if (::fchmod(m_descriptor, 0600) != 0) refuse(files::reason(errno));
}

DesktopFileLock::~DesktopFileLock() {
    if (m_descriptor >= 0) ::close(m_descriptor);
}

int DesktopFileLock::descriptor() const { return m_descriptor; }

DesktopFileLock::Lock DesktopFileLock::tryLock() {
    if (m_descriptor < 0) {
        // Gives callers that read errno after Failed a reason here too.
        errno = EBADF;
        return Lock::Failed;
    }
    int result;
    do {
        result = ::flock(m_descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return Lock::Granted;
    return errno == EWOULDBLOCK ? Lock::Held : Lock::Failed;
}

} // namespace qn::host
