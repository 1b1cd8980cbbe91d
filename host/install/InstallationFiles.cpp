/*
 * Copies, removes, renames, swaps and syncs files and folders through direct POSIX calls, and
 * turns the errno of a failure that matters into an InstallationError carrying a readable text.
 * The public functions take QString paths and encode them to the file system's bytes; copying and
 * removal then recurse on those bytes. Both recursions inspect an item with lstat, so a symbolic
 * link is handled as itself and never descended into. The functions share no state; durability is
 * a separate step that the caller asks for after writing or renaming.
 */
#include "host/install/InstallationFiles.h"

#include "embedder/SystemErrors.h"
#include "host/install/InstallationError.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace qn::host::files {

namespace {

QString shown(const QByteArray &path) { return QFile::decodeName(path); }

// The error comes in as an argument, so errno is read at the failing call, before building the
// message or closing descriptors during unwinding can change it.
[[noreturn]] void failCopy(const QByteArray &from, const QByteArray &to, int error) {
    throw InstallationError(QStringLiteral("无法复制“%1”到“%2”：%3").arg(shown(from), shown(to), reason(error)));
}

[[noreturn]] void failRemove(const QByteArray &path, int error) {
    throw InstallationError(QStringLiteral("无法删除“%1”：%2").arg(shown(path), reason(error)));
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports close's own failure (a delayed write error).
    int close() {
        const int result = ::close(fd);
        // Forgetting the descriptor even when close failed keeps the destructor from closing the
        // number again, which by then could belong to another open file.
        fd = -1;
        return result;
    }
};

struct DirectoryCloser {
    void operator()(DIR *directory) const { ::closedir(directory); }
};

// The names in a folder, without "." and "..".
std::vector<QByteArray> entries(const QByteArray &path, int &error) {
    std::vector<QByteArray> names;
    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(path.constData()));
    if (!directory) {
        error = errno;
        return names;
    }
    for (;;) {
        // readdir returns null both at the end and on failure. Only an errno cleared beforehand
        // tells them apart: still 0 means the list is complete.
        errno = 0;
        const dirent *entry = ::readdir(directory.get());
        if (!entry) {
            error = errno;
            return names;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
}

QByteArray joined(const QByteArray &folder, const QByteArray &name) { return folder + '/' + name; }

// Permission bits kept by a copy.
mode_t kept(mode_t mode) { return mode & 07777 & ~mode_t(S_ISUID | S_ISGID); }

void copyFile(const QByteArray &from, const QByteArray &to, const struct stat &info) {
    Descriptor in{::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) failCopy(from, to, errno);
    // O_EXCL makes an existing target an error instead of overwriting it. Mode 0600 keeps the
    // content private until the final mode is set below.
    Descriptor out{::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.fd < 0) failCopy(from, to, errno);
    std::vector<char> buffer(1 << 18);
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            failCopy(from, to, errno);
        }
        if (got == 0) break;
        // write may take less than it was given. If 262144 bytes were read and the first call
        // takes 100000, the next starts at offset 100000 with 162144 left.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out.fd, buffer.data() + written, size_t(got - written));
            if (put < 0) {
                if (errno == EINTR) continue;
                failCopy(from, to, errno);
            }
            written += put;
        }
    }
    // Set explicitly because the mode given to open is subject to the umask. A source mode of
    // 04755 becomes 0755, while the sticky bit of 01777 stays.
    if (::fchmod(out.fd, kept(info.st_mode)) != 0) failCopy(from, to, errno);
    // The times come after the last write, which would otherwise move the modification time to
    // now.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(out.fd, times) != 0) failCopy(from, to, errno);
    if (out.close() != 0) failCopy(from, to, errno);
}

void copyLink(const QByteArray &from, const QByteArray &to, const struct stat &info) {
    // One byte more than lstat reported, because readlink cuts a long target silently. For a size
    // of 10 the buffer has 11 bytes: a result of 10 is complete, a result of 11 may be cut, so the
    // buffer doubles to 22 and the link is read again.
    QByteArray target(qsizetype(info.st_size) + 1, Qt::Uninitialized);
    for (;;) {
        const ssize_t length = ::readlink(from.constData(), target.data(), size_t(target.size()));
        if (length < 0) failCopy(from, to, errno);
        if (length < target.size()) {
            target.truncate(length);
            break;
        }
        target.resize(target.size() * 2); // the link grew meanwhile
    }
    if (::symlink(target.constData(), to.constData()) != 0) failCopy(from, to, errno);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::utimensat(AT_FDCWD, to.constData(), times, AT_SYMLINK_NOFOLLOW); // a link's time is cosmetic
}

void copyPath(const QByteArray &from, const QByteArray &to) {
    struct stat info {};
    if (::lstat(from.constData(), &info) != 0) failCopy(from, to, errno);
    if (S_ISLNK(info.st_mode)) return copyLink(from, to, info);
    if (S_ISREG(info.st_mode)) return copyFile(from, to, info);
    if (!S_ISDIR(info.st_mode)) {
        throw InstallationError(
            QStringLiteral("无法复制“%1”：不支持的文件类型（只复制文件夹、普通文件和符号链接）").arg(shown(from)));
    }
    // Made private and writable first, so a read-only folder can still be filled; its mode comes last.
    if (::mkdir(to.constData(), 0700) != 0) failCopy(from, to, errno);
    int error = 0;
    // The names are collected and the folder closed before descending, so open descriptors do not
    // pile up with the depth of the tree.
    const std::vector<QByteArray> names = entries(from, error);
    if (error != 0) failCopy(from, to, error);
    for (const QByteArray &name : names) copyPath(joined(from, name), joined(to, name));
    if (::chmod(to.constData(), kept(info.st_mode)) != 0) failCopy(from, to, errno);
    // Creating the children changed this folder's modification time, so its times can only be
    // restored after they are all in place.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, to.constData(), times, AT_SYMLINK_NOFOLLOW) != 0) failCopy(from, to, errno);
}

