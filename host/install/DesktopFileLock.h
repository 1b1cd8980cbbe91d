#pragma once

#include <QString>

namespace qn::host {

// A lock file of this user: the installation lock and the single-instance lock. The file
// is opened safely and kept open; the caller takes the advisory lock with tryLock. Closing the descriptor, when
// the object goes, releases the lock, and so does the end of the process however it ends.
class DesktopFileLock {
public:
    // Makes `directory` (missing folders 0700), opens directory/name read-write, creating it 0600, O_CLOEXEC,
    // following symlinks; accepts it only when fstat works, the owner is the current user and it is a regular
    // file, then fchmod 0600. Otherwise closes and throws InstallationError naming the file (or the folder that
    // could not be made) and the reason.
    DesktopFileLock(const QString &directory, const QString &name);
    ~DesktopFileLock();
    DesktopFileLock(const DesktopFileLock &) = delete;
    DesktopFileLock &operator=(const DesktopFileLock &) = delete;

    // The open descriptor; -1 when not open.
    int descriptor() const;

    enum class Lock { Granted, Held, Failed };
    // flock(LOCK_EX | LOCK_NB) on the whole file: Held when another open file description holds it
    // (EWOULDBLOCK), Failed otherwise; errno is left as flock set it.
    Lock tryLock();

private:
    int m_descriptor = -1;
};

} // namespace qn::host
