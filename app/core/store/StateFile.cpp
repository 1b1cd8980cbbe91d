#include "StateFile.h"

#include "core/UserError.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn {

namespace {

QString systemError(int code) {
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not live in buffer.
    return QString::fromLocal8Bit(strerror_r(code, buffer, sizeof buffer));
}

QString failure(const QByteArray &path, const char *step, int code) {
    return QStringLiteral("无法保存本地记录：%1 %2：%3")
        .arg(QLatin1String(step), QFile::decodeName(path), systemError(code));
}

// Writes the bytes to a new or truncated file that only the owner can read, synced before it is closed.
QString writeSynced(const QByteArray &path, const char *data, std::size_t size) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failure(path, "open", errno);
    // A file left by an earlier run keeps its mode through O_CREAT; it holds the peers' tokens.
    if (::fchmod(fd, 0600) != 0) {
        const int code = errno;
        ::close(fd);
        return failure(path, "chmod", code);
    }
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return failure(path, "write", code);
        }
        data += n;
        size -= std::size_t(n);
    }
    if (::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return failure(path, "fsync", code);
    }
    if (::close(fd) != 0) return failure(path, "close", errno);
    return {};
}

bool exists(const QByteArray &path) {
    struct stat info;
    return ::lstat(path.constData(), &info) == 0;
}

QString syncFolder(const QByteArray &file) {
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(file)).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(folder, "open", errno);
    const int result = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    return result == 0 ? QString() : failure(folder, "fsync", code);
}

} // namespace

void makeDataFolder(const QString &folder) {
    const QByteArray path = QFile::encodeName(folder);
    for (qsizetype end = 1; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/') continue;
        if (path[end - 1] == '/') continue;
        const QByteArray prefix = path.left(end);
        struct stat info;
        if (::stat(prefix.constData(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) continue;
            throw UserError(QStringLiteral("无法创建数据文件夹：%1 不是文件夹").arg(QFile::decodeName(prefix)));
        }
        if (::mkdir(prefix.constData(), 0700) == 0)
            ::chmod(prefix.constData(), 0700); // the umask may have taken bits away
        else if (errno != EEXIST)
            throw UserError(QStringLiteral("无法创建数据文件夹：%1：%2").arg(QFile::decodeName(prefix), systemError(errno)));
    }
}

QString writeStateFile(const QString &path, const std::string &text) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    const QByteArray backup = target + ".backup";
    if (QString error = writeSynced(temporary, text.data(), text.size()); !error.isEmpty()) return error;
    if (exists(target)) {
        if (::unlink(backup.constData()) != 0 && errno != ENOENT) return failure(backup, "unlink", errno);
        if (::rename(target.constData(), backup.constData()) != 0) return failure(target, "rename", errno);
    }
    if (::rename(temporary.constData(), target.constData()) != 0) return failure(temporary, "rename", errno);
    return syncFolder(target);
}

QString restoreStateFile(const QString &path, const QByteArray &bytes) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".tmp";
    if (QString error = writeSynced(temporary, bytes.constData(), std::size_t(bytes.size())); !error.isEmpty())
        return error;
    if (::rename(temporary.constData(), target.constData()) != 0) return failure(temporary, "rename", errno);
    return syncFolder(target);
}

} // namespace qn
