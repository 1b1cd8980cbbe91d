/*
 * Does blocking file work on raw POSIX descriptors, each closed by an Fd when its scope ends.
 * Contents pass through a PieceBuffer and feed the hasher piece by piece, so memory use does not
 * grow with the file. A failure that ends the work becomes a UserError, except in hashFile,
 * removeAll and occupied, which report through their result, and in the writeback hints, which
 * report nothing.
 */
#include "FileWork.h"

#include "core/UserError.h"
#include "embedder/SystemErrors.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn::files {

namespace {

// Reads errno, so it has to be called straight after the failing call, before another one
// overwrites it. The Fd destructors run later, while the exception unwinds.
UserError systemError(const QString &path) {
    return UserError(platform::systemErrorText(errno) + QStringLiteral("：") + path);
}

// Owns one descriptor. Do not copy it: both copies would close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

QByteArray native(const QString &path) { return QFile::encodeName(path); }

// Reads the whole of `fd` (at most `limit` bytes when that is not negative) into the hasher; returns the
// number of bytes read.
qint64 hashAll(int fd, Sha256 &hasher, const QString &path, PieceBuffer &buffer, qint64 limit = -1) {
    constexpr size_t pieceSize = PieceBuffer::capacity;
    qint64 total = 0;
    while (limit < 0 || total < limit) {
        // With a limit of 2.5 MiB, full reads ask for 1 MiB, 1 MiB and 512 KiB, so no byte past
        // the limit reaches the hasher.
        const size_t want = limit < 0 ? pieceSize : size_t(std::min<qint64>(pieceSize, limit - total));
        const ssize_t count = ::read(fd, buffer.data(), want);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw systemError(path);
        // The file ended before the limit. This is no error here; hashPrefix finds out by
        // comparing the returned count.
        if (count == 0) break;
        hasher.update(buffer.data(), count);
        total += count;
    }
    return total;
}

} // namespace

Copied copyAndHash(const QString &from, const QString &to, PieceBuffer &buffer) {
    // O_NOFOLLOW makes the open fail when `from` itself is a symbolic link, so a link's target is
    // not copied in its place.
    Fd in{::open(native(from).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) throw systemError(from);
    // O_EXCL refuses an existing `to` instead of overwriting it. A throw after this point leaves
    // the new file behind, perhaps incomplete.
    Fd out{::open(native(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.fd < 0) throw systemError(to);
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 hasher;
    Copied result;
    // A clone shares the blocks; the digest is then taken from the copy itself.
    if (::ioctl(out.fd, FICLONE, in.fd) == 0) {
        // `out` is open for writing only, so reading the clone back needs a descriptor of its own.
        Fd copy{::open(native(to).constData(), O_RDONLY | O_CLOEXEC)};
        if (copy.fd < 0) throw systemError(to);
        result.size = hashAll(copy.fd, hasher, to, buffer);
        result.digest = hasher.hex();
        return result;
    }

    for (;;) {
        const ssize_t count = ::read(in.fd, buffer.data(), PieceBuffer::capacity);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw systemError(from);
        if (count == 0) break;
        // write() may take less than it was given: of 1048576 bytes it may accept 700000, and the
        // next round offers the other 348576.
        for (ssize_t done = 0; done < count;) {
            const ssize_t written = ::write(out.fd, buffer.data() + done, size_t(count - done));
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) throw systemError(to);
            done += written;
        }
        // What was written is what is hashed: the digest describes the copy.
        hasher.update(buffer.data(), count);
        result.size += count;
    }
    result.digest = hasher.hex();
    return result;
}

std::optional<QString> hashFile(const QString &path) {
    Fd in{::open(native(path).constData(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return std::nullopt;
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hasher;
    PieceBuffer buffer;
    try {
        hashAll(in.fd, hasher, path, buffer);
    } catch (const UserError &) {
        return std::nullopt;
    }
    return hasher.hex();
}

void hashPrefix(const QString &path, qint64 length, Sha256 &hasher) {
    Fd in{::open(native(path).constData(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw systemError(path);
    PieceBuffer buffer;
    // A shorter file has already fed the hasher by now, so after this throw the digest is of no
    // use.
    if (hashAll(in.fd, hasher, path, buffer, length) != length)
        throw UserError(QStringLiteral("文件读取不完整：") + path);
}

void syncFile(const QString &path) {
    // fsync works on the file, not on the descriptor's own writes, so opening it again for reading
    // is enough.
    Fd file{::open(native(path).constData(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0 || ::fsync(file.fd) != 0) throw systemError(path);
}

void syncFileSystem(const QString &path) {
    Fd folder{::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0 || ::syncfs(folder.fd) != 0) throw systemError(path);
}

void syncFolder(const QString &path) {
    Fd folder{::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0 || ::fsync(folder.fd) != 0) throw systemError(path);
}

void startWriteback(int fd, qint64 offset, qint64 length) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    if (fd >= 0 && length > 0) ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(fd);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

void awaitWriteback(int fd, qint64 offset, qint64 length) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
    // A length of 0 would mean "to the end of the file" to sync_file_range. PartWriter passes 0 on
    // its first step, when there is no step before it, and must not wait for the whole file then.
    if (fd >= 0 && length > 0)
        ::sync_file_range(fd, offset, length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#else
    Q_UNUSED(fd);
    Q_UNUSED(offset);
    Q_UNUSED(length);
#endif
}

bool removeAll(const QString &path) {
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(native(path).toStdString()), error);
    // Judged by what is left, not by `error`: a path that was never there counts as removed.
    return !occupied(path);
}

bool occupied(const QString &path) {
    struct stat info;
    return ::lstat(native(path).constData(), &info) == 0;
}

} // namespace qn::files
