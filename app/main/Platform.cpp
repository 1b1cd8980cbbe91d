#include "Platform.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QSysInfo>

namespace qn {

namespace {

QString readLine(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readLine(4096)).trimmed();
}

// PRETTY_HOSTNAME from /etc/machine-info, the file hostnamectl keeps it in.
QString prettyHostName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) continue;
        QString value = line.mid(16);
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return value.trimmed();
    }
    return {};
}

QString existingFolder(QStandardPaths::StandardLocation location) {
    const QString path = QStandardPaths::writableLocation(location);
    if (path.isEmpty() || path == QDir::homePath() || !QDir(path).exists()) return {};
    return path;
}

} // namespace

DeviceInfo deviceInfo() {
    DeviceInfo info;
    info.computerName = prettyHostName();
    if (info.computerName.isEmpty()) info.computerName = QSysInfo::machineHostName();
    if (info.computerName.isEmpty()) info.computerName = QStringLiteral("Linux");
    info.model = readLine(QStringLiteral("/sys/class/dmi/id/product_name"));
    if (info.model.isEmpty()) info.model = QStringLiteral("Linux PC");
    return info;
}

QString downloadsFolder() { return existingFolder(QStandardPaths::DownloadLocation); }

QString documentsFolder() {
    const QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return path.isEmpty() ? QDir::homePath() + QStringLiteral("/Documents") : path;
}

QString supportFolder() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/com.mossgrid.quillnest");
}

} // namespace qn
