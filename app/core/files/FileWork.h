#pragma once

// Blocking file work for the worker threads: copying, hashing, syncing. Nothing here touches the records.

#include "Sha256.h"

#include <QString>

#include <memory>
#include <optional>

namespace qn::files {

// Scratch memory for copying and hashing, allocated once (not zero-filled). Keep one for a whole run of many
// files; it belongs to the thread that uses it and is never shared between threads.
class PieceBuffer {
public:
    static constexpr size_t capacity = 1 << 20;
    PieceBuffer() : m_data(std::make_unique_for_overwrite<char[]>(capacity)) {}
    char *data() { return m_data.get(); }

private:
    std::unique_ptr<char[]> m_data;
};

// Copies `from` to a new file `to` (which must not exist) and returns the SHA-256 of the copy and its
// length. Uses a copy-on-write clone where the file system offers one; otherwise copies and hashes in
// one pass, through `buffer`. Throws UserError with the system's text.
struct Copied {
    QString digest;
    qint64 size = 0;
};
Copied copyAndHash(const QString &from, const QString &to, PieceBuffer &buffer);

// SHA-256 of the whole file; nullopt when it cannot be read.
std::optional<QString> hashFile(const QString &path);

// Feeds the first `length` bytes of the file into `hasher`. Throws UserError when it cannot.
void hashPrefix(const QString &path, qint64 length, Sha256 &hasher);

// Flushes a file's data to the disk. Throws UserError when it cannot.
void syncFile(const QString &path);

// Flushes everything written to the file system that holds `path` (data and metadata), in one call instead of
// one per file. Throws UserError when it cannot.
void syncFileSystem(const QString &path);

// Flushes a folder's entries (a rename into it, for one). Throws UserError when it cannot.
void syncFolder(const QString &path);

// Starts writing the range [offset, offset + length) of an open file back to the disk without waiting for
// the writes, so that a later syncFile finds little left to do. Usually takes about a millisecond per 16 MiB,
// but may block for longer while the disk queue or the file system's journal is busy. Only a hint: does
// nothing where the system offers no such call, and failures are ignored.
void startWriteback(int fd, qint64 offset, qint64 length);
// Waits until the range [offset, offset + length) is written back (starting what is not yet under way), so that
// no more than a bounded amount of a file waits for the final sync. A hint like startWriteback.
void awaitWriteback(int fd, qint64 offset, qint64 length);

// Removes a file or a folder tree; succeeds when nothing is left there.
bool removeAll(const QString &path);

// lstat(): true when anything, even a dangling symbolic link, exists at path.
bool occupied(const QString &path);

} // namespace qn::files
