// Files: staging into the outbox, downloading offers, and the user's pause, reject and cancel.
#include "LanEngine.h"

#include "core/Clock.h"
#include "core/UserError.h"
#include "core/files/FileWork.h"
#include "core/files/Staging.h"
#include "core/files/Worker.h"
#include "core/models/Ids.h"
#include "core/models/MessageState.h"
#include "core/models/Paths.h"
#include "TransferPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <qcoro/qcorosignal.h>

namespace qn {


using namespace transfer;

QCoro::Task<> LanEngine::sendPaths(Peer &peer, QStringList paths, bool folder, QStringList *made) {
    auto token = track();
    for (const QString &path : paths) {
        const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
        safeRelative(name);
        const QString id = newId();
        const QString outbox = store.folder() + QStringLiteral("/outbox");
        const QString cache = outbox + u'/' + id;
        if (!QDir().mkpath(cache)) throw UserError(QStringLiteral("无法创建发件箱：") + cache);
        // Copies of what the user sends are the user's alone.
        constexpr auto ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        QFile::setPermissions(outbox, ownerOnly);
        QFile::setPermissions(cache, ownerOnly);

        bool failed = false;
        std::exception_ptr failure;
        ChatMessage *recorded = nullptr;
        try {
            const files::Kind kind = files::kindOf(path);
            if (kind != (folder ? files::Kind::folder : files::Kind::file))
                throw UserError("请选择普通文件或文件夹，暂不支持符号链接");
            auto message = std::make_unique<ChatMessage>();
            // The copy is on disk before the record that offers it: a friend told of it can always fetch it.
            auto stage = [path, name, folder, cache] {
                auto entries = files::stage(path, name, folder, cache);
                files::syncFileSystem(cache);
                return entries;
            };
            message->entries = co_await onWorker(std::move(stage));
            message->id = id;
            message->mine = true;
            message->createdAt = Clock::now();
            message->name = name;
            message->folder = folder;
            if (store.expiryDays != 0)
                message->expiresAt = message->createdAt + std::chrono::hours(24) * store.expiryDays;
            message->state = MessageState::queued;
            message->cachePath = cache;
            ChatMessage::fromJson(message->toJson()); // every rule a peer would apply
            if (message->toJson(/*wire=*/true).dump().size() > 4194304) throw UserError("文件夹清单过大，请拆分发送");
            recorded = &peer.append(std::move(message));
            if (made) made->append(id);
            co_await _commitNew(*recorded);
        } catch (...) {
            failed = true;
            failure = std::current_exception();
        }
        if (failed) {
            // Its copy goes with its record: nothing is left to offer.
            if (recorded) recorded->cachePath.reset();
            auto remove = [cache] { files::removeAll(cache); };
            co_await onWorker(std::move(remove));
            std::rethrow_exception(failure);
        }
    }
    if (peer.online) co_await _flush(peer);
}

QCoro::Task<bool> LanEngine::_verifySaved(const ChatMessage &message) {
    if (!message.savedPath) co_return false;
    const QString saved = *message.savedPath;
    struct Check {
        QString location, digest;
        qint64 size;
        bool directory;
    };
    std::vector<Check> checks;
    for (const ManifestEntry &entry : message.entries)
        checks.push_back(
            {message.folder ? localPath(saved, entry.path) : saved, entry.digest, entry.size, entry.directory});
    const bool folder = message.folder;
    auto verify = [checks = std::move(checks), saved, folder] {
        for (const Check &check : checks) {
            const QFileInfo info(check.location);
            if (check.directory) {
                if (!info.isDir()) return false;
            } else if (!info.isFile() || info.size() != check.size || files::hashFile(check.location) != check.digest) {
                return false;
            }
        }
        const QFileInfo info(saved);
        return folder ? info.isDir() : info.isFile();
    };
    co_return co_await onWorker(std::move(verify));
}

QCoro::Task<> LanEngine::_report(Peer &peer, ChatMessage &message, MessageState state) {
    const Json body = stateAnswer(state);
    co_await _request(peer, protocol::statePath(message.id), true, &body);
}

QCoro::Task<> LanEngine::receive(Peer &peer, ChatMessage &message) {
    if (message.mine || message.terminal() || receiving.contains(message.id) || m_closed) co_return;
    auto token = track();
    if (peer.visitor) {
        // The visitor's page sends the file once it sees the offer accepted (again, after a pause).
        if (message.state == MessageState::transferring || message.isText()) co_return;
        message.state = MessageState::transferring;
        message.error.reset();
        co_await commit();
        co_return;
    }
    // A device that has just offered is being reached back for its token: that answer decides.
    while (connecting.contains(peer.id) && !m_closed) co_await qCoro(this, &LanEngine::connectEnded);
    if (!peer.online || peer.sendToken.isEmpty()) throw UserError("对方已离线，上线后再接收");
    if (message.terminal() || receiving.contains(message.id) || m_closed) co_return;
    std::exception_ptr failure;
    try {
        co_await _receive(peer, message);
    } catch (...) {
        failure = std::current_exception();
    }
    // A download that ended in a terminal state leaves nothing behind.
    co_await _dropStaging(message);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> LanEngine::_receive(Peer &peer, ChatMessage &message) {
    receiving.insert(message.id);
    const auto finish = qScopeGuard([&] {
        receiving.remove(message.id);
        Q_EMIT downloadEnded(message.id);
    });
    const MessageState before = message.state;

    // Ask the sender to start; an unreachable sender or a nonsense answer leaves everything as it was, the first
    // said to the caller.
    std::optional<MessageState> started;
    bool unreachable = false, busy = false;
    starting.insert(message.id);
    try {
        const Json body = stateAnswer(MessageState::transferring);
        const Json answer = co_await _request(peer, protocol::statePath(message.id), true, &body);
        started = answeredState(answer);
    } catch (const PeerBusy &) {
        busy = true;
    } catch (const PeerAnswered &) {
        // It answered, but not with a state: as a nonsense answer.
    } catch (...) {
        unreachable = !m_closed;
    }
    starting.remove(message.id);
    if (busy) throw PeerBusy();
    if (unreachable) {
        _markOffline(peer);
        throw UserError("对方已离线，上线后再接收");
    }
    if (!started) co_return;
    // Paused by the user or cancelled by the sender while the sender was being asked: that stands.
    if (message.state != before) co_return;
    if (*started != MessageState::transferring) {
        message.state = *started;
        co_await commit();
        co_return;
    }

    bool failed = false;
    QString failureText;
    try {
        co_await _download(peer, message);
    } catch (const std::exception &e) {
        failed = true;
        failureText = errorText(e);
    } catch (...) {
        failed = true;
    }
    if (!failed) co_return;
    if (message.state != MessageState::transferring) {
        // Stopped by the user or the sender: what arrived until then is recorded, quietly.
        co_await commit();
        co_return;
    }

    // Interrupted: keep what arrived for a later resume and tell the sender.
    message.state = MessageState::paused;
    message.error = QStringLiteral("连接中断或保存失败，可继续接收");
    co_await commit();
    bool reported = true;
    try {
        co_await _report(peer, message, MessageState::paused);
    } catch (...) {
        reported = false;
    }
    if (!reported) _markOffline(peer);
    if (!failureText.isEmpty()) notice(failureText);
}

QCoro::Task<> LanEngine::_download(Peer &peer, ChatMessage &message) {
    message.state = MessageState::transferring;
    message.error.reset();
    co_await commit();
    const QString saveFolder = store.saveDirectory;
    const QString staging = stagingOf(saveFolder, message.id);
    const QString payload = staging + QStringLiteral("/payload");
    makeFolder(saveFolder);

    if (message.savedPath) {
        const bool intact = co_await _verifySaved(message);
        if (intact) {
            message.state = MessageState::completed;
            message.transferred = message.size();
            co_await commit();
            co_await _report(peer, message, MessageState::completed);
            auto remove = [staging] { files::removeAll(staging); };
            co_await onWorker(std::move(remove));
            co_return;
        }
    }

    co_await _fetchAll(peer, message, staging);
    if (message.state != MessageState::transferring) co_return;

    // Every file on the disk before the result is moved and the message is stored as completed: for a folder, one
    // flush of the file system instead of one per file.
    if (message.folder) {
        auto syncAll = [payload] { files::syncFileSystem(payload); };
        co_await onWorker(std::move(syncAll));
        if (message.state != MessageState::transferring) co_return;
    }

    // The name is reserved until the result is in place, so a download ending at the same time picks another.
    QString saved;
    if (message.savedPath && !files::occupied(*message.savedPath) && !reservedPaths.contains(*message.savedPath))
        saved = *message.savedPath;
    else
        saved = freeName(saveFolder, message, reservedPaths);
    reservedPaths.insert(saved);
    const auto release = qScopeGuard([this, saved] { reservedPaths.remove(saved); });
    if (message.savedPath != saved) {
        message.savedPath = saved;
        co_await commit();
    }
    if (files::occupied(saved)) throw UserError("接收目标已存在，请更换保存位置");
    const QString result = message.folder ? payload : payload + u'/' + message.name;
    if (!renamePath(result, saved)) throw UserError(QStringLiteral("无法移动到接收位置：") + saved);
    auto settle = [saveFolder, staging] {
        files::syncFolder(saveFolder);
        files::removeAll(staging);
    };
    co_await onWorker(std::move(settle));
    dropIncomingIfEmpty(saveFolder);

    message.state = MessageState::completed;
    message.transferred = message.size();
    co_await commit();
    try {
        co_await _report(peer, message, MessageState::completed);
    } catch (...) {
        // The sender learns it at its next poll.
    }
}

QCoro::Task<> LanEngine::_dropStaging(ChatMessage &message) {
    if (message.mine || !message.terminal() || receiving.contains(message.id) || uploads.contains(message.id) ||
        store.saveDirectory.isEmpty())
        co_return;
    auto token = track();
    const QString saveFolder = store.saveDirectory;
    auto remove = [staging = stagingOf(saveFolder, message.id)] { files::removeAll(staging); };
    co_await onWorker(std::move(remove));
    dropIncomingIfEmpty(saveFolder);
}

QCoro::Task<> LanEngine::_cleanStaging() {
    if (store.saveDirectory.isEmpty()) co_return;
    auto token = track();
    const QString incoming = store.saveDirectory + QStringLiteral("/.quillnest-incoming");
    auto list = [incoming] {
        return QDir(incoming).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    const QStringList names = co_await onWorker(std::move(list));
    // Kept: the staging of a received message that may still be downloaded. Anything else in there goes.
    QSet<QString> live;
    for (Peer *peer : store.peerList())
        for (const auto &message : peer->messages)
            if (!message->mine && !message->isText() && !message->terminal()) live.insert(message->id);
    QStringList stale;
    for (const QString &name : names)
        if (!live.contains(name)) stale << incoming + u'/' + name;
    if (!stale.isEmpty()) {
        auto remove = [stale] {
            for (const QString &path : stale) files::removeAll(path);
        };
        co_await onWorker(std::move(remove));
    }

    // What a download kept is what its staging folder holds: after a crash the stored count may be older (it is
    // saved with each finished file, not with each piece), and the progress must not go back on the resume.
    struct Kept {
        QString peer, message, staging;
        std::vector<ManifestEntry> entries;
    };
    std::vector<Kept> downloads;
    for (Peer *peer : store.peerList())
        for (const auto &message : peer->messages) {
            if (message->mine || message->isText() || message->terminal() || !names.contains(message->id)) continue;
            downloads.push_back({peer->id, message->id, incoming + u'/' + message->id, message->entries});
        }
    if (downloads.empty()) co_return;
    auto measure = [downloads] {
        std::vector<qint64> bytes;
        for (const Kept &kept : downloads) bytes.push_back(keptBytes(kept.staging, kept.entries));
        return bytes;
    };
    const std::vector<qint64> onDisk = co_await onWorker(std::move(measure));
    bool changedAny = false;
    for (size_t i = 0; i < downloads.size(); ++i) {
        Peer *peer = this->peer(downloads[i].peer);
        ChatMessage *message = peer ? peer->message(downloads[i].message) : nullptr;
        if (!message || message->terminal() || receiving.contains(message->id) || message->transferred == onDisk[i])
            continue;
        message->transferred = onDisk[i];
        changedAny = true;
    }
    if (!changedAny) co_return;
    try {
        co_await commit();
    } catch (...) {
        // The next save writes them.
    }
}

QCoro::Task<> LanEngine::setTransferState(Peer &peer, ChatMessage &message, MessageState state) {
    if (message.terminal()) co_return;
    if ((state == MessageState::cancelled && !message.mine) || (state == MessageState::rejected && message.mine))
        throw UserError("操作无效");
    auto token = track();
    // A running download stops at once and keeps what it received; the state is stored and told once it has.
    message.state = state;
    changed();
    for (http::Client *client : clients.values(message.id)) client->abort();
    if (http::Exchange *upload = uploads.value(message.id)) upload->abort();
    while (receiving.contains(message.id)) co_await qCoro(this, &LanEngine::downloadEnded);
    while (uploads.contains(message.id)) co_await qCoro(this, &LanEngine::uploadEnded);
    co_await commit();
    // A visitor's page learns it from its next look at the conversation.
    if (peer.online && !peer.visitor && (message.announced || !message.mine)) {
        bool failed = false;
        try {
            co_await _report(peer, message, state);
        } catch (...) {
            failed = true;
        }
        if (failed) _markOffline(peer);
    }
    if (message.mine && message.terminal()) co_await _releaseCache(message);
    co_await _dropStaging(message);
}

} // namespace qn
