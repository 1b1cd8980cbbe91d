/*
 * Keeps the composer text and the sending and drag flags of the selected friend's conversation,
 * and turns the screen's actions into engine calls. Composer edits emit their own signal, while
 * flag changes go through the home's rebuild, whose `changed` is forwarded from here. Tasks take
 * the friend and the engine before their first wait, so selecting someone else meanwhile does not
 * redirect them. `sending` admits one batch of files at a time and is cleared after success and
 * failure alike.
 */
#include "ui/conversation/ConversationState.h"

#include "core/engine/LanEngine.h"
#include "embedder/FileChooser.h"
#include "services/native_files/NativeFiles.h"
#include "ui/common/Labels.h"
#include "ui/home/QuillnestHomeState.h"

#include <QFileInfo>
#include <QPointer>

namespace qn {

namespace {

// Each path as a message of its own, in order; the first failure ends the run.
QCoro::Task<> sendEach(LanEngine *engine, Peer &peer, QStringList paths) {
    // Without an engine the task still completes normally, so the caller goes on to clear its
    // flag.
    if (!engine) co_return;
    for (const QString &path : paths) {
        // Links are followed here; the engine refuses them itself.
        const bool folder = QFileInfo(path).isDir();
        QStringList one; // not a braced list: GCC 12 cannot keep its array across the wait
        one << path;
        // An exception leaves the loop here, so the paths after the failed one are not sent.
        co_await engine->sendPaths(peer, std::move(one), folder);
    }
}

} // namespace

ConversationState::ConversationState(QuillnestHomeState &home) : QObject(&home), home(home) {
    // Every rebuild of the home is one of the conversation too.
    connect(&home, &QuillnestHomeState::changed, this, &ConversationState::changed);
}

// The old text must be stored before the composer is overwritten. With "hi" typed for A, switching
// to B stores "hi" under A and shows B's stored text, or an empty composer if there is none.
void ConversationState::switchFriend(const Peer *from, const Peer *to) {
    if (from) unsentTexts.insert(from->id, m_composer);
    setComposerText(to ? unsentTexts.value(to->id) : QString());
}

void ConversationState::sendText() {
    Peer *peer = home.selected;
    // A copy, because the composer is cleared before the text is sent. Trimming only decides
    // whether there is anything to send: " hi " goes out with its blanks.
    const QString text = m_composer;
    if (!peer || text.trimmed().isEmpty()) return;
    setComposerText(QString());
    unsentTexts.remove(peer->id);
    if (LanEngine *engine = home.engine()) home.launch(engine->sendText(*peer, text));
    bottom();
}

QCoro::Task<> ConversationState::chooseFiles(bool folder) {
    Peer *peer = home.selected;
    if (!peer || sending) co_return;
    // The object can be destroyed during either wait below, so members are touched afterwards only
    // once this pointer has been checked.
    QPointer self(this);
    LanEngine *engine = home.engine();
    platform::FileChooser *chooser = home.fileChooser();
    NativeFiles &files = home.nativeFiles();
    std::optional<QString> failure;
    try {
        QStringList paths;
        if (folder) {
            if (const auto chosen = co_await files.pickFolder()) paths << *chosen;
        } else if (chooser) {
            paths = co_await chooser->chooseFiles(QStringLiteral("发送"));
        }
        if (self && !paths.isEmpty() && engine) {
            setSending(true);
            co_await engine->sendPaths(*peer, paths, folder);
            if (self) bottom();
        }
    } catch (const std::exception &error) {
        // Only kept here: showing it needs `home`, which may be used only after the check below.
        failure = QuillnestHomeState::failureText(error);
    }
    if (!self) co_return;
    if (failure) home.notify(*failure);
    // After a cancelled chooser the flag was never set, and this changes nothing.
    setSending(false);
}

QCoro::Task<> ConversationState::dropFiles(QStringList paths) {
    Peer *peer = home.selected;
    if (!peer || sending || paths.isEmpty()) co_return;
    QPointer self(this);
    LanEngine *engine = home.engine();
    // Both flags are set directly so that one rebuild shows them together.
    sending = true;
    dragOver = false;
    home.rebuild();
    // `run` reports a failure itself and completes normally, so the flag is cleared below in that
    // case too.
    co_await home.run(sendEach(engine, *peer, std::move(paths)));
    if (!self) co_return;
    setSending(false);
    bottom();
}

QCoro::Task<> ConversationState::cardAction(Peer &peer, ChatMessage &message, QString key) {
    LanEngine *engine = home.engine();
    // These two work on the saved file alone, so they come before the engine check and work
    // without one.
    if (key == u"open" || key == u"reveal") {
        if (!message.savedPath) co_return;
        co_await home.nativeFiles().open(*message.savedPath, key == u"reveal");
        co_return;
    }
    if (!engine) co_return;
    if (key == u"receive" || key == u"resume")
        co_await engine->receive(peer, message);
    else if (key == u"reject")
        co_await engine->setTransferState(peer, message, MessageState::rejected);
    else if (key == u"pause")
        co_await engine->setTransferState(peer, message, MessageState::paused);
    else if (key == u"cancel")
        co_await engine->setTransferState(peer, message, MessageState::cancelled);
}

void ConversationState::setComposerText(const QString &text) {
    if (text == m_composer) return;
    m_composer = text;
    Q_EMIT composerTextChanged();
}

void ConversationState::setSending(bool value) {
    if (value == sending) return;
    sending = value;
    home.rebuild();
}

void ConversationState::setDragOver(bool value) {
    if (value == dragOver) return;
    dragOver = value;
    home.rebuild();
}

void ConversationState::chooseTool(bool folder) {
    // Dropping the handle does not stop the task. It catches its own exceptions, so it needs no
    // `launch`.
    auto choosing = chooseFiles(folder);
    Q_UNUSED(choosing);
}

void ConversationState::dropUrls(const QList<QUrl> &urls) {
    // Only items of this machine's file system can be sent.
    QStringList paths;
    for (const QUrl &url : urls)
        if (url.isLocalFile()) paths << url.toLocalFile();
    if (paths.isEmpty()) {
        // `dropFiles` would return early on an empty list and leave the drag highlight on.
        setDragOver(false);
        return;
    }
    auto dropping = dropFiles(std::move(paths));
    Q_UNUSED(dropping);
}

void ConversationState::messageAction(const QString &messageId, const QString &key) {
    Peer *peer = home.selected;
    ChatMessage *message = peer ? peer->message(messageId) : nullptr;
    // The key must be among the message's current actions, so a click on an outdated card does
    // nothing.
    if (!message || !MessagesModel::actionsOf(*message).contains(key)) return;
    home.launch(cardAction(*peer, *message, key));
}

void ConversationState::receiveAll() {
    Peer *peer = home.selected;
    if (!peer) return;
    // Each transfer is launched without waiting for the one before, and a failure in one does not
    // keep the others from starting.
    for (ChatMessage *message : peer->messageList())
        if (!message->mine && !message->isText() && message->state == MessageState::pending)
            home.launch(cardAction(*peer, *message, QStringLiteral("receive")));
}

bool ConversationState::sendsOnKey(int key, int modifiers, bool autoRepeat, bool composing) {
    return qn::sendsOnKey(key, Qt::KeyboardModifiers(modifiers), autoRepeat, composing);
}

QVariantList ConversationState::folderEntries(const QString &messageId) const {
    QVariantList rows;
    const ChatMessage *message = home.selected ? home.selected->message(messageId) : nullptr;
    if (!message) return rows;
    rows.reserve(qsizetype(message->entries.size()));
    // A folder "a" becomes "a/" with an empty size; a file of 1023 bytes shows "1023 B".
    for (const ManifestEntry &entry : message->entries)
        rows.push_back(QVariantMap{{QStringLiteral("path"), entry.directory ? entry.path + u'/' : entry.path},
                                   {QStringLiteral("directory"), entry.directory},
                                   {QStringLiteral("size"), entry.directory ? QString() : bytes(entry.size)}});
    return rows;
}

} // namespace qn
