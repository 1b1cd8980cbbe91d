#pragma once

// Blocking file work for the worker threads: copying, hashing, syncing. Nothing here touches the records.

#include "Sha256.h"

#include <QString>

#include <optional>

namespace qn::files {

// Copies `from` to a new file `to` (which must not exist) and returns the SHA-256 of the copy and its
// length. Uses a copy-on-write clone where the file system offers one; otherwise copies and hashes in
// one pass. Throws UserError with the system's text.
struct Copied {
    QString digest;
    qint64 size = 0;
};
Copied copyAndHash(const QString &from, const QString &to);

// SHA-256 of the whole file; nullopt when it cannot be read.
std::optional<QString> hashFile(const QString &path);

// Feeds the first `length` bytes of the file into `hasher`. Throws UserError when it cannot.
void hashPrefix(const QString &path, qint64 length, Sha256 &hasher);

// Flushes a file's data to the disk. Throws UserError when it cannot.
void syncFile(const QString &path);

// Removes a file or a folder tree; succeeds when nothing is left there.
bool removeAll(const QString &path);

// lstat(): true when anything, even a dangling symbolic link, exists at path.
bool occupied(const QString &path);

} // namespace qn::files
