/*
 * Shows, replaces and closes desktop notifications over D-Bus, holding one Entry per key. show()
 * and close() only record what is wanted in the entry; the coroutine deliver() does the sending,
 * and its sending flag keeps a second one from starting for the same entry. The service's id links
 * both directions: it is stored from the reply to Notify, used to replace or close, and looked up
 * again when a signal arrives. Entries can vanish and the object can be destroyed while a call is
 * awaited, so the code checks both after each wait.
 */
#include "DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QStandardPaths>
#include <QVariantMap>

#include <qcoro/qcorodbuspendingcall.h>

#include <chrono>

namespace qn {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// Serves as the theme name, the base name of the icon file and the desktop entry sent with each
// notification, so these must stay the same.
const QString iconName = QStringLiteral("com.mossgrid.quillnest");
constexpr int callLimit = 5000; // ms; a service that hangs must not hold the next notification forever

// The "image-data" hint: raw RGBA pixels.
struct ImageData {
    QImage image;
};

// The order and types of these fields are the wire format. The conversion to RGBA8888 makes the
// constants true: alpha present, 8 bits per sample, 4 channels. An image 48 pixels wide and high
// has 192 bytes per line and 9216 bytes of data.
QDBusArgument &operator<<(QDBusArgument &argument, const ImageData &data) {
    const QImage image = data.image.convertToFormat(QImage::Format_RGBA8888);
    argument.beginStructure();
    argument << image.width() << image.height() << int(image.bytesPerLine()) << true << 8 << 4
             << QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
    argument.endStructure();
    return argument;
}

// Needed only because qDBusRegisterMetaType() requires both operators; image data is sent and
// never read back.
const QDBusArgument &operator>>(const QDBusArgument &argument, ImageData &) { return argument; }

// The installed icon's file: the bundle's own beside the program, else the one the launcher entry uses.
QString iconFile() {
    const QString relative = QStringLiteral("icons/hicolor/128x128/apps/") + iconName + QStringLiteral(".png");
    const QString bundled = QCoreApplication::applicationDirPath() + QStringLiteral("/../share/") + relative;
    if (QFileInfo(bundled).isFile()) return QFileInfo(bundled).canonicalFilePath();
    return QStandardPaths::locate(QStandardPaths::GenericDataLocation, relative);
}

QString escapeMarkup(const QString &text) { return text.toHtmlEscaped(); }

} // namespace

} // namespace qn

// Has to stand outside the namespace and before the first use of the type in a QVariant or its
// registration.
Q_DECLARE_METATYPE(qn::ImageData)

