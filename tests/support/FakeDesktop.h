#pragma once

// A fake Linux desktop for tests: a private D-Bus session bus, a file manager and a desktop portal on it, and a
// recording xdg-open. Nothing here talks to the real session.
//
//   if (const QString why = qn::test::startPrivateSessionBus(); !why.isEmpty()) GTEST_SKIP() << why;
//   qn::test::FakeFileManager fileManager;          // org.freedesktop.FileManager1 is now on the bus
//   qn::test::FakeXdgOpen xdgOpen;                  // xdg-open on PATH is now the recorder
//   ... code under test ...
//   EXPECT_EQ(xdgOpen.runs(), QList<QStringList>{{path}});

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <chrono>
#include <memory>

namespace qn::test {

// Starts, once per program, a private session bus: a dbus-daemon with a configuration of its own (a socket in
// a temporary folder, no service activation), and points DBUS_SESSION_BUS_ADDRESS at it. Call it before
// anything uses QDBusConnection::sessionBus(), which keeps its first connection; in a GUI program, before the
// QGuiApplication is made (Qt may connect for accessibility). The daemon is killed when the program exits.
// Returns an empty text when the bus runs, else why it could not start (e.g. dbus-daemon is missing), for
// GTEST_SKIP. Safe to call again: later calls report the first result.
QString startPrivateSessionBus();

// The private bus's address; empty before startPrivateSessionBus succeeded.
QString privateSessionBusAddress();

// org.freedesktop.FileManager1 on the private bus, on a connection of its own, for as long as it lives.
// Throws std::runtime_error when the bus is not running or the name is taken.
class FakeFileManager {
public:
    struct Call {
        QStringList uris;
        QString startupId;
    };

    FakeFileManager();
    ~FakeFileManager();

    // Every ShowItems call, in order.
    QList<Call> calls;
    // When not empty, ShowItems answers with an error of this D-Bus name (and still records the call).
    QString failWith;

private:
    QString m_connection;
    std::unique_ptr<QObject> m_object;
};

// org.freedesktop.portal.Desktop with the FileChooser interface on the private bus, on a connection of its own.
// OpenFile returns the request handle the portal documentation prescribes (built from the caller's unique name
// and its "handle_token" option) and right after it sends that request's Response signal.
// Throws std::runtime_error when the bus is not running or the name is taken.
class FakePortal {
public:
    struct Call {
        QString parentWindow;
        QString title;
        QVariantMap options;
        QString handle; // the request object path it answered
    };

    FakePortal();
    ~FakePortal();

    // Every OpenFile call, in order.
    QList<Call> calls;
    // The answer: response 0 with "uris" = uris (the user chose them), 1 (cancelled) or 2 (failed).
    uint response = 0;
    QStringList uris;
    // When false, OpenFile returns the handle but no Response follows (the chooser stays open).
    bool answers = true;

private:
    QString m_connection;
    std::unique_ptr<QObject> m_object;
};

// org.freedesktop.Notifications on the private bus, on a connection of its own: records Notify and
// CloseNotification, answers GetCapabilities, and sends ActionInvoked and NotificationClosed when told to, as a
// notification daemon does when the user clicks. Throws std::runtime_error when the bus is not running or the name
// is taken.
class FakeNotifications {
public:
    struct Notification {
        uint id; // the id it answered
        QString appName;
        uint replacesId;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions; // key, label, key, label, …
        QVariantMap hints;
        int timeout;
    };

    FakeNotifications();
    ~FakeNotifications();

    QList<Notification> notified; // every Notify, in order
    QList<uint> closed;           // every CloseNotification
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};

    // The user picked the action (or clicked the notification: "default"); the notification then goes, as
    // daemons do.
    void invoke(uint id, const QString &action);
    // The user dismissed it.
    void dismiss(uint id);

private:
    QString m_connection;
    std::unique_ptr<QObject> m_object;
    void signal(const QString &name, const QVariantList &arguments);
};

// A recording xdg-open: a shell script in a temporary folder put first on PATH for as long as this lives.
// Each run appends its arguments to a log, one per line, and a line "--end--" after them.
class FakeXdgOpen {
public:
    FakeXdgOpen();
    ~FakeXdgOpen(); // puts PATH back

    // The arguments of every run so far, in order.
    QList<QStringList> runs() const;
    // From now on each run writes errorText to its error output and exits with exitCode (still recording).
    void fail(int exitCode, const QByteArray &errorText);
    // From now on each run succeeds again.
    void succeed();
    // From now on each run records, then stays for that long before it succeeds (a viewer run in the foreground).
    void stay(std::chrono::milliseconds time);

private:
    QTemporaryDir m_dir;
    QByteArray m_savedPath;
};

} // namespace qn::test
