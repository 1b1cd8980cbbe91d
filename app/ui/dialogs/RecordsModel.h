#pragma once

#include "core/models/Peer.h"

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace qn {

// The rows of the records dialog: one friend's messages, newest first, kept when their text or name contains
// the search. It shows the messages as they were when it was last filled; it does not follow engine changes.
class RecordsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the home state")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)

public:
    enum Role { MessageIdRole = Qt::UserRole + 1, TitleRole, SubtitleRole, TappableRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Fills the rows for this peer with an empty search.
    void show(const Peer *peer);
    const QString &search() const { return m_search; }
    // Stores the text lower-cased and fills the rows again.
    void setSearch(const QString &text);

    ChatMessage *messageAt(int row) const {
        return row >= 0 && row < int(m_rows.size()) ? m_rows[size_t(row)] : nullptr;
    }

    // The row texts, also used by tests.
    static QString titleOf(const ChatMessage &message);
    static QString subtitleOf(const ChatMessage &message);

Q_SIGNALS:
    void countChanged();
    void searchChanged();

private:
    void fill();

    const Peer *m_peer = nullptr;
    QString m_search;
    std::vector<ChatMessage *> m_rows;
};

} // namespace qn
