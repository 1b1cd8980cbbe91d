#pragma once

// Runs cutfs (the power-cut file system) on a backing folder for a test: mount, cut the power, mount again on
// what survived.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <chrono>

namespace qn::test {

class CutFs {
public:
    // The program and the preload library, from the build.
    static QString program() { return QStringLiteral(QN_CUTFS); }
    static QString syncLibrary() { return QStringLiteral(QN_CUTFS_SYNC); }
    // Why this machine cannot run it, or empty.
    static QString unavailable() {
        if (program().isEmpty()) return QStringLiteral("built without libfuse3 (scripts/deps installs libfuse3-dev)");
        if (!QFile::exists(QStringLiteral("/dev/fuse"))) return QStringLiteral("no /dev/fuse");
        if (QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty())
            return QStringLiteral("fusermount3 is not installed (scripts/deps installs fuse3)");
        return {};
    }

    CutFs(const QString &backing, const QString &mount) : m_backing(backing), m_mount(mount) {
        QDir().mkpath(backing);
        QDir().mkpath(mount);
    }
    ~CutFs() { unmount(); }

    const QString &mountPoint() const { return m_mount; }
    // The last mount failed because this machine does not let FUSE mount (a container without the right), not
    // because of the file system itself.
    bool refusedBySystem() const {
        for (const char *reason : {"Operation not permitted", "Permission denied", "fuse: device not found",
                                   "fusermount3: option allow_other only allowed", "No such device"})
            if (m_log.contains(QLatin1String(reason))) return true;
        return false;
    }
    const QString &backing() const { return m_backing; }
    QString log() const { return m_log; }

    // Mounts (again) on the backing folder as it is; false with the reason in log() when it did not come up.
    bool mount() {
        unmount();
        m_daemon = std::make_unique<QProcess>();
        m_daemon->setProcessChannelMode(QProcess::MergedChannels);
        m_daemon->start(program(), {m_backing, m_mount});
        if (!m_daemon->waitForStarted(5000)) return fail(QStringLiteral("cutfs did not start"));
        for (int i = 0; i < 200; ++i) {
            if (status().startsWith("live")) return true;
            if (m_daemon->state() == QProcess::NotRunning) break;
            QThread::msleep(10);
        }
        return fail(QStringLiteral("cutfs did not mount"));
    }

    // Drops everything that was not made durable; from now on every operation on the mount fails. With
    // `metadataCommitted` the file system had just committed its journal: folders keep every entry, files only
    // their synced data.
    bool cut(bool metadataCommitted = false) {
        QFile control(m_mount + QStringLiteral("/.cutfs"));
        if (!control.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return fail(QStringLiteral("no control file"));
        const QByteArray command = metadataCommitted ? "cut metadata" : "cut";
        return control.write(command) == command.size();
    }

    // Cuts by itself right after the n-th change from now (a write, creation, removal, rename or sync), or the
    // n-th rename.
    bool arm(quint64 n, bool metadataCommitted = false, bool renames = false) {
        QFile control(m_mount + QStringLiteral("/.cutfs"));
        if (!control.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return fail(QStringLiteral("no control file"));
        const QByteArray command = "arm " + QByteArray::number(n) + (metadataCommitted ? " metadata" : "") +
                                   (renames ? " renames" : "");
        return control.write(command) == command.size();
    }
    // The changes (or renames) made since the mount; -1 once the power is cut.
    qint64 changes(bool renames = false) const {
        const QList<QByteArray> now = status().trimmed().split(' ');
        return now.size() == 3 && now[0] == "live" ? now[renames ? 2 : 1].toLongLong() : -1;
    }
    bool isCut() const { return status() == "cut\n"; }

    // Unmounts; the programs using it must have ended.
    void unmount() {
        if (!m_daemon) return;
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-q"), m_mount});
        if (!m_daemon->waitForFinished(5000)) {
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_mount});
            if (!m_daemon->waitForFinished(5000)) {
                m_daemon->kill();
                m_daemon->waitForFinished(5000);
            }
        }
        m_log += QString::fromLocal8Bit(m_daemon->readAll());
        m_daemon.reset();
    }

private:
    QString m_backing;
    QString m_mount;
    QString m_log;
    std::unique_ptr<QProcess> m_daemon;

    QByteArray status() const {
        QFile control(m_mount + QStringLiteral("/.cutfs"));
        return control.open(QIODevice::ReadOnly) ? control.readAll() : QByteArray();
    }
    bool fail(const QString &why) {
        if (m_daemon) m_log += QString::fromLocal8Bit(m_daemon->readAll());
        m_log += why + u'\n';
        return false;
    }
};

} // namespace qn::test
