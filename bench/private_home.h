#pragma once

// A private home for a window bench: data folder, settings and XDG folders all under one folder, so a run never
// touches the user's own.

#include <QByteArray>
#include <QDir>
#include <QSettings>
#include <QString>

namespace bench {

inline void usePrivateHome(const QString &home) {
    for (const char *folder : {"data", "config", "share", "cache", "Downloads", "Documents"})
        QDir().mkpath(home + u'/' + QLatin1String(folder));
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_DOWNLOAD_DIR", (home + QStringLiteral("/Downloads")).toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (home + QStringLiteral("/Documents")).toUtf8());
    qputenv("QUILLNEST_DATA_DIR", (home + QStringLiteral("/data")).toUtf8());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home + QStringLiteral("/config"));
}

} // namespace bench
