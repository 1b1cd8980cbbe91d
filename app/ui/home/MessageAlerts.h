#pragma once

#include "services/notifications/DesktopNotifications.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace qn {

struct Peer;
class QuillnestHomeState;

// What a friend's desktop notification says of its unread messages: its name; the latest message, with the count
// above it when there are several; "查看", and "接收" when exactly one unread offer waits and its sender is online.
DesktopNotifications::Content notificationContent(const Peer &peer);

// Unread marks and desktop notifications of new messages. A friend's messages count as read once its conversation
// is shown in the active, unfolded window; a new message anywhere else is notified (when the setting is on), one
// notification per friend, replaced as more arrive and closed once the conversation has been read.
class MessageAlerts : public QObject {
    Q_OBJECT

public:
    explicit MessageAlerts(QuillnestHomeState &home);

    // None: the marks only.
    void setNotifications(DesktopNotifications *notifications);
    DesktopNotifications *notifications() const { return m_notifications; }

    // The engine stored a new message from that peer.
    void arrived(const QString &peerId, const QString &messageId);
    // Before a rebuild: the conversation in view counts as read (saved in the background).
    void markVisibleRead();
    // After a rebuild: notifications of read conversations close; the window's title carries the unread count.
    void update();
    // The peer's conversation is what the user sees: selected, unfolded, in the active window.
    bool isVisible(const Peer &peer) const;
    int unreadTotal() const;

    // A notification's action: "default" or "view" shows the conversation at its first unread message,
    // "receive" accepts the one offer it named.
    void act(const QString &peerId, const QString &action);
    QCoro::Task<> view(QString peerId);
    // At exit: no notification outlives the app.
    void closeAll();

private:
    QuillnestHomeState &m_home;
    QPointer<DesktopNotifications> m_notifications;
    QString m_title;
};

} // namespace qn
