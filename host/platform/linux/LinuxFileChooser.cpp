/*
 * Turns one request for files or a folder into a list of local paths, asking the desktop portal
 * first and a Qt dialog only when the portal's opening call yields nothing usable. Both routes are
 * coroutines that keep a ChooserWait in their own frame, connect the possible outcomes to it and
 * suspend until the first one arrives. m_open admits one request at a time, and m_wait lets the
 * destructor end it. The chooser object may be gone after a co_await, so resumed code reaches its
 * members through a QPointer.
 */
#include "host/platform/linux/LinuxFileChooser.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSettings>
#include <QUrl>

#include <qcoro/qcorodbuspendingcall.h>
#include <qcoro/qcorosignal.h>

namespace qn::host {

namespace {

Q_LOGGING_CATEGORY(chooserLog, "quillnest.chooser")

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString fileChooserInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString responseSignal = QStringLiteral("Response");
// QDBusConnection takes the slot as a string, so this must match the signature of
// ChooserWait::response; a mismatch shows only at run time, as a response that is not delivered.
const char *const responseSlot = SLOT(response(uint, QVariantMap));

// Percent-encoding is undone on the way, so a file URI ending in a%20b.txt gives a name with a
// space. URLs that are not local files are dropped; if nothing else was chosen, the list is empty,
// just as after a cancel.
QStringList localPaths(const QList<QUrl> &urls) {
    QStringList paths;
    for (const QUrl &url : urls)
        if (url.isLocalFile()) paths.push_back(url.toLocalFile());
    return paths;
}

} // namespace

// The end of one open chooser: the portal's response, the dialog's accepted or rejected, or a cancellation
// (the window or the portal went away, or the chooser object closed). The first of them counts.
class ChooserWait : public QObject {
    Q_OBJECT

public:
    // Stays true once set; the slots check it first, which is what makes the first outcome final.
    bool finished = false;
    bool accepted = false;
    bool cancelled = false; // by us, not by the user
    QVariantMap results;

    // The outcome can arrive before anyone waits, for instance ahead of the reply to OpenFile. The
    // signal has then already passed, and without the check of the flag this would wait for it
    // forever.
    QCoro::Task<> untilFinished() {
        if (!finished) co_await qCoro(this, &ChooserWait::ended);
    }

public slots:
    void response(uint code, const QVariantMap &portalResults) {
        if (finished) return;
        accepted = code == 0; // 1: the user cancelled; anything else: the chooser failed
        results = portalResults;
        finish();
    }
    void accept() {
        if (finished) return;
        accepted = true;
        finish();
    }
    void reject() {
        if (!finished) finish();
    }
    void cancel() {
        if (finished) return;
        cancelled = true;
        finish();
    }

signals:
    void ended();

private:
    // The flag is set before the signal, so a receiver that runs inside the emit already sees the
    // wait as over.
    void finish() {
        finished = true;
        emit ended();
    }
};

LinuxFileChooser::LinuxFileChooser(QWindow *window, QObject *parent) : QObject(parent), m_window(window) {}

LinuxFileChooser::~LinuxFileChooser() {
    // The cancelled portal route gives an empty list, not nullopt, so choose() does not go on to
    // open the Qt dialog for an object that is going away.
    if (m_wait) m_wait->cancel();
}

QCoro::Task<QStringList> LinuxFileChooser::chooseFiles(QString confirmLabel) {
    co_return co_await choose(false, std::move(confirmLabel));
}

QCoro::Task<std::optional<QString>> LinuxFileChooser::chooseFolder(QString confirmLabel) {
    const QStringList paths = co_await choose(true, std::move(confirmLabel));
    if (paths.isEmpty()) co_return std::nullopt;
    co_return paths.front();
}

QCoro::Task<QStringList> LinuxFileChooser::choose(bool folder, QString confirmLabel) {
    if (m_open) co_return QStringList();
    m_open = true;
    QPointer self(this);
    // Set up after the busy check, so a refused second call does not clear the first one's flag.
    // If the chooser object died during a co_await, self is null and there is no flag left to
    // reset.
    const auto close = qScopeGuard([self] {
        if (self) self->m_open = false;
    });
    const QString title = folder ? QStringLiteral("选择文件夹") : QStringLiteral("选择文件");

    std::optional<QStringList> paths = co_await fromPortal(folder, confirmLabel, title);
    // Only nullopt leads to the Qt dialog. An empty list means the portal took the request and
    // nothing was chosen, and a second dialog after a cancel would be wrong.
    if (!paths && self) paths = co_await self->fromFileDialog(folder, confirmLabel, title);
    co_return paths.value_or(QStringList());
}

QString LinuxFileChooser::parentWindow() const {
    if (!m_window || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
    // The portal expects the X11 window id in hexadecimal without a prefix: 62914567 becomes
    // "x11:3c00007".
    return QStringLiteral("x11:") + QString::number(m_window->winId(), 16);
}

QCoro::Task<std::optional<QStringList>> LinuxFileChooser::fromPortal(bool folder, QString confirmLabel, QString title) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) co_return std::nullopt;
    QPointer self(this);

