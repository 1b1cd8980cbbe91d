/*
 * Reads facts about the machine, the bundle, the user's folders and the motion setting from system
 * files, environment variables and Qt's standard paths. A lookup that finds nothing ends in a
 * fallback or an empty string, not an error. The classes look again on every call, while
 * reduceMotion keeps its first answer.
 */
#include "embedder/LinuxServices.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>

#include <nlohmann/json.hpp>

namespace qn::platform {

namespace {

// An unreadable file and a blank first line both give an empty string, so callers need one test.
QString readLine(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readLine(4096)).trimmed();
}

// PRETTY_HOSTNAME=… in /etc/machine-info, with optional shell quoting.
QString prettyHostName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME="))) continue;
        QString value = line.mid(16);
        // The size test keeps a lone quote from counting as its own pair. Mismatched quotes stay
        // in the name.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return value.trimmed();
    }
    return {};
}

} // namespace

QString LinuxDeviceInfo::computerName() const {
    QString name = prettyHostName();
    if (name.isEmpty()) name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("Linux") : name;
}

QString LinuxDeviceInfo::model() const {
    const QString product = readLine(QStringLiteral("/sys/class/dmi/id/product_name"));
    return product.isEmpty() ? QStringLiteral("Linux PC") : product;
}

LinuxPackageInfo::LinuxPackageInfo(QString bundlePath, QString fallbackVersion)
    : m_bundlePath(std::move(bundlePath)), m_fallbackVersion(std::move(fallbackVersion)) {}

QString LinuxPackageInfo::version() const {
    QFile file(m_bundlePath + QStringLiteral("/bundle.json"));
    // An empty bundle path would make this /bundle.json at the root, so it is not opened.
    if (!m_bundlePath.isEmpty() && file.open(QIODevice::ReadOnly)) {
        const auto json = nlohmann::json::parse(file.read(65536).toStdString(), nullptr, /*allow_exceptions=*/false);
        if (json.is_object() && json.contains("version") && json["version"].is_string()) {
            const QString version = QString::fromStdString(json["version"].get<std::string>());
            if (!version.isEmpty()) return version;
        }
    }
    return m_fallbackVersion;
}

QString LinuxStandardFolders::downloads() const {
    const QString path = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Without an XDG setting Qt may answer the home folder itself; that is no Downloads folder.
    if (path.isEmpty() || path == QDir::homePath() || !QDir(path).exists()) return {};
    return path;
}

QString LinuxStandardFolders::documents() const {
    const QString path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return path.isEmpty() ? QDir::homePath() + QStringLiteral("/Documents") : path;
}

QString LinuxStandardFolders::applicationSupport() const {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME counts as unset, since it would depend on the working directory.
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/com.mossgrid.quillnest");
}

bool reduceMotion() {
    // The first call may block for a second or more while gsettings runs; later calls return the
    // stored answer.
    static const bool reduce = [] {
        if (qEnvironmentVariable("QUILLNEST_REDUCE_MOTION") == u"1") return true;
        const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
        if (gsettings.isEmpty()) return false;
        QProcess process;
        process.start(gsettings, {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                                  QStringLiteral("enable-animations")});
        // Also false when the program could not start. A slow one is killed and waited for, so
        // that the QProcess is not destroyed while its child runs.
        if (!process.waitForFinished(1000)) {
            process.kill();
            process.waitForFinished(1000);
            return false;
        }
        // Animations switched off means less motion, hence the test for false; a failed query
        // counts as no such wish.
        return process.exitCode() == 0 && process.readAllStandardOutput().trimmed() == "false";
    }();
    return reduce;
}

} // namespace qn::platform
