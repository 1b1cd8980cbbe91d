#include "host/install/DesktopInstallation.h"

#include "host/install/DesktopFileLock.h"
#include "host/install/InstallationFiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QUuid>
#include <QVersionNumber>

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

QString DesktopInstallation::destination(const QString &source) const {
    const QString bundle = name + QStringLiteral(".app");
    const QString system = this->system + u'/' + bundle, own = home + QStringLiteral("/Applications/") + bundle;
    const auto ours = [this](const QString &candidate) {
        if (!matches(candidate)) throw InstallationError(kTaken);
        return candidate;
    };
    if (files::exists(system)) {
        ours(system);
        if (replaceable(system)) return system;
        // An administrator's copy: the place, unless this user has or brings a newer version, which then lives in
        // the user's own folder.
        const QString installed = version(system);
        const bool ownNewer = files::exists(own) && matches(own) && compareVersions(version(own), installed) > 0;
        const bool sourceNewer = !source.isEmpty() && compareVersions(version(source), installed) > 0;
        if (!ownNewer && !sourceNewer) return system;
        return files::exists(own) ? ours(own) : own;
    }
    if (files::exists(own)) return ours(own);
    return ::access(QFile::encodeName(this->system).constData(), W_OK) == 0 ? system : own;
}

bool DesktopInstallation::replaceable(const QString &item) const {
    if (replaceableCheck) return replaceableCheck(item);
    const QString folder = QFileInfo(item).absolutePath();
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0 &&
           ::access(QFile::encodeName(item).constData(), W_OK) == 0;
}

QString DesktopInstallation::version(const QString &bundle) const {
    const std::optional<QByteArray> bytes = readSmallFile(bundle + QStringLiteral("/bundle.json"));
    if (!bytes) return {};
    const QJsonValue value = QJsonDocument::fromJson(*bytes).object().value(QStringLiteral("version"));
    return value.isString() ? value.toString() : QString();
}

int DesktopInstallation::compareVersions(const QString &a, const QString &b) {
    return QVersionNumber::compare(QVersionNumber::fromString(a), QVersionNumber::fromString(b));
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
            if (same(item, excluding) || !matches(item) || !replaceable(item)) continue;
            found.append(item);
        }
    }
    return found;
}

void DesktopInstallation::sweepStaged(const QString &folder) const {
    const QDir dir(folder);
    const auto hidden = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    const QString prefix = QStringLiteral(".") + name;
    for (const QString &item : dir.entryList({prefix + QStringLiteral("-install-*.app")}, hidden))
        files::removeQuietly(dir.filePath(item));
    // The old copy an interrupted installation had moved aside: back in place when nothing took it, else it goes.
    const QString target = dir.filePath(name + QStringLiteral(".app"));
    for (const QString &item : dir.entryList({prefix + QStringLiteral("-install-*.app.previous")}, hidden)) {
        try {
            if (!files::exists(target) && matches(dir.filePath(item))) {
                files::moveItem(dir.filePath(item), target);
                continue;
            }
        } catch (const InstallationError &) {}
        files::removeQuietly(dir.filePath(item));
    }
    const QDateTime hourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (const QFileInfo &item : dir.entryInfoList({prefix + QStringLiteral("-update-*.app")}, hidden))
        if (item.lastModified().toUTC() < hourAgo) files::removeQuietly(item.filePath());
}

bool DesktopInstallation::prepare(const QString &source, const Operations &operations) const {
    // 1–2. Where the bundle belongs, and whether this is the product at all.
    if (!matches(source)) {
        destination(source); // a taken destination is the first thing to say
        throw InstallationError(kNotThisProduct);
    }
    const QString target = destination(source);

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

    // Hidden copies an interrupted installation left (none is being made now: this process holds the lock), and
    // staged updates an interrupted swap left (a swap takes seconds).
    sweepStaged(QFileInfo(target).path());

    // 4.
    const QStringList others = duplicates(target);

    // 5. Running from the proper place: only clear away the other copies.
    if (same(source, target)) {
        if (others.isEmpty()) return true;
        perform(operations.stop, "stop", false, target);
        for (const QString &item : others) perform(operations.trash, "trash", item);
        return true;
    }

    // An installed copy that one of the two cannot replace (an administrator's) and that is as new as this one:
    // start it instead of copying, and clear away the copies this user can remove, this one among them.
    if (files::exists(target) && (!replaceable(target) || !replaceable(source)) &&
        compareVersions(version(target), version(source)) >= 0) {
        perform(operations.launch, "launch", target, QString());
        for (const QString &item : others) perform(operations.trash, "trash", item);
        return false;
    }
    // Installing beside an administrator's older copy: say so once, in the new copy's window.
    QString notice;
    const QString systemCopy = system + u'/' + name + QStringLiteral(".app");
    if (!same(target, systemCopy) && files::exists(systemCopy) && matches(systemCopy) && !replaceable(systemCopy))
        notice = QStringLiteral("管理员安装的栗舟（%1，%2）版本较旧，已为你把栗舟 %3 安装到 %4。")
                     .arg(version(systemCopy), systemCopy, version(source), target);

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
    // The copy is on disk before it takes the installed name: a power cut never leaves a partial bundle there.
    files::syncFileSystem(staged);
    perform(operations.stop, "stop", true, target);

    // The old copy and the new one trade places in one step where the file system can (the staged name then holds
    // the old one until it goes); elsewhere the old one moves aside first.
    bool exchanged = false, movedPrevious = false;
    if (files::exists(target)) {
        if (!matches(target)) throw InstallationError(kChanged);
        exchanged = files::exchangeItems(staged, target);
        if (!exchanged) {
            files::moveItem(target, previous);
            movedPrevious = true;
        }
    }
    const auto restorePrevious = [&] {
        try {
            if (exchanged) files::exchangeItems(staged, target);
            if (movedPrevious) files::moveItem(previous, target);
        } catch (...) {}
    };

    try {
        if (!exchanged) files::moveItem(staged, target);
        files::syncFolder(parent);
        files::syncFolder(QFileInfo(parent).path()); // a folder made for it above
    } catch (...) {
        restorePrevious();
        throw;
    }

    try {
        perform(operations.launch, "launch", target, notice);
    } catch (...) {
        if (!exchanged) files::removeQuietly(target);
        restorePrevious();
        throw;
    }

    // The new copy is installed and started; a failure from here on is reported, and this process quits anyway.
    if (exchanged) files::removeItem(staged);
    if (movedPrevious) files::removeItem(previous);
    for (const QString &item : others) perform(operations.trash, "trash", item);
    return false;
}

} // namespace qn::host
