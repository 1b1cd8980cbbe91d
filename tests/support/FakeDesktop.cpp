/*
 * Stands in for the desktop services that code under test calls: a file manager, a file chooser
 * portal, a notification service and the xdg-open command. A private dbus-daemon has to be started
 * first, because the constructors of the D-Bus fakes throw without its address. Each of these
 * opens its own connection, holds its service name while it lives, records requests in the owner
 * object and answers from fields the test sets. The xdg-open fake needs no bus: it puts a script
 * first in PATH and exchanges files with it.
 */
#include "FakeDesktop.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <sys/prctl.h>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace qn::test {

namespace {

// State of the one bus of this process. The address is set only after the daemon has printed it,
// so an empty one means that no bus is ready.
struct PrivateBus {
    QString address;
    QString failure; // why it did not start
    qint64 pid = 0;
    QTemporaryDir *dir = nullptr; // left to the exit handler
};

PrivateBus &privateBus() {
    static PrivateBus bus;
    return bus;
}

void stopPrivateBus() {
    PrivateBus &bus = privateBus();
    // The check matters: kill() with pid 0 would signal the whole process group, this program
    // included.
    if (bus.pid > 0) ::kill(pid_t(bus.pid), SIGTERM);
    if (!bus.dir) return;
    // The daemon removes its socket as it ends, so the folder is emptied by name rather than recursively.
    bus.dir->setAutoRemove(false);
    // Either the daemon or this line removes the socket; remove() merely returns false for a file
    // already gone. rmdir() below needs the folder empty, so both files go first.
    QFile::remove(bus.dir->filePath(QStringLiteral("bus")));
    QFile::remove(bus.dir->filePath(QStringLiteral("bus.conf")));
    QDir().rmdir(bus.dir->path());
    delete bus.dir;
    bus.dir = nullptr;
}

// Returns an empty string on success, otherwise the reason for the failure.
QString launch(PrivateBus &bus) {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) return QStringLiteral("dbus-daemon is not installed (Debian package dbus)");
    bus.dir = new QTemporaryDir;
    if (!bus.dir->isValid()) return QStringLiteral("no temporary folder for the private bus");

