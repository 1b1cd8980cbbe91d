// The sending side: queued texts, delivery passes, expiry and the outbox copies.
#include "LanEngine.h"

#include "core/Clock.h"
#include "core/UserError.h"
#include "core/files/FileWork.h"
#include "core/files/Worker.h"
#include "core/models/Ids.h"
#include "core/models/MessageState.h"

#include <QDir>
#include <QScopeGuard>

#include <algorithm>

namespace qn {

QCoro::Task<> LanEngine::sendText(Peer &peer, QString text, QStringList *made) {
    text = text.trimmed();
    if (text.isEmpty() || text.size() > 5000) co_return;
    auto token = track();
    auto message = std::make_unique<ChatMessage>();
    message->id = newId();
    message->mine = true;
    message->createdAt = Clock::now();
    message->text = text;
    message->state = MessageState::queued;
    if (made) made->append(message->id);
    ChatMessage &recorded = peer.append(std::move(message));
    co_await _commitNew(recorded);
    if (peer.online) co_await _flush(peer);
}

QCoro::Task<> LanEngine::_commitNew(ChatMessage &message) {
    // Told to nobody until its record is on disk; one that cannot be recorded is never sent.
    const QString id = message.id;
    unsaved.insert(id);
    try {
        co_await commit();
    } catch (...) {
        unsaved.remove(id);
        message.state = MessageState::failed;
        changed();
        throw;
    }
    unsaved.remove(id);
}

QCoro::Task<> LanEngine::_flush(Peer &peer) {
    if (peer.sendToken.isEmpty()) co_return;
    // A pass under way goes once more over the messages when it is done: one sent meanwhile goes out now, not with
    // the next poll.
    if (flushing.contains(peer.id)) {
        flushAgain.insert(peer.id);
        co_return;
    }
    auto token = track();
    flushing.insert(peer.id);
    const auto done = qScopeGuard([&] {
        flushing.remove(peer.id);
        flushAgain.remove(peer.id);
    });

    bool failed = false;
    bool offersFull = false; // the device holds all the undecided offers it takes: texts still go, files wait
    try {
        for (bool again = true; again && !m_closed; again = flushAgain.remove(peer.id)) {
            std::vector<ChatMessage *> own;
            for (ChatMessage *message : peer.messageList())
                if (message->mine) own.push_back(message);
            for (ChatMessage *message : own) {
                if (m_closed) break;
                if (unsaved.contains(message->id)) continue; // its own pass follows its save
                // One that could not be recorded when it was made, and so was never told to anyone.
                if (message->state == MessageState::failed && !message->announced) continue;
                co_await _expire(*message);
                if (!message->terminal() || message->state == MessageState::completed) {
                    const bool waiting =
                        message->state == MessageState::queued || message->state == MessageState::pending;
                    if (waiting || (!message->isText() && !message->announced)) {
                        if (offersFull && !message->isText()) continue;
                        const Json wire = message->toJson(/*wire=*/true);
                        Json answer;
                        bool busy = false;
                        try {
                            answer = co_await _request(peer, QLatin1String(protocol::messagesPath), true, &wire);
                        } catch (const PeerBusy &) {
                            if (message->isText()) throw; // too many requests: the whole pass waits
                            busy = true;
                        }
                        if (busy) {
                            offersFull = true;
                            continue;
                        }
                        message->announced = true;
                        const auto state = answeredState(answer);
                        if (!state) throw UserError("请求无效或连接已中断");
                        if (message->state == MessageState::queued || message->state == MessageState::pending)
                            message->state = message->isText() ? MessageState::delivered : *state;
                        if (message->terminal() && !message->isText()) co_await _releaseCache(*message);
                        co_await commit();
                    } else if (!message->isText() && !message->terminal()) {
                        const MessageState asked = message->state;
                        const Json answer = co_await _request(peer, protocol::messagePath(message->id), true);
                        const auto state = answeredState(answer);
                        if (!state) throw UserError("请求无效或连接已中断");
                        // A change that arrived meanwhile (the receiver resuming, say) is newer than this answer.
                        if (message->state != asked) continue;
                        message->state = *state;
                        const auto transferred = answer.find("transferred");
                        const qint64 reported = transferred != answer.end() && transferred->is_number_integer()
                                                    ? transferred->get<qint64>()
                                                    : 0;
                        message->transferred = std::clamp<qint64>(reported, 0, message->size());
                        if (message->terminal()) co_await _releaseCache(*message);
                        co_await commit();
                    }
                } else if (!message->isText() && message->announced &&
                           (message->state == MessageState::cancelled || message->state == MessageState::expired)) {
                    const Json report = stateAnswer(message->state);
                    co_await _request(peer, protocol::statePath(message->id), true, &report);
                }
            }
        }
    } catch (const PeerBusy &) {
        // It takes no more now: the rest waits for the next pass, and the device stays online.
    } catch (...) {
        failed = true;
    }
    if (failed) _markOffline(peer);
}

QCoro::Task<> LanEngine::_expire(ChatMessage &message) {
    if (message.isText() || (message.state != MessageState::queued && message.state != MessageState::pending) ||
        !message.isExpired())
        co_return;
    auto token = track();
    message.state = MessageState::expired;
    // Committed before the files go, so no open offer is left pointing at deleted ones.
    co_await commit();
    if (message.mine)
        co_await _releaseCache(message);
    else
        co_await _dropStaging(message);
}

QCoro::Task<> LanEngine::_releaseCache(ChatMessage &message) {
    if (!message.cachePath) co_return;
    auto token = track();
    const QString folder = *message.cachePath;
    // Deleting a large outbox folder is blocking file work: off the UI thread.
    auto remove = [folder] { files::removeAll(folder); };
    co_await onWorker(std::move(remove));
    // Cleared only once the deletion has finished; if that throws, the path remains for another
    // call.
    message.cachePath.reset();
    co_await commit();
}

} // namespace qn
