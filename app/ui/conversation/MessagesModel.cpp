/*
 * Keeps one peer's messages as list rows and tells views just what changed. show() stores a
 * snapshot of each message's changing fields beside a pointer to the message; called again for the
 * same peer, it compares fresh snapshots with the stored ones and signals the ranges that differ.
 * data() reads through the pointer, so it returns present values, and the snapshots serve to
 * decide when to signal. The rows don't own the messages, so a message must outlive the row that
 * points at it.
 */
#include "ui/conversation/MessagesModel.h"

#include "ui/common/Labels.h"

namespace qn {

// A view is told of a change when one of these fields differs. A role that depends on another
// changing field needs that field here too, or rows keep their old look. The saved path counts
// just as present or absent, since its presence decides whether "open" and "reveal" are offered.
MessagesModel::Row MessagesModel::Row::of(ChatMessage *message) {
    return Row{message, message->state, message->transferred, message->error, message->savedPath.has_value()};
}

int MessagesModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

// The order of the keys is the order of the card's buttons. A pending offer from the friend gives
// "receive" then "reject"; a completed one without a saved path gives none. One's own file can be
// cancelled until it reaches a terminal state.
QStringList MessagesModel::actionsOf(const ChatMessage &message) {
    QStringList keys;
    if (message.isText()) return keys;
    const MessageState state = message.state;
    if (!message.mine) {
        if (state == MessageState::pending) keys << QStringLiteral("receive") << QStringLiteral("reject");
        if (state == MessageState::paused) keys << QStringLiteral("resume");
        if (state == MessageState::transferring) keys << QStringLiteral("pause");
        if (state == MessageState::completed && message.savedPath)
            keys << QStringLiteral("open") << QStringLiteral("reveal");
    } else if (!message.terminal()) {
        keys << QStringLiteral("cancel");
    }
    return keys;
}

QString MessagesModel::actionText(const QString &key, const ChatMessage &message) {
    if (key == u"receive") return QStringLiteral("接收");
    if (key == u"resume") return QStringLiteral("继续接收");
    if (key == u"reject") return QStringLiteral("拒绝");
    if (key == u"pause") return QStringLiteral("暂停");
    if (key == u"cancel") return QStringLiteral("取消");
    if (key == u"open") return message.folder ? QStringLiteral("打开文件夹") : QStringLiteral("打开文件");
    if (key == u"reveal") return QStringLiteral("所在位置");
    return {};
}

QVariant MessagesModel::data(const QModelIndex &index, int role) const {
    // An invalid index has row -1, which messageAt() answers with null, so one check covers it and
    // rows past the end.
    const ChatMessage *message = messageAt(index.row());
    if (!message || index.parent().isValid()) return {};
    const ChatMessage &m = *message;
    switch (role) {
    case MessageIdRole: return m.id;
    case MineRole: return m.mine;
    case IsTextRole: return m.isText();
    case TextRole: return m.text;
    case NameRole: return m.name;
    case FolderRole: return m.folder;
    case FooterRole: {
        QString footer = timeLabel(m.createdAt);
        if (m.isText() && m.state == MessageState::queued) footer += QStringLiteral(" · 等待对方上线");
        return footer;
    }
    case SizeLineRole:
        if (m.folder) return QString::number(m.count()) + QStringLiteral(" 个文件 · ") + bytes(m.size());
        // A received file shows the start of the digest it was verified by (a browser's upload: the one worked out
        // as it arrived).
        if (!m.mine && m.state == MessageState::completed && m.entries.size() == 1 &&
            m.entries.front().digest != ManifestEntry::unknownDigest())
            return bytes(m.size()) + QStringLiteral(" · SHA-256 ") + m.entries.front().digest.left(12) + u'…';
        return bytes(m.size());
    case StateLabelRole: return stateLabel(m);
    case ShowProgressRole: return m.state == MessageState::transferring || m.state == MessageState::paused;
    case ProgressRole: return progressOf(m);
    case ErrorRole: return m.error.value_or(QString());
    case ActionsRole: {
        QVariantList actions;
        for (const QString &key : actionsOf(m))
            actions.push_back(QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("text"), actionText(key, m)}});
        return actions;
    }
    default: return {};
    }
}

QHash<int, QByteArray> MessagesModel::roleNames() const {
    return {{MessageIdRole, "messageId"},
            {MineRole, "mine"},
            {IsTextRole, "isText"},
            {TextRole, "text"},
            {NameRole, "name"},
            {FolderRole, "folder"},
            {FooterRole, "footer"},
            {SizeLineRole, "sizeLine"},
            {StateLabelRole, "stateLabel"},
            {ShowProgressRole, "showProgress"},
            {ProgressRole, "progress"},
            {ErrorRole, "error"},
            {ActionsRole, "actions"}};
}

void MessagesModel::show(const Peer *peer) {
    const QString id = peer ? peer->id : QString();
    if (id != m_peerId) {
        // Taken before the rows are cleared, while the old list can still be compared. Going from
        // an empty list to another empty one resets the model without countChanged.
        const bool countChanges = !m_rows.empty() || (peer && !peer->messages.empty());
        beginResetModel();
        m_peerId = id;
        m_rows.clear();
        if (peer) {
            m_rows.reserve(peer->messages.size());
            for (const auto &message : peer->messages) m_rows.push_back(Row::of(message.get()));
        }
        endResetModel();
        if (countChanges) Q_EMIT countChanged();
        return;
    }
    // Null gets here when no peer was shown before either, as both ids are then empty; the code
    // below dereferences the peer.
    if (!peer) return;

    // Messages are only ever appended, so the rows built so far still name the same messages in order.
    const size_t known = std::min(m_rows.size(), peer->messages.size());
    // Neighbouring changed rows are joined into one signal. With five rows of which 1, 2 and 4
    // changed, this emits dataChanged for 1 to 2, then for 4 alone.
    size_t first = 0;
    while (first < known) {
        Row now = Row::of(peer->messages[first].get());
        if (now == m_rows[first]) {
            ++first;
            continue;
        }
        size_t last = first;
        m_rows[first] = std::move(now);
        while (last + 1 < known) {
            Row next = Row::of(peer->messages[last + 1].get());
            if (next == m_rows[last + 1]) break;
            m_rows[++last] = std::move(next);
        }
        Q_EMIT dataChanged(index(int(first)), index(int(last)));
        first = last + 1;
    }
    if (peer->messages.size() > m_rows.size()) {
        // beginInsertRows() takes an inclusive range and must come before the vector grows: with 5
        // rows and 7 messages it announces 5 to 6.
        const int from = int(m_rows.size());
        beginInsertRows({}, from, int(peer->messages.size()) - 1);
        for (size_t i = m_rows.size(); i < peer->messages.size(); ++i)
            m_rows.push_back(Row::of(peer->messages[i].get()));
        endInsertRows();
        Q_EMIT countChanged();
    }
}

} // namespace qn