    // Only this user may connect; anyone on it may own and call anything; no service is ever activated.
    const QString config = bus.dir->filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write ") + config;
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:path=%1</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n")
                   .arg(bus.dir->filePath(QStringLiteral("bus")))
                   .toUtf8());
    // Closed before the daemon starts, so that the buffered text is in the file when the daemon
    // reads it.
    file.close();

    // Left running (and never deleted) until the exit handler; it also dies with this process.
    auto *process = new QProcess;
    process->setProgram(daemon);
    // --nofork keeps the daemon a direct child, so the process id noted below is its own and the
    // death signal set below reaches it. --print-address=1 writes the address to standard output,
    // where it is read.
    process->setArguments(
        {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    process->setStandardInputFile(QProcess::nullDevice());
    // Runs in the child before the daemon is executed, and covers a crash, when exit handlers do
    // not run. Linux ties this signal to the thread that started the child, so that thread must
    // last as long as the bus is needed.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process->start(QIODevice::ReadOnly);
    if (!process->waitForStarted(10'000)) return QStringLiteral("dbus-daemon did not start: ") + process->errorString();
    bus.pid = process->processId();
    // Registered before the wait for the address, so a daemon that prints none is stopped too. The
    // static behind privateBus() was constructed earlier, so it is destroyed only after this
    // handler has run.
    std::atexit(stopPrivateBus);
    // Output may arrive in pieces, so this waits for a whole line, up to 10 s for each piece.
    while (!process->canReadLine())
        if (!process->waitForReadyRead(10'000))
            return QStringLiteral("dbus-daemon printed no address: ") +
                   QString::fromLocal8Bit(process->readAllStandardError());
    bus.address = QString::fromUtf8(process->readLine()).trimmed();
    // Points this process and its later children at the private bus. Qt keeps its session bus
    // connection once opened, so this has to happen before anything asks for sessionBus().
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    return {};
}

QDBusConnection connectTo(const QString &name) {
    const QString address = privateSessionBusAddress();
    if (address.isEmpty()) throw std::runtime_error("the private session bus is not running");
    QDBusConnection connection = QDBusConnection::connectToBus(address, name);
    if (!connection.isConnected()) throw std::runtime_error("cannot connect to the private session bus");
    return connection;
}

void own(QDBusConnection &connection, const QString &service, const QString &path, QObject *object) {
    // Exports only slots marked Q_SCRIPTABLE, under the interface named in Q_CLASSINFO. The object
    // comes before the service name, so a caller that sees the name finds the object there.
    if (!connection.registerObject(path, object, QDBusConnection::ExportScriptableSlots))
        throw std::runtime_error("cannot register " + path.toStdString());
    // Fails while another connection holds the name, so two fakes of the same kind cannot live at
    // once.
    if (!connection.registerService(service)) throw std::runtime_error("cannot own " + service.toStdString());
}

void release(const QString &name, const QString &service, const QString &path) {
    QDBusConnection connection(name);
    // The reverse of own(): the name goes first, so that callers stop finding the service before
    // its object disappears.
    connection.unregisterService(service);
    connection.unregisterObject(path);
    QDBusConnection::disconnectFromBus(name);
}

// Numbers the connection names. connectToBus() hands back the existing connection for a name
// already in use, so fakes sharing a name would share a connection.
int connectionCount = 0;

const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString fileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");

} // namespace

QString startPrivateSessionBus() {
    // Launched on the first call only; later calls return the same result, and a failure is not
    // tried again.
    static const QString result = launch(privateBus());
    return result;
}

QString privateSessionBusAddress() { return privateBus().address; }

// --- file manager ---------------------------------------------------------------------------------------------

class FakeFileManagerObject : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    explicit FakeFileManagerObject(FakeFileManager &owner) : m_owner(owner) {}

public slots:
    Q_SCRIPTABLE void ShowItems(const QStringList &uris, const QString &startupId) {
        // Recorded before the failure is sent, so a test sees refused calls as well.
        m_owner.calls.push_back({uris, startupId});
        // `failWith` is the D-Bus error name. sendErrorReply() also suppresses the normal reply
        // that would follow when the slot returns.
        if (!m_owner.failWith.isEmpty())
            sendErrorReply(m_owner.failWith, QStringLiteral("the fake file manager fails"));
    }

private:
    FakeFileManager &m_owner;
};

FakeFileManager::FakeFileManager()
    : m_connection(QStringLiteral("qn-fake-file-manager-%1").arg(++connectionCount)),
      m_object(std::make_unique<FakeFileManagerObject>(*this)) {
    QDBusConnection connection = connectTo(m_connection);
    own(connection, fileManagerService, fileManagerPath, m_object.get());
}

// The destructor's body runs before the members are destroyed, so the object is off the bus before
// it is deleted.
FakeFileManager::~FakeFileManager() { release(m_connection, fileManagerService, fileManagerPath); }

// --- portal ---------------------------------------------------------------------------------------------------

class FakePortalObject : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")

public:
    explicit FakePortalObject(FakePortal &owner) : m_owner(owner) {}

public slots:
    Q_SCRIPTABLE QDBusObjectPath OpenFile(const QString &parentWindow, const QString &title,
                                          const QVariantMap &options) {
        // The request path: the caller's unique name without ':' and with '_' for '.', then its token.
        QString token = options.value(QStringLiteral("handle_token")).toString();
        // Callers without a token get fake1, fake2 and so on, which keeps their request paths
        // apart.
        if (token.isEmpty()) token = QStringLiteral("fake%1").arg(++m_requests);
        // A caller ":1.42" with token "t" becomes "1_42", and the handle ends in
        // "/request/1_42/t". The caller can work out this path itself and listen there before it
        // calls.
        const QString sender = message().service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString handle = portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
        m_owner.calls.push_back({parentWindow, title, options, handle});

        // The reply is sent by hand so that it leaves before the Response signal. An ordinary
        // return value would go out only after the slot ends, behind the signal.
        setDelayedReply(true);
        connection().send(message().createReply(QVariant::fromValue(QDBusObjectPath(handle))));
        // With `answers` false the caller gets its handle and nothing more, as with a dialog left
        // open.
        if (m_owner.answers) {
            QDBusMessage response = QDBusMessage::createSignal(handle, QStringLiteral("org.freedesktop.portal.Request"),
                                                               QStringLiteral("Response"));
            QVariantMap results;
            // Response 0 is the portal's code for success; with any other code the results stay
            // empty.
            if (m_owner.response == 0) results.insert(QStringLiteral("uris"), m_owner.uris);
            response << m_owner.response << results;
            connection().send(response);
        }
        // Ignored, since the reply was marked as delayed and has already been sent.
        return {};
    }

private:
    FakePortal &m_owner;
    int m_requests = 0;
};

// --- notifications --------------------------------------------------------------------------------------------

class FakeNotificationsObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit FakeNotificationsObject(FakeNotifications &owner) : m_owner(owner) {}

public slots:
    Q_SCRIPTABLE QStringList GetCapabilities() { return m_owner.capabilities; }
    Q_SCRIPTABLE uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                             const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout) {
        // A replacement keeps its id and does not advance the counter: two new notifications get 1
        // and 2, replacing 1 returns 1, and the next new one gets 3. Whether the replaced id was
        // ever given out is not checked.
        const uint id = replacesId != 0 ? replacesId : ++m_last;
        m_owner.notified.push_back({id, appName, replacesId, appIcon, summary, body, actions, hints, timeout});
        return id;
    }
    // Only recorded; no NotificationClosed signal is sent from here.
    Q_SCRIPTABLE void CloseNotification(uint id) { m_owner.closed.push_back(id); }
    // Qt sends the reference parameters as further return values after the returned one, so the
    // reply holds name, vendor, version and specification version in that order.
    Q_SCRIPTABLE QString GetServerInformation(QString &vendor, QString &version, QString &specVersion) {
        vendor = QStringLiteral("quillnest tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake");
    }

private:
    FakeNotifications &m_owner;
    uint m_last = 0;
};