    // The portal answers on a request object whose path follows from our unique name and the token we pass.
    // Listen there before asking, so an answer that comes at once is not missed.
    const QString token = QStringLiteral("quillnest%1_%2").arg(QCoreApplication::applicationPid()).arg(++m_requests);
    // A unique name such as ":1.42" loses its colon and has its dots replaced, giving "1_42",
    // because object paths allow neither character. With process 900 and the first request, the
    // path ends in "/request/1_42/quillnest900_1".
    const QString sender = bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
    QString handle = portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;

    ChooserWait wait;
    m_wait = &wait;
    bus.connect(QString(), handle, requestInterface, responseSignal, &wait, responseSlot);
    // Captures handle by reference, so it disconnects whichever request object is current on
    // leaving. m_wait is cleared only while it still points to this wait.
    const auto stopListening = qScopeGuard([&] {
        bus.disconnect(QString(), handle, requestInterface, responseSignal, &wait, responseSlot);
        if (self && self->m_wait == &wait) self->m_wait = nullptr;
    });
    // A portal that exits sends no Response; without this watcher the wait would not end.
    QDBusServiceWatcher watcher(portalService, bus, QDBusServiceWatcher::WatchForUnregistration);
    connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &wait, &ChooserWait::cancel);
    if (m_window) connect(m_window, &QObject::destroyed, &wait, &ChooserWait::cancel);

    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("accept_label"), confirmLabel},
                        {QStringLiteral("modal"), true}};
    options.insert(folder ? QStringLiteral("directory") : QStringLiteral("multiple"), true);
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, fileChooserInterface, QStringLiteral("OpenFile"));
    call << parentWindow() << title << options;
    const QDBusMessage reply = co_await qCoro(bus.asyncCall(call)).waitForFinished();

    if (reply.type() != QDBusMessage::ReplyMessage) {
        // A cancellation during the call, such as the window closing or the portal leaving the
        // bus, must not open the fallback dialog, so it is told apart from a plain refusal.
        if (wait.cancelled) co_return QStringList();
        qCDebug(chooserLog) << "no portal file chooser:" << reply.errorName() << reply.errorMessage();
        co_return std::nullopt;
    }
    // Older portals ignore the token and name another request object.
    const QString actual = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (!actual.isEmpty() && actual != handle) {
        bus.disconnect(QString(), handle, requestInterface, responseSignal, &wait, responseSlot);
        // The variable itself is changed because the Close call and the clean-up guard both use it
        // later.
        handle = actual;
        bus.connect(QString(), handle, requestInterface, responseSignal, &wait, responseSlot);
    }

    co_await wait.untilFinished();
    if (wait.cancelled) {
        // Nobody waits for the dialog any more: ask the portal to close it.
        bus.asyncCall(QDBusMessage::createMethodCall(portalService, handle, requestInterface, QStringLiteral("Close")));
        co_return QStringList();
    }
    if (!wait.accepted) co_return QStringList();

    QStringList uris;
    const QVariant value = wait.results.value(QStringLiteral("uris"));
    // The list can come still marshalled as a QDBusArgument or already unpacked as strings, and
    // the two need different extraction.
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> uris;
    else
        uris = value.toStringList();
    QList<QUrl> urls;
    for (const QString &uri : uris) urls.push_back(QUrl(uri));
    co_return localPaths(urls);
}

