/*
 * Lists one peer's messages newest first, filtered by a search text. show() and setSearch() both
 * end in fill(), which rebuilds the whole list inside a model reset. The peer pointer is kept for
 * later searches and the rows point into its messages, so both must stay alive while the model
 * shows them.
 */
#include "ui/dialogs/RecordsModel.h"

#include "ui/common/Labels.h"

namespace qn {

int RecordsModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

// Text stands for itself; a file named a.pdf becomes "[文件] a.pdf".
QString RecordsModel::titleOf(const ChatMessage &message) {
    if (message.isText()) return message.text;
    return u'[' + (message.folder ? QStringLiteral("文件夹") : QStringLiteral("文件")) + QStringLiteral("] ") +
           message.name;
}

QString RecordsModel::subtitleOf(const ChatMessage &message) {
    QString line = timeLabel(message.createdAt) + QStringLiteral(" · ") +
                   (message.mine ? QStringLiteral("发送") : QStringLiteral("收到"));
    if (!message.isText()) line += QStringLiteral(" · ") + stateLabel(message);
    return line;
}

QVariant RecordsModel::data(const QModelIndex &index, int role) const {
    const ChatMessage *message = messageAt(index.row());
    if (!message || index.parent().isValid()) return {};
    switch (role) {
    case MessageIdRole: return message->id;
    case TitleRole: return titleOf(*message);
    case SubtitleRole: return subtitleOf(*message);
    case TappableRole: return message->savedPath.has_value();
    default: return {};
    }
}

QHash<int, QByteArray> RecordsModel::roleNames() const {
    return {{MessageIdRole, "messageId"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"}, {TappableRole, "tappable"}};
}

void RecordsModel::show(const Peer *peer) {
    m_peer = peer;
    // Cleared directly, as going through setSearch() would fill the rows twice.
    if (!m_search.isEmpty()) {
        m_search.clear();
        Q_EMIT searchChanged();
    }
    fill();
}

void RecordsModel::setSearch(const QString &text) {
    const QString lower = text.toLower();
    // Compared after lower-casing, so "ABC" following "abc" changes nothing and causes no reset.
    if (lower == m_search) return;
    m_search = lower;
    Q_EMIT searchChanged();
    fill();
}

void RecordsModel::fill() {
    const auto before = m_rows.size();
    beginResetModel();
    m_rows.clear();
    if (m_peer) {
        for (auto it = m_peer->messages.rbegin(); it != m_peer->messages.rend(); ++it) {
            ChatMessage *message = it->get();
            // The space keeps the end of the text and the start of the name from forming a false
            // match.
            if (m_search.isEmpty() || (message->text + u' ' + message->name).toLower().contains(m_search))
                m_rows.push_back(message);
        }
    }
    endResetModel();
    if (m_rows.size() != before) Q_EMIT countChanged();
}

} // namespace qn