FakeNotifications::FakeNotifications()
    : m_connection(QStringLiteral("qn-fake-notifications-%1").arg(++connectionCount)),
      m_object(std::make_unique<FakeNotificationsObject>(*this)) {
    QDBusConnection connection = connectTo(m_connection);
    own(connection, notificationsService, notificationsPath, m_object.get());
}

FakeNotifications::~FakeNotifications() { release(m_connection, notificationsService, notificationsPath); }

void FakeNotifications::signal(const QString &name, const QVariantList &arguments) {
    // The service name doubles as the interface name here, as the two are the same for
    // notifications.
    QDBusMessage message = QDBusMessage::createSignal(notificationsPath, notificationsService, name);
    message.setArguments(arguments);
    // Sent over the connection that owns the service name, so listeners that filter signals by
    // sender accept it.
    QDBusConnection(m_connection).send(message);
}

void FakeNotifications::invoke(uint id, const QString &action) {
    signal(QStringLiteral("ActionInvoked"), {id, action});
    // Follows the action, so a listener that forgets a notification once it is closed still gets
    // the action first. 2 is the standard's reason for a dismissal by the user; the u suffix makes
    // it the unsigned type the signal declares.
    signal(QStringLiteral("NotificationClosed"), {id, 2u});
}

void FakeNotifications::dismiss(uint id) { signal(QStringLiteral("NotificationClosed"), {id, 2u}); }

FakePortal::FakePortal()
    : m_connection(QStringLiteral("qn-fake-portal-%1").arg(++connectionCount)),
      m_object(std::make_unique<FakePortalObject>(*this)) {
    QDBusConnection connection = connectTo(m_connection);
    own(connection, portalService, portalPath, m_object.get());
}

FakePortal::~FakePortal() { release(m_connection, portalService, portalPath); }

