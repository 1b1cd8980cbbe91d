#include "ui/home/MessageAlerts.h"

#include "core/engine/LanEngine.h"
#include "core/models/Peer.h"
#include "ui/common/Labels.h"
#include "ui/home/QuillnestHomeState.h"

namespace qn {

namespace {

constexpr qsizetype previewLength = 200;

// A text message's first characters (a pair of surrogates is never cut), or what a file or folder offer is.
QString preview(const ChatMessage &message) {
    if (message.isText()) {
        if (message.text.size() <= previewLength) return message.text;
        qsizetype end = previewLength;
        if (message.text.at(end - 1).isHighSurrogate()) --end;
        return message.text.left(end) + QStringLiteral("…");
    }
    qint64 size = 0;
    int files = 0;
    for (const ManifestEntry &entry : message.entries) {
        if (entry.directory) continue;
        size += entry.size;
        ++files;
    }
    if (message.folder)
        return QStringLiteral("发来文件夹 %1 · %2 个文件").arg(message.name, QString::number(files));
    return QStringLiteral("发来文件 %1 · %2").arg(message.name, bytes(size));
}

// The one unread offer still waiting for an answer, if exactly one waits.
const ChatMessage *loneOffer(const Peer &peer) {
    const ChatMessage *found = nullptr;
    for (auto i = std::size_t(std::max<qsizetype>(peer.readCount, 0)); i < peer.messages.size(); ++i) {
        const ChatMessage &message = *peer.messages[i];
        if (message.mine || message.isText() || message.state != MessageState::pending) continue;
        if (found) return nullptr;
        found = &message;
    }
    return found;
}

QString offerKey(const ChatMessage &offer) { return QStringLiteral("receive:") + offer.id; }

} // namespace

DesktopNotifications::Content notificationContent(const Peer &peer) {
    DesktopNotifications::Content content;
    content.summary = peer.displayName();
    const ChatMessage *latest = nullptr;
    for (auto it = peer.messages.rbegin(); it != peer.messages.rend() && !latest; ++it)
        if (!(*it)->mine) latest = it->get();
    const int unread = peer.unreadCount();
    const QString text = latest ? preview(*latest) : QString();
    content.body = unread > 1 ? QStringLiteral("%1 条新消息\n").arg(unread) + text : text;
    content.actions = {{QStringLiteral("default"), QStringLiteral("查看")}, {QStringLiteral("view"), QStringLiteral("查看")}};
    // As on its card: an offer is received only while its sender is online.
    if (const ChatMessage *offer = loneOffer(peer); offer && peer.online)
        content.actions.push_back({offerKey(*offer), QStringLiteral("接收")});
    return content;
}

MessageAlerts::MessageAlerts(QuillnestHomeState &home) : QObject(&home), m_home(home) {}

void MessageAlerts::setNotifications(DesktopNotifications *notifications) {
    if (m_notifications) disconnect(m_notifications, nullptr, this, nullptr);
    m_notifications = notifications;
    if (notifications) connect(notifications, &DesktopNotifications::invoked, this, &MessageAlerts::act);
}

bool MessageAlerts::isVisible(const Peer &peer) const {
    const FoldState &fold = *m_home.fold();
    // A panel or dialog above the workspace hides the conversation.
    if (m_home.selected != &peer || fold.folded || fold.collapsing || fold.panelOpen || m_home.settingsOpen)
        return false;
    try {
        return m_home.windowManager.isFocused() && m_home.windowManager.isVisible();
    } catch (const std::exception &) {
        return false;
    }
}

int MessageAlerts::unreadTotal() const {
    int total = 0;
    for (const auto &peer : m_home.store.peers) total += peer->unreadCount();
    return total;
}

void MessageAlerts::arrived(const QString &peerId, const QString &) {
    if (!m_notifications || !m_home.store.notifications) return;
    const Peer *peer = m_home.store.peer(peerId);
    if (!peer || isVisible(*peer) || peer->unreadCount() == 0) return;
    m_notifications->show(peer->id, notificationContent(*peer));
}

void MessageAlerts::markVisibleRead() {
    if (!m_home.selected || !isVisible(*m_home.selected) || !m_home.selected->markRead()) return;
    m_home.launch(m_home.store.save());
}

void MessageAlerts::update() {
    if (m_notifications)
        for (const auto &peer : m_home.store.peers)
            if (m_notifications->isShown(peer->id) && (!m_home.store.notifications || peer->unreadCount() == 0))
                m_notifications->close(peer->id);
    const int total = unreadTotal();
    const QString title = total > 0 ? QStringLiteral("(%1) 栗舟").arg(total) : QStringLiteral("栗舟");
    if (title == m_title) return;
    try {
        m_home.windowManager.setTitle(title);
        m_title = title;
    } catch (const std::exception &) {}
}

void MessageAlerts::act(const QString &peerId, const QString &action) {
    if (action == u"default" || action == u"view") {
        m_home.launch(view(peerId));
        return;
    }
    if (!action.startsWith(u"receive:")) return;
    Peer *peer = m_home.store.peer(peerId);
    ChatMessage *offer = peer ? peer->message(action.mid(8)) : nullptr;
    LanEngine *engine = m_home.engine();
    if (!offer || offer->mine || !engine) return;
    if (!peer->online) {
        // Gone offline since: the conversation shows the offer, waiting, and why.
        m_home.launch(view(peerId));
        m_home.notify(QStringLiteral("对方已离线，上线后再接收"));
        return;
    }
    // What the card's "接收" would do, in the state the offer is in now.
    if (offer->state == MessageState::pending || offer->state == MessageState::paused)
        m_home.launch(engine->receive(*peer, *offer));
    // Acted upon: its 接收 would do nothing more. The badge stays until the conversation is seen.
    if (m_notifications) m_notifications->close(peerId);
}

void MessageAlerts::closeAll() {
    if (m_notifications) m_notifications->closeAll();
}

QCoro::Task<> MessageAlerts::view(QString peerId) {
    QPointer self(this);
    QuillnestHomeState &home = m_home;
    Peer *peer = home.store.peer(peerId);
    if (!peer) co_return;
    const int firstUnread = int(std::min<qsizetype>(peer->readCount, qsizetype(peer->messages.size())));
    if (home.fold()->folded) {
        co_await home.fold()->collapse();
        if (!self || home.fold()->folded) co_return;
    }
    home.windowManager.show();
    home.windowManager.focus();
    Q_EMIT home.closeDialogsRequested(); // nothing may cover the conversation asked for
    peer = home.store.peer(peerId);
    if (!peer) co_return;
    if (home.selected != peer) home.select(peer);
    home.conversation()->reveal(firstUnread);
}

} // namespace qn
