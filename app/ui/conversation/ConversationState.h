#pragma once

#include "ui/conversation/MessagesModel.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace qn {

class QuillnestHomeState;
struct Peer;
struct ChatMessage;

// The selected friend's conversation: its messages, the composer and the unsent texts of the others, and what the
// pane does with them (send a text, choose or drop files and folders, a card's actions). Every operation keeps the
// friend that was selected when it began. Owned by the home state, whose `run` and `notify` show its failures.
class ConversationState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the home state")

    Q_PROPERTY(qn::MessagesModel *messages READ messages CONSTANT)
    Q_PROPERTY(QString composerText READ composerText WRITE setComposerText NOTIFY composerTextChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY composerTextChanged) // the composer holds more than blanks
    Q_PROPERTY(bool sending READ isSending WRITE setSending NOTIFY changed)
    Q_PROPERTY(bool dragOver READ isDragOver WRITE setDragOver NOTIFY changed)

public:
    explicit ConversationState(QuillnestHomeState &home);

    QuillnestHomeState &home;
    QHash<QString, QString> unsentTexts; // peer id → unsent composer text
    bool sending = false;
    bool dragOver = false;

    // Another friend is shown: the composer's text stays with the one left, the next one's comes back.
    void switchFriend(const Peer *from, const Peer *to);
    // The list follows the selected friend's messages.
    void show(Peer *peer) { m_messages.show(peer); }
    // The list jumps to its end after the next frame.
    void bottom() { Q_EMIT bottomRequested(); }
    // The list shows that row at its top (as far as it scrolls) after the next frame.
    void reveal(int row) { Q_EMIT revealRequested(row); }

    // The composer's text to the selected friend; files or a folder from the chooser; dropped items, each a
    // message of its own.
    void sendText();
    QCoro::Task<> chooseFiles(bool folder = false);
    QCoro::Task<> dropFiles(QStringList paths);
    // A file card's action (MessagesModel::actionsOf) on one of the selected friend's messages.
    QCoro::Task<> cardAction(Peer &peer, ChatMessage &message, QString key);

    // For the screen.
    Q_INVOKABLE void sendComposer() { sendText(); }
    Q_INVOKABLE void chooseTool(bool folder);
    Q_INVOKABLE void dropUrls(const QList<QUrl> &urls);
    Q_INVOKABLE void messageAction(const QString &messageId, const QString &key);
    // 接收 on every offer of the friend shown that waits for it (downloads from a friend run side by side).
    Q_INVOKABLE void receiveAll();
    Q_INVOKABLE static bool sendsOnKey(int key, int modifiers, bool autoRepeat, bool composing);
    // The entries of one of the selected friend's folder messages: [{path, directory, size}] in manifest order.
    Q_INVOKABLE QVariantList folderEntries(const QString &messageId) const;

    MessagesModel *messages() { return &m_messages; }
    const QString &composerText() const { return m_composer; }
    void setComposerText(const QString &text);
    bool canSend() const { return !m_composer.trimmed().isEmpty(); }
    bool isSending() const { return sending; }
    void setSending(bool value);
    bool isDragOver() const { return dragOver; }
    void setDragOver(bool value);

Q_SIGNALS:
    void changed();
    void composerTextChanged();
    void bottomRequested();
    void revealRequested(int row);

private:
    MessagesModel m_messages;
    QString m_composer;
};

} // namespace qn