// --- xdg-open -------------------------------------------------------------------------------------------------

FakeXdgOpen::FakeXdgOpen() : m_savedPath(qgetenv("PATH")) {
    // A folder of its own for the script, so the log and control files beside it do not end up in
    // PATH.
    const QString bin = m_dir.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    QFile script(bin + QStringLiteral("/xdg-open"));
    if (!script.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the fake xdg-open");
    // Logs one argument per line and closes each run with --end--. The control files are looked up
    // on every run, so a test can change the behaviour between runs; a failure is checked first,
    // so a failing run does not sleep. The bare -- keeps printf from reading the marker as an
    // option.
    script.write(
        QStringLiteral("#!/bin/sh\n"
                       "dir='%1'\n"
                       "for argument in \"$@\"; do printf '%s\\n' \"$argument\" >> \"$dir/log\"; done\n"
                       "printf -- '--end--\\n' >> \"$dir/log\"\n"
                       "if [ -f \"$dir/fail\" ]; then cat \"$dir/fail-text\" >&2; exit \"$(cat \"$dir/fail\")\"; fi\n"
                       "if [ -f \"$dir/stay\" ]; then sleep \"$(cat \"$dir/stay\")\"; fi\n"
                       "exit 0\n")
            .arg(m_dir.path())
            .toUtf8());
    // Closed before anything runs it: the text is written out, and Linux refuses to execute a file
    // that is open for writing.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Placed first, so it hides a real xdg-open while cat and sleep are still found. An empty old
    // PATH adds no colon, because an empty entry would mean the current folder.
    qputenv("PATH", QFile::encodeName(bin) + (m_savedPath.isEmpty() ? QByteArray() : ":" + m_savedPath));
}

// Restores the PATH seen at construction, so fakes that overlap must end in reverse order.
FakeXdgOpen::~FakeXdgOpen() { qputenv("PATH", m_savedPath); }

QList<QStringList> FakeXdgOpen::runs() const {
    QFile log(m_dir.filePath(QStringLiteral("log")));
    QList<QStringList> result;
    // No log yet means no run yet.
    if (!log.open(QIODevice::ReadOnly)) return result;
    QStringList run;
    // "a\n--end--\n" splits into "a", "--end--" and an empty piece, which is skipped; the result
    // is one run with "a". Empty arguments are therefore not reported, a run without arguments
    // gives an empty list, and a run whose marker is not yet written is left out.
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line == "--end--") {
            result.push_back(run);
            run.clear();
        } else if (!line.isEmpty()) {
            run.push_back(QFile::decodeName(line));
        }
    }
    return result;
}

// Applies to every later run until succeed(), and a second call replaces the first. The files are
// complete only when this returns and closes them, so call it before the command is started.
void FakeXdgOpen::fail(int exitCode, const QByteArray &errorText) {
    QFile text(m_dir.filePath(QStringLiteral("fail-text")));
    QFile code(m_dir.filePath(QStringLiteral("fail")));
    if (!text.open(QIODevice::WriteOnly) || !code.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot set up the fake xdg-open's failure");
    text.write(errorText);
    code.write(QByteArray::number(exitCode));
}

// Ends both a failure and a stay. The error text may remain, as the script reads it only when the
// exit code file exists.
void FakeXdgOpen::succeed() {
    QFile::remove(m_dir.filePath(QStringLiteral("fail")));
    QFile::remove(m_dir.filePath(QStringLiteral("stay")));
}

// The script logs its arguments before it sleeps, so runs() can show a run that is still going.
void FakeXdgOpen::stay(std::chrono::milliseconds time) {
    QFile stay(m_dir.filePath(QStringLiteral("stay")));
    if (!stay.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot set up the fake xdg-open's stay");
    // sleep takes seconds, so 1500 ms is written as "1.500" and 250 ms as "0.250".
    stay.write(QByteArray::number(double(time.count()) / 1000.0, 'f', 3));
}

} // namespace qn::test

#include "FakeDesktop.moc"
