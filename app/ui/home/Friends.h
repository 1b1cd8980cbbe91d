#pragma once

#include "core/models/Peer.h"

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace qn {

// The Material Icons ligature for a peer's device: "smartphone", "desktop_windows" or "laptop".
QString deviceIcon(const QString &model);
// A browser of 网页互传 shows a globe.
inline QString deviceIcon(const Peer &peer) { return peer.visitor ? QStringLiteral("language") : deviceIcon(peer.model); }

// The grey line under a friend's name: its last message, or the default line when it has none.
QString friendSummary(const Peer &peer);

// Whether the peer matches the friends search (an empty search matches every peer).
bool matchesSearch(const Peer &peer, const QString &search);

// Peers whose online flag is set.
int onlineCount(const std::vector<Peer *> &peers);

// The rows of the friends column: the store's peers that match the search, in stored order.
class FriendsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the home state")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { PeerIdRole = Qt::UserRole + 1, DisplayNameRole, OnlineRole, SummaryRole, IconRole, SelectedRole, UnreadRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Takes the rows again. The same peers in the same order only refresh the rows' contents, so the list keeps
    // its scroll position while messages and online states change.
    void rebuild(const std::vector<Peer *> &peers, const QString &search, const QString &selectedId);

    // The row of that friend, or -1.
    Q_INVOKABLE int rowOf(const QString &peerId) const;
    Peer *peerAt(int row) const { return row >= 0 && row < int(m_rows.size()) ? m_rows[size_t(row)] : nullptr; }
    const std::vector<Peer *> &rows() const { return m_rows; }

Q_SIGNALS:
    void countChanged();

private:
    std::vector<Peer *> m_rows;
    QString m_selectedId;
};

} // namespace qn
