/*
 * Filters peers into list rows and works out the icon and texts a row shows. rebuild() keeps
 * pointers to the peers that match the search, and data() reads through them whenever a view asks.
 * The peers are not owned here and must outlive the rows that point at them.
 */
#include "ui/home/Friends.h"

namespace qn {

// The phone check ignores case and runs first; an empty or unmatched model falls back to the
// laptop.
QString deviceIcon(const QString &model) {
    const QString lower = model.toLower();
    if (lower.contains(u"android") || lower.contains(u"ios")) return QStringLiteral("smartphone");
    if (model.contains(u"Windows")) return QStringLiteral("desktop_windows");
    return QStringLiteral("laptop");
}

QString friendSummary(const Peer &peer) {
    if (peer.messages.empty())
        return peer.visitor ? QStringLiteral("网页互传访客，网页开着即可互传") : QStringLiteral("局域网设备，直接互传");
    const ChatMessage &last = *peer.messages.back();
    if (last.isText()) return last.text;
    return u'[' + (last.folder ? QStringLiteral("文件夹") : QStringLiteral("文件")) + QStringLiteral("] ") + last.name;
}

bool matchesSearch(const Peer &peer, const QString &search) {
    if (search.isEmpty()) return true;
    // The fields are joined by spaces, so a search can span two of them: "anna windows" finds a
    // peer named Anna whose model starts with Windows.
    const QString text = peer.displayName() + u' ' + peer.name + u' ' + peer.model + u' ' + peer.alias;
    return text.toLower().contains(search.toLower());
}

int onlineCount(const std::vector<Peer *> &peers) {
    return int(std::count_if(peers.begin(), peers.end(), [](const Peer *peer) { return peer->online; }));
}

int FriendsModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant FriendsModel::data(const QModelIndex &index, int role) const {
    const Peer *peer = peerAt(index.row());
    if (!peer || index.parent().isValid()) return {};
    switch (role) {
    case PeerIdRole: return peer->id;
    case DisplayNameRole: return peer->displayName();
    case OnlineRole: return peer->online;
    case SummaryRole: return friendSummary(*peer);
    case IconRole: return deviceIcon(*peer);
    // Without the empty check, a peer with an empty id would look selected when nothing is.
    case SelectedRole: return !m_selectedId.isEmpty() && peer->id == m_selectedId;
    case UnreadRole: return peer->unreadCount();
    default: return {};
    }
}

QHash<int, QByteArray> FriendsModel::roleNames() const {
    return {{PeerIdRole, "peerId"},   {DisplayNameRole, "displayName"}, {OnlineRole, "online"},
            {SummaryRole, "summary"}, {IconRole, "deviceIcon"},         {SelectedRole, "selected"},
            {UnreadRole, "unread"}};
}

int FriendsModel::rowOf(const QString &peerId) const {
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i]->id == peerId) return int(i);
    return -1;
}

void FriendsModel::rebuild(const std::vector<Peer *> &peers, const QString &search, const QString &selectedId) {
    std::vector<Peer *> rows;
    for (Peer *peer : peers)
        if (matchesSearch(*peer, search)) rows.push_back(peer);
    // Set before any signal, because a view may read SelectedRole while handling it.
    m_selectedId = selectedId;
    // This compares pointers, not contents, so changed contents or a new selection take the
    // dataChanged path, which covers every row.
    if (rows == m_rows) {
        if (!m_rows.empty()) Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1));
        return;
    }
    // Compared before the move empties `rows`. Three matches replaced by three others reset the
    // model but leave the count unannounced.
    const bool countChanges = rows.size() != m_rows.size();
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    if (countChanges) Q_EMIT countChanged();
}

} // namespace qn
