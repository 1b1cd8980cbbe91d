#pragma once

#include <QString>

#include <sys/types.h>

// The file operations of the self-installation on POSIX calls. Every failure throws
// InstallationError with a Chinese text that names the path and gives the system's reason.
namespace qn::host::files {

// An errno value as the user reads it, in Chinese.
QString reason(int error);

// Makes `directory` with its missing parents; folders made here get `mode` (0700 stays 0700 whatever the umask;
// other modes are left to the umask). An existing folder, or a link to one, is taken as it is.
void makeFolders(const QString &directory, mode_t mode);

// Copies `from` to `to` (which must not exist) recursively, as ditto does: folders, regular files and symbolic
// links (copied as links, their targets untouched), each keeping its permission bits (setuid and setgid are
// dropped) and modification time. Any other kind of file fails the copy. A failed copy leaves what it made.
void copyItem(const QString &from, const QString &to);

// Removes the item, a folder with everything in it (a link is removed, not followed). An item that is not
// there counts as removed.
void removeItem(const QString &path);
// removeItem that ignores its failure.
void removeQuietly(const QString &path) noexcept;

// Renames `from` to `to` on the same file system; fails when `to` exists.
void moveItem(const QString &from, const QString &to);

// stat succeeds: the item is there, a symbolic link counting by what it points to.
bool exists(const QString &path);

} // namespace qn::host::files