namespace qn {

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(bus) {
    // Must happen before an ImageData is sent, as QtDBus cannot marshal an unregistered type.
    qDBusRegisterMetaType<ImageData>();
    if (!m_bus.isConnected()) return;
    m_bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications() { closeAll(); }

void DesktopNotifications::closeAll() {
    // Empties the map before the calls, so a waiting deliver() finds its key missing and stops. An
    // id of 0 has nothing to close. Each call blocks for up to 500 ms, so three hung ones take
    // about 1.5 seconds.
    const auto entries = std::exchange(m_entries, {});
    if (!m_bus.isConnected()) return;
    for (const Entry &entry : entries) {
        if (entry.id == 0) continue;
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CloseNotification"));
        call << entry.id;
        m_bus.call(call, QDBus::Block, 500);
    }
}

QString DesktopNotifications::appIcon() {
    const QString file = iconFile();
    return file.isEmpty() ? iconName : file;
}

// Clearing closing lets a new show() cancel a close that was not yet carried out. If B and then C
// arrive while A is being sent, C overwrites B in wanted, and the running deliver() sends C next
// with A's id.
void DesktopNotifications::show(const QString &key, const Content &content) {
    Entry &entry = m_entries[key];
    entry.wanted = content;
    entry.closing = false;
    if (!entry.sending) {
        auto delivering = deliver(key);
        Q_UNUSED(delivering);
    }
}

void DesktopNotifications::close(const QString &key) {
    const auto it = m_entries.find(key);
    if (it == m_entries.end()) return;
    // Drops content that was not sent yet. When a call is under way, the running deliver() sees
    // closing on its next turn, by which time it knows the id to close.
    it->wanted.reset();
    it->closing = true;
    if (!it->sending) {
        auto delivering = deliver(key);
        Q_UNUSED(delivering);
    }
}

// Repeats until the entry has nothing left to do. The key is taken by value because the coroutine
// outlives the caller's reference.
QCoro::Task<> DesktopNotifications::deliver(QString key) {
    QPointer self(this);
    m_entries[key].sending = true;
    while (self) {
        const auto it = m_entries.find(key);
        if (it == m_entries.end()) co_return;
        Entry &entry = *it;
        if (entry.closing) {
            // Copies the id first, since erasing makes the iterator and the entry reference
            // invalid.
            const uint id = entry.id;
            m_entries.erase(it);
            if (id != 0 && m_bus.isConnected()) {
                QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface,
                                                                   QStringLiteral("CloseNotification"));
                call << id;
                m_bus.asyncCall(call, callLimit); // nothing waits for its answer
            }
            co_return;
        }
        // The entry stays in the map with its id, so isShown() remains true and a later show()
        // replaces this notification.
        if (!entry.wanted) {
            entry.sending = false;
            co_return;
        }
        // Takes the content out before waiting, so anything found in wanted afterwards is newer.
        const Content content = *entry.wanted;
        entry.wanted.reset();
        if (!m_bus.isConnected()) {
            failed(QStringLiteral("没有会话总线"));
            m_entries.remove(key);
            co_return;
        }
        const bool markup = co_await capabilities();
        if (!self) co_return;
        // Looks the entry up again because the map may have changed during the wait, which would
        // leave the earlier reference dangling.
        const auto current = m_entries.find(key);
        if (current == m_entries.end()) co_return;

        QStringList actions;
        // A flat list of alternating keys and labels: two actions give four strings.
        for (const Action &action : content.actions) actions << action.key << action.label;
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), iconName);
        hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
        // The uchar makes it travel as a D-Bus byte; a plain int would be sent as another type.
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
        const QString icon = appIcon();
        if (icon == iconName) {
            // Not installed (a build run from its folder): the pixels themselves.
            const QImage image(QStringLiteral(":/assets/icon/notification.png"));
            if (!image.isNull()) hints.insert(QStringLiteral("image-data"), QVariant::fromValue(ImageData{image}));
        }
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
        // The current id decides the effect: 0 creates a notification, any other value replaces
        // that one.
        call << QStringLiteral("栗舟") << current->id << icon << content.summary
             << (markup ? escapeMarkup(content.body) : content.body) << actions << hints << -1;
        const QDBusMessage reply = co_await qCoro(m_bus.asyncCall(call, callLimit)).waitForFinished();
        if (!self) co_return;
        const auto answered = m_entries.find(key);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            failed(reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
            m_capabilities.reset(); // another service may answer next time
            // Keeps the entry if newer content arrived meanwhile, and the next turn tries that.
            // Otherwise the next turn finds no entry and ends.
            if (answered != m_entries.end() && !answered->wanted) m_entries.erase(answered);
            continue;
        }
        if (answered == m_entries.end()) co_return;
        answered->id = reply.arguments().constFirst().toUInt();
    }
}

// Whether the service reads markup in bodies (asked once; every failure asks again).
QCoro::Task<bool> DesktopNotifications::capabilities() {
    // An empty list from the service still counts as an answer and is not asked for again; only an
    // unset value is.
    if (!m_capabilities) {
        QPointer self(this);
        const QDBusMessage call =
            QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
        const QDBusMessage reply = co_await qCoro(m_bus.asyncCall(call, callLimit)).waitForFinished();
        if (!self) co_return false;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            m_capabilities = reply.arguments().constFirst().toStringList();
    }
    co_return m_capabilities && m_capabilities->contains(QStringLiteral("body-markup"));
}

void DesktopNotifications::failed(const QString &why) {
    if (m_failureLogged) return;
    m_failureLogged = true;
    qInfo().noquote() << "desktop notifications unavailable:" << why;
}

QString DesktopNotifications::keyOf(uint id) const {
    // Entries still waiting for an id all hold 0, so 0 must never match.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->id == id && id != 0) return it.key();
    return {};
}

// Ids that belong to no entry, such as those of other programs' notifications, are ignored.
void DesktopNotifications::onActionInvoked(uint id, const QString &action) {
    const QString key = keyOf(id);
    if (!key.isEmpty()) Q_EMIT invoked(key, action);
}

void DesktopNotifications::onClosed(uint id, uint) {
    const QString key = keyOf(id);
    if (key.isEmpty()) return;
    Entry &entry = m_entries[key];
    // Gone from the desktop: a later show makes a new one.
    entry.id = 0;
    // While a call is under way the entry belongs to deliver(), which still needs it to store the
    // new id.
    if (!entry.sending) m_entries.remove(key);
}

} // namespace qn
