#pragma once

#include "core/models/Peer.h"

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace qn {

// The selected friend's messages in stored order, one row per message, for the conversation list. Showing the
// same friend again only touches the rows whose message changed and appends the new ones, so a long
// conversation keeps its rows, its scroll position and its speed while progress events arrive.
class MessagesModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the home state")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role {
        MessageIdRole = Qt::UserRole + 1,
        MineRole,
        IsTextRole,
        TextRole,
        NameRole,
        FolderRole,
        FooterRole,   // time under the bubble, with " · 等待对方上线" for a waiting text
        SizeLineRole, // "3 个文件 · 1.2 MB" or "1.2 MB"
        StateLabelRole,
        ShowProgressRole,
        ProgressRole, // 0..1
        ErrorRole,    // "" when none
        ActionsRole,  // [{key, text}] in display order
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Shows this peer's messages (none for null). Another peer starts a fresh list.
    void show(const Peer *peer);

    const QString &peerId() const { return m_peerId; }
    ChatMessage *messageAt(int row) const {
        return row >= 0 && row < int(m_rows.size()) ? m_rows[size_t(row)].message : nullptr;
    }

    // The card actions a message offers now, as keys: receive, resume, reject, pause, cancel, open, reveal.
    static QStringList actionsOf(const ChatMessage &message);
    static QString actionText(const QString &key, const ChatMessage &message);

Q_SIGNALS:
    void countChanged();

private:
    // What a row showed when it was last built; a row is updated when any of it differs.
    struct Row {
        ChatMessage *message;
        MessageState state;
        qint64 transferred;
        std::optional<QString> error;
        bool saved;

        static Row of(ChatMessage *message);
        bool operator==(const Row &) const = default;
    };

    QString m_peerId;
    std::vector<Row> m_rows;
};

} // namespace qn
