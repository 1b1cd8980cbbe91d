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

// Swaps two items on the same file system in one step (moving `a` into the place of `b`, which must exist); false,
// with nothing changed, where the file system cannot.
bool exchangeItems(const QString &a, const QString &b);

// Makes everything written on the item's file system durable (syncfs), or a folder's entries (fsync of the folder).
void syncFileSystem(const QString &item);
void syncFolder(const QString &folder);

// stat succeeds: the item is there, a symbolic link counting by what it points to.
bool exists(const QString &path);

} // namespace qn::host::files