namespace {

const QString lastFolderKey = QStringLiteral("chooser/lastFolder");

// Qt's dialog opens a folder that is among several selected items (Ctrl+A selects the subfolders too) instead of
// accepting: for sending, the files of such a selection are chosen and its folders left out.
class FilesDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    QStringList chosen; // set when the folders of a mixed selection were left out

    void accept() override {
        if (fileMode() == QFileDialog::ExistingFiles) {
            const QStringList selected = selectedFiles();
            QStringList files;
            for (const QString &path : selected)
                if (!QFileInfo(path).isDir()) files << path;
            // With a.txt and the folder sub selected, chosen becomes just a.txt and
            // QDialog::accept() closes the dialog without QFileDialog's folder handling. A single
            // folder, or a selection of folders alone, still goes to QFileDialog::accept().
            if (selected.size() > 1 && !files.isEmpty()) {
                chosen = files;
                QDialog::accept();
                return;
            }
        }
        QFileDialog::accept();
    }
};

} // namespace

QString LinuxFileChooser::startFolder() const {
    const QString last = QSettings(QStringLiteral("mossgrid"), QStringLiteral("quillnest")).value(lastFolderKey).toString();
    // The remembered folder may have been deleted or unmounted since, so it is checked on each
    // use.
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    return QDir::homePath();
}

void LinuxFileChooser::rememberFolder(const QString &folder) {
    QSettings settings(QStringLiteral("mossgrid"), QStringLiteral("quillnest"));
    settings.setValue(lastFolderKey, folder);
}

QCoro::Task<QStringList> LinuxFileChooser::fromFileDialog(bool folder, QString confirmLabel, QString title) {
    // QFileDialog is a widget, and creating one without a QApplication aborts the process.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) co_return QStringList();
    QPointer self(this);

    QPointer<FilesDialog> dialog = new FilesDialog(nullptr, title, startFolder());
    // Deletion is deferred because this coroutine may be resumed from inside one of the dialog's
    // own signals, where deleting it directly would pull the object from under its running code.
    const auto remove = qScopeGuard([dialog] {
        if (dialog) dialog->deleteLater();
    });
    dialog->setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFiles);
    if (folder) dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, confirmLabel);
    dialog->setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
    // Held above the main window, which it blocks while open.
    dialog->winId();
    // The winId() call forces the native window into being; before that, a dialog not yet shown
    // has no windowHandle() to give a parent to.
    if (m_window && dialog->windowHandle()) dialog->windowHandle()->setTransientParent(m_window);

    ChooserWait wait;
    m_wait = &wait;
    const auto forget = qScopeGuard([&] {
        if (self && self->m_wait == &wait) self->m_wait = nullptr;
    });
    connect(dialog, &QDialog::accepted, &wait, &ChooserWait::accept);
    connect(dialog, &QDialog::rejected, &wait, &ChooserWait::reject);
    connect(dialog, &QObject::destroyed, &wait, &ChooserWait::cancel);
    if (m_window) connect(m_window, &QObject::destroyed, &wait, &ChooserWait::cancel);
    // Returns at once instead of running a nested event loop, so the outcomes must be connected
    // before it.
    dialog->open();

    co_await wait.untilFinished();
    if (!dialog) co_return QStringList();
    if (!wait.accepted) {
        // Reached after a cancellation too, when the dialog may still be on screen. If closing it
        // emits rejected, the finished wait ignores that.
        dialog->close();
        co_return QStringList();
    }
    const QStringList paths = dialog->chosen.isEmpty() ? dialog->selectedFiles() : dialog->chosen;
    // For a folder its parent is remembered, so choosing /home/u/Docs reopens in /home/u with Docs
    // in view; for files it is the folder the dialog was showing.
    if (self && !paths.isEmpty()) self->rememberFolder(folder ? QFileInfo(paths.front()).absolutePath()
                                                              : dialog->directory().absolutePath());
    co_return paths;
}

} // namespace qn::host

#include "LinuxFileChooser.moc"