// Works from the bottom up, since rmdir takes only an empty folder. An item that disappears before
// its own unlink or rmdir counts as removed, so ENOENT is accepted there.
void removePath(const QByteArray &path) {
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0) {
        if (errno == ENOENT) return;
        failRemove(path, errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::unlink(path.constData()) != 0 && errno != ENOENT) failRemove(path, errno);
        return;
    }
    // A read-only folder (kept so by the copy) must be opened up before its contents can go.
    if ((info.st_mode & S_IRWXU) != S_IRWXU && ::chmod(path.constData(), (info.st_mode & 07777) | S_IRWXU) != 0)
        failRemove(path, errno);
    int error = 0;
    const std::vector<QByteArray> names = entries(path, error);
    if (error != 0) failRemove(path, error);
    for (const QByteArray &name : names) removePath(joined(path, name));
    if (::rmdir(path.constData()) != 0 && errno != ENOENT) failRemove(path, errno);
}

} // namespace

QString reason(int error) { return platform::systemErrorText(error); }

void makeFolders(const QString &directory, mode_t mode) {
    const QByteArray path = QFile::encodeName(QDir::cleanPath(directory));
    const auto fail = [](const QByteArray &part, int error) {
        throw InstallationError(QStringLiteral("无法创建文件夹“%1”：%2").arg(shown(part), reason(error)));
    };
    for (qsizetype end = 1; end <= path.size(); ++end) {
        // Stops at each separator and at the end of the path: "/a/b" gives "/a", then "/a/b", so a
        // parent exists before its child is made.
        if (end < path.size() && path.at(end) != '/') continue;
        const QByteArray part = path.left(end);
        struct stat info {};
        if (::stat(part.constData(), &info) != 0) {
            if (errno != ENOENT) fail(part, errno);
            if (::mkdir(part.constData(), mode) == 0) {
                if (mode == 0700) ::chmod(part.constData(), 0700); // the umask may have taken the owner's bits
                continue;
            }
            // EEXIST means the folder appeared between stat and mkdir. It is looked at again, so
            // that the check below can still refuse something that is not a folder.
            if (errno != EEXIST) fail(part, errno);
            if (::stat(part.constData(), &info) != 0) fail(part, errno); // made by someone else meanwhile
        }
        if (!S_ISDIR(info.st_mode)) fail(part, ENOTDIR);
    }
}

void copyItem(const QString &from, const QString &to) { copyPath(QFile::encodeName(from), QFile::encodeName(to)); }

void removeItem(const QString &path) { removePath(QFile::encodeName(path)); }

// Meant for cleanup: a catch block can call this and then rethrow the original failure without a
// second exception getting in the way.
void removeQuietly(const QString &path) noexcept {
    try {
        removeItem(path);
    } catch (...) {}
}

void moveItem(const QString &from, const QString &to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // The kernel checks the target and renames in one step, so an existing target is refused
    // instead of replaced.
    int result = ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without RENAME_NOREPLACE: look first, then rename.
        struct stat info {};
        // lstat also notices a dangling link at the target. The result is still the failed one
        // from renameat2, so setting errno to EEXIST is enough to reach the throw below.
        if (::lstat(target.constData(), &info) == 0) {
            errno = EEXIST;
        } else {
            result = ::rename(source.constData(), target.constData());
        }
    }
    if (result != 0) {
        const int error = errno;
        throw InstallationError(QStringLiteral("无法移动“%1”到“%2”：%3").arg(from, to, reason(error)));
    }
}

bool exchangeItems(const QString &a, const QString &b) {
    const QByteArray first = QFile::encodeName(a);
    const QByteArray second = QFile::encodeName(b);
    if (::renameat2(AT_FDCWD, first.constData(), AT_FDCWD, second.constData(), RENAME_EXCHANGE) == 0) return true;
    const int error = errno;
    // These two errors mean that the exchange is not supported, which is no failure:
    // UpdateInstaller::exchange turns false into exit status 3, and the swap script then falls
    // back to two moves.
    if (error == EINVAL || error == ENOSYS) return false;
    throw InstallationError(QStringLiteral("无法移动“%1”到“%2”：%3").arg(a, b, reason(error)));
}

namespace {

void syncWith(const QString &path, int flags, int (*sync)(int)) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | flags);
    // errno is saved before the close below can overwrite it. When open fails, sync is not called
    // and the error is open's own.
    const int error = fd < 0 || sync(fd) != 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    if (error) throw InstallationError(QStringLiteral("无法把“%1”写入磁盘：%2").arg(path, reason(error)));
}

} // namespace

// syncfs flushes the whole file system holding the item, so one call covers a complete copied
// tree.
void syncFileSystem(const QString &item) { syncWith(item, 0, ::syncfs); }

// A rename changes the folder's entries, not the renamed item, so the folder is what must be
// synced afterwards. O_DIRECTORY makes any other kind of item fail.
void syncFolder(const QString &folder) { syncWith(folder, O_DIRECTORY, ::fsync); }

// A dangling link gives false, as does a path that cannot be examined, so a caller that must
// notice such a link has to test for it separately, as clearLeftovers does.
bool exists(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace qn::host::files
