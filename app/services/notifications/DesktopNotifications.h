#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace qn {

// Notifications on the desktop through its notification service (org.freedesktop.Notifications on the session
// bus): one per key, replaced in place as it changes and closed on request. Without a service (no session bus, no
// notification daemon) nothing fails: each notification is dropped, and that is logged once.
class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    struct Action {
        QString key; // "default" is a click on the notification itself
        QString label;
    };
    struct Content {
        QString summary; // plain text
        QString body;    // plain text; escaped where the service reads markup
        QList<Action> actions;
    };

    explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~DesktopNotifications() override; // closes what is shown

    // Shows the key's notification, or replaces the one shown. Calls for one key reach the service in order; a
    // content superseded while a call is under way is never sent.
    void show(const QString &key, const Content &content);
    // Takes the key's notification down, if one is shown (or about to be).
    void close(const QString &key);
    bool isShown(const QString &key) const { return m_entries.contains(key); }
    // Takes every notification down at once, waiting briefly for the service (the app is about to end).
    void closeAll();

    // What is sent as the app's icon: the installed icon's file when there is one, else its theme name.
    static QString appIcon();

Q_SIGNALS:
    // The user picked an action of the key's notification, or clicked it ("default").
    void invoked(const QString &key, const QString &action);

private:
    struct Entry {
        uint id = 0;                   // the service's id; 0 until it answered
        std::optional<Content> wanted; // to send next
        bool sending = false;
        bool closing = false;
    };

    QCoro::Task<> deliver(QString key);
    QCoro::Task<bool> capabilities();
    void failed(const QString &why);
    QString keyOf(uint id) const;

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    QHash<QString, Entry> m_entries;
    std::optional<QStringList> m_capabilities;
    bool m_failureLogged = false;
};

} // namespace qn
