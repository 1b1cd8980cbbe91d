#include "host/install/DesktopInstallation.h"

#include "host/install/DesktopFileLock.h"
#include "host/install/InstallationFiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace qn::host {

namespace {

const QString kTaken = QStringLiteral("目标位置有其他应用，已保留原文件。");
const QString kNotThisProduct = QStringLiteral("安装包身份不匹配。");
const QString kBusy = QStringLiteral("另一个栗舟安装任务正在进行，请稍后再试。");
const QString kChanged = QStringLiteral("目标应用身份已变化，已取消替换。");
const QString kLockName = QStringLiteral("installation.lock");

// bundle.json is a few hundred bytes; anything this large is not one.
constexpr qsizetype kMaxBundleDescription = 64 * 1024;

// The whole of a small regular file; none when it is not one (a FIFO is never waited on).
std::optional<QByteArray> readSmallFile(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    QByteArray bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return bytes;
        bytes.append(buffer, got);
        if (bytes.size() > kMaxBundleDescription) return std::nullopt;
    }
}

// Calls an operation; one that was not given is a programming error, reported like any failure.
template <typename Function, typename... Arguments>
void perform(const Function &operation, const char *name, Arguments &&...arguments) {
    if (!operation) throw InstallationError(QStringLiteral("内部错误：未提供安装操作 %1。").arg(QLatin1String(name)));
    operation(std::forward<Arguments>(arguments)...);
}

// The path with links resolved when it exists, else only made absolute and tidied.
QString standardized(const QString &path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

} // namespace

DesktopInstallation DesktopInstallation::forThisUser() {
    return {QDir::homePath(), QStringLiteral("/opt"),
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                QStringLiteral("/com.mossgrid.quillnest"),
            QStringLiteral("com.mossgrid.quillnest"), QStringLiteral("栗舟")};
}

bool DesktopInstallation::same(const QString &a, const QString &b) { return standardized(a) == standardized(b); }

bool DesktopInstallation::matches(const QString &item) const {
    struct stat info {};
    const QByteArray path = QFile::encodeName(item);
    if (::lstat(path.constData(), &info) == 0 && S_ISLNK(info.st_mode)) return false;
    if (::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    const std::optional<QByteArray> bytes = readSmallFile(item + QStringLiteral("/bundle.json"));
    if (!bytes) return false;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonValue identifier = document.object().value(QStringLiteral("identifier"));
    return identifier.isString() && identifier.toString() == bundleID;
}

QString DesktopInstallation::destination() const {
    const QString bundle = name + QStringLiteral(".app");
    const QString candidates[] = {system + u'/' + bundle, home + QStringLiteral("/Applications/") + bundle};
    for (const QString &candidate : candidates) {
        if (!files::exists(candidate)) continue;
        if (matches(candidate)) return candidate;
        throw InstallationError(kTaken);
    }
    return ::access(QFile::encodeName(system).constData(), W_OK) == 0 ? candidates[0] : candidates[1];
}

QStringList DesktopInstallation::duplicates(const QString &excluding) const {
    const QString folders[] = {system, home + QStringLiteral("/Applications"), home + QStringLiteral("/Desktop"),
                               home + QStringLiteral("/Downloads")};
    QStringList found;
    for (const QString &folder : folders) {
        // Hidden items (a leading ".") are left out; "listing order" is by name, so it is the same every time.
        const QStringList names =
            QDir(folder).entryList(QDir::Dirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &itemName : names) {
            const QString item = folder + u'/' + itemName;
            if (QFileInfo(itemName).suffix() != u"app") continue;
            if (same(item, excluding) || !matches(item)) continue;
            found.append(item);
        }
    }
    return found;
}

bool DesktopInstallation::prepare(const QString &source, const Operations &operations) const {
    // 1–2. Where the bundle belongs, and whether this is the product at all.
    const QString target = destination();
    if (!matches(source)) throw InstallationError(kNotThisProduct);

    // 3. One installing copy at a time; the lock goes with `lock` on every way out.
    DesktopFileLock lock(support, kLockName);
    switch (lock.tryLock()) {
    case DesktopFileLock::Lock::Granted: break;
    case DesktopFileLock::Lock::Held:
        // The copy another process has just installed and started goes on, leaving the duplicates to it.
        if (same(source, target)) return true;
        throw InstallationError(kBusy);
    case DesktopFileLock::Lock::Failed: {
        const int error = errno;
        throw InstallationError(
            QStringLiteral("无法锁定安装锁文件“%1”：%2").arg(support + u'/' + kLockName, files::reason(error)));
    }
    }

    // 4.
    const QStringList others = duplicates(target);

    // 5. Running from the proper place: only clear away the other copies.
    if (same(source, target)) {
        if (others.isEmpty()) return true;
        perform(operations.stop, "stop", false, target);
        for (const QString &item : others) perform(operations.trash, "trash", item);
        return true;
    }

    // 6. Running from elsewhere: put a copy in place, start it, and make way.
    const QString parent = QFileInfo(target).path();
    files::makeFolders(parent, 0777);
    const QString staged = parent + QStringLiteral("/.") + name + QStringLiteral("-install-") +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".app");
    const QString previous = staged + QStringLiteral(".previous");
    // From the copy on, the staged path goes whatever happens (after the move into place nothing is there).
    const auto removeStaged = qScopeGuard([&staged] { files::removeQuietly(staged); });

    files::copyItem(source, staged);
    perform(operations.validate, "validate", staged);
    if (!matches(staged)) throw InstallationError(kNotThisProduct);
    perform(operations.stop, "stop", true, target);

    bool movedPrevious = false;
    if (files::exists(target)) {
        if (!matches(target)) throw InstallationError(kChanged);
        files::moveItem(target, previous);
        movedPrevious = true;
    }
    const auto restorePrevious = [&] {
        if (!movedPrevious) return;
        try {
            files::moveItem(previous, target);
        } catch (...) {}
    };

    try {
        files::moveItem(staged, target);
    } catch (...) {
        restorePrevious();
        throw;
    }

    try {
        perform(operations.launch, "launch", target);
    } catch (...) {
        files::removeQuietly(target);
        restorePrevious();
        throw;
    }

    // The new copy is installed and started; a failure from here on is reported, and this process quits anyway.
    if (movedPrevious) files::removeItem(previous);
    for (const QString &item : others) perform(operations.trash, "trash", item);
    return false;
}

} // namespace qn::host
