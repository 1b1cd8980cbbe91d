#pragma once

// What the window benches share: a private home, waiting on the event loop, finding items by name.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickItem>
#include <QSettings>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace bench {

// Data folder, settings and XDG folders all under one folder, so a run never touches the user's own.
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

// Runs the event loop until `done` holds (asked every `poll`) or the limit passes; true when it held.
inline bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
    if (done()) return true;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    QTimer timer;
    timer.setInterval(poll);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() >= limit.count()) loop.quit();
    });
    timer.start();
    loop.exec();
    return done();
}

// The first item with this object name below `root` (itself included), depth first.
inline QQuickItem *findItem(QQuickItem *root, const QString &name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem *child : root->childItems())
        if (QQuickItem *found = findItem(child, name)) return found;
    return nullptr;
}

} // namespace bench
