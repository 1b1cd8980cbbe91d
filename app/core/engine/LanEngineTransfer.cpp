// Files: staging into the outbox, downloading offers, and the user's pause, reject and cancel.
#include "LanEngine.h"

#include "core/Clock.h"
#include "core/UserError.h"
#include "core/files/FileWork.h"
#include "core/files/Sha256.h"
#include "core/files/Staging.h"
#include "core/files/Worker.h"
#include "core/models/Ids.h"
#include "core/models/MessageState.h"
#include "core/models/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <cstdio>

namespace qn {

using namespace std::chrono_literals;

namespace {

// While a file arrives, its written data is handed to the disk in steps of this size, so that the sync before
// the final rename has little left to flush.
constexpr qint64 writebackStep = 16 << 20;

bool renamePath(const QString &from, const QString &to) {
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

void makeFolder(const QString &path) {
    if (!QDir().mkpath(path)) throw UserError(QStringLiteral("无法创建文件夹：") + path);
}

QString statePath(const ChatMessage &message) {
    return QStringLiteral("/v1/messages/") + message.id + QStringLiteral("/state");
}

// The message's name in the save folder, or with the id's first 8 digits when that is taken:
// "report.pdf" -> "report (1a2b3c4d).pdf". A folder, or a name like ".profile", has no extension.
QString freeName(const QString &saveFolder, const ChatMessage &message) {
    const QString wanted = saveFolder + u'/' + message.name;
    if (!files::occupied(wanted)) return wanted;
    const qsizetype dot = message.folder ? -1 : message.name.lastIndexOf(u'.');
    const QString base = dot > 0 ? message.name.left(dot) : message.name;
    const QString extension = dot > 0 ? message.name.mid(dot) : QString();
    const QString other = saveFolder + u'/' + base + QStringLiteral(" (") + message.id.left(8) + u')' + extension;
    if (files::occupied(other)) throw UserError("接收位置已有同名文件，请更换保存位置");
    return other;
}

} // namespace

QCoro::Task<> LanEngine::sendPaths(Peer &peer, QStringList paths, bool folder) {
    auto token = track();
    for (const QString &path : paths) {
        const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
        safeRelative(name);
        const QString id = newId();
        const QString cache = store.folder() + QStringLiteral("/outbox/") + id;
        if (!QDir().mkpath(cache)) throw UserError(QStringLiteral("无法创建发件箱：") + cache);

        bool failed = false;
        std::exception_ptr failure;
        try {
            const files::Kind kind = files::kindOf(path);
            if (kind != (folder ? files::Kind::folder : files::Kind::file))
                throw UserError("请选择普通文件或文件夹，暂不支持符号链接");
            auto message = std::make_unique<ChatMessage>();
            auto stage = [path, name, folder, cache] { return files::stage(path, name, folder, cache); };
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
            ChatMessage::fromJson(message->toJson());   // every rule a peer would apply
            if (message->toJson(/*wire=*/true).dump().size() > 4194304) throw UserError("文件夹清单过大，请拆分发送");
            peer.append(std::move(message));
            co_await commit();
        } catch (...) {
            failed = true;
            failure = std::current_exception();
        }
        if (failed) {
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
        checks.push_back({message.folder ? localPath(saved, entry.path) : saved, entry.digest, entry.size, entry.directory});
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
    co_await _request(peer, statePath(message), true, &body);
}

QCoro::Task<> LanEngine::receive(Peer &peer, ChatMessage &message) {
    if (message.mine || message.terminal() || !peer.online || receiving.contains(message.id) || m_closed) co_return;
    auto token = track();
    receiving.insert(message.id);
    std::unique_ptr<http::Client> client = _client(peer.id);
    clients.insert(message.id, client.get());
    const auto finish = qScopeGuard([&] {
        if (client) client->abort();
        clients.remove(message.id);
        receiving.remove(message.id);
    });

    // Ask the sender to start; an unreachable sender or a nonsense answer leaves everything as it was.
    std::optional<MessageState> started;
    try {
        const Json body = stateAnswer(MessageState::transferring);
        const Json answer = co_await _request(peer, statePath(message), true, &body);
        started = answeredState(answer);
    } catch (...) {
    }
    if (!started) co_return;
    if (*started != MessageState::transferring) {
        message.state = *started;
        co_await commit();
        co_return;
    }

    bool failed = false;
    QString failureText;
    try {
        co_await _download(peer, message, client);
    } catch (const std::exception &e) {
        failed = true;
        failureText = errorText(e);
    } catch (...) {
        failed = true;
    }
    if (!failed || message.state != MessageState::transferring) co_return;

    // Interrupted: keep what arrived for a later resume and tell the sender.
    message.state = MessageState::paused;
    message.error = QStringLiteral("连接中断或保存失败，可继续接收");
    co_await commit();
    bool unreachable = false;
    try {
        co_await _report(peer, message, MessageState::paused);
    } catch (...) {
        unreachable = true;
    }
    if (unreachable) {
        peer.online = false;
        changed();
    }
    if (!failureText.isEmpty()) notice(failureText);
}

QCoro::Task<> LanEngine::_download(Peer &peer, ChatMessage &message, std::unique_ptr<http::Client> &client) {
    message.state = MessageState::transferring;
    message.error.reset();
    co_await commit();
    const QString saveFolder = store.saveDirectory;
    const QString staging = saveFolder + QStringLiteral("/.quillnest-incoming/") + message.id;
    const QString payload = staging + QStringLiteral("/payload");
    makeFolder(saveFolder);
    makeFolder(payload);
    makeFolder(staging + QStringLiteral("/parts"));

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

    qint64 sum = 0;
    for (size_t index = 0; index < message.entries.size(); ++index) {
        if (message.state != MessageState::transferring) break;
        const ManifestEntry &entry = message.entries[index];
        const QString target = localPath(payload, entry.path);
        if (entry.directory) {
            makeFolder(target);
            continue;
        }
        makeFolder(QFileInfo(target).path());
        bool done = false;
        if (QFileInfo(target).isFile() && QFileInfo(target).size() == entry.size) {
            auto hash = [target] { return files::hashFile(target); };
            const std::optional<QString> digest = co_await onWorker(std::move(hash));
            done = digest == entry.digest;
        }
        if (!done) co_await _downloadFile(peer, message, index, sum, staging, target, client);
        sum += entry.size;
        message.transferred = sum;
        if (!done) co_await commit();
    }
    if (message.state != MessageState::transferring) co_return;

    if (!message.savedPath) {
        message.savedPath = freeName(saveFolder, message);
        co_await commit();
    }
    const QString saved = *message.savedPath;
    if (files::occupied(saved)) throw UserError("接收目标已存在，请更换保存位置");
    const QString result = message.folder ? payload : payload + u'/' + message.name;
    if (!renamePath(result, saved)) throw UserError(QStringLiteral("无法移动到接收位置：") + saved);
    auto remove = [staging] { files::removeAll(staging); };
    co_await onWorker(std::move(remove));

    message.state = MessageState::completed;
    message.transferred = message.size();
    co_await commit();
    try {
        co_await _report(peer, message, MessageState::completed);
    } catch (...) {
        // The sender learns it at its next poll.
    }
}

QCoro::Task<> LanEngine::_downloadFile(Peer &peer, ChatMessage &message, size_t index, qint64 sum,
                                       const QString &staging, const QString &target,
                                       std::unique_ptr<http::Client> &client) {
    const ManifestEntry &entry = message.entries[index];
    const QString part = staging + QStringLiteral("/parts/") + QString::number(index) + QStringLiteral(".part");
    qint64 offset = QFileInfo(part).isFile() ? QFileInfo(part).size() : 0;
    if (offset > entry.size) {
        QFile::remove(part);
        offset = 0;
    }
    // The digest covers the bytes already here, then every piece as it is written.
    auto hasher = std::make_shared<Sha256>();
    if (offset > 0) {
        auto hashKept = [part, offset, hasher] { files::hashPrefix(part, offset, *hasher); };
        co_await onWorker(std::move(hashKept));
    }

    client = _client(peer.id);   // one connection per file
    clients.insert(message.id, client.get());
    http::Headers headers;
    headers.add("authorization", "Bearer " + peer.sendToken.toUtf8());
    headers.add("X-Quillnest-Device", identity.id.toUtf8());
    const QByteArray path = (QStringLiteral("/v1/messages/") + message.id + QStringLiteral("/files/") +
                             QString::number(index) + QStringLiteral("?offset=") + QString::number(offset))
                                .toUtf8();
    const http::ResponseHead head = co_await client->send(peer.host, peer.port, "GET", path, headers);
    if (head.status != 200 || head.contentLength != entry.size - offset) throw UserError("文件已失效或长度不一致");

    QFile out(part);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        throw UserError(out.errorString() + QStringLiteral("：") + part);
    auto lastProgress = std::chrono::steady_clock::now();
    qint64 handedOver = offset;   // written data before this offset has been given to the disk
    for (;;) {
        QByteArray piece;
        bool cut = false;
        try {
            piece = co_await client->readChunk();
        } catch (...) {
            cut = true;
        }
        if (message.state != MessageState::transferring) throw UserError("传输已暂停");
        if (cut) throw UserError("文件未接收完整");
        if (piece.isEmpty()) break;
        offset += piece.size();
        if (offset > entry.size) throw UserError("文件长度超出清单");
        if (out.write(piece) != piece.size()) throw UserError(out.errorString() + QStringLiteral("：") + part);
        if (offset - handedOver >= writebackStep) {
            files::startWriteback(out.handle(), handedOver, offset - handedOver);
            handedOver = offset;
        }
        hasher->update(piece);
        message.transferred = sum + offset;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastProgress > 150ms) {
            changed();
            lastProgress = now;
        }
    }
    out.close();
    if (offset != entry.size) throw UserError("文件未接收完整");
    if (hasher->hex() != entry.digest) {
        QFile::remove(part);
        throw UserError("文件校验失败，请重新接收");
    }
    auto sync = [part] { files::syncFile(part); };
    co_await onWorker(std::move(sync));
    if (files::occupied(target)) files::removeAll(target);
    if (!renamePath(part, target)) throw UserError(QStringLiteral("无法移动文件：") + target);
}

QCoro::Task<> LanEngine::setTransferState(Peer &peer, ChatMessage &message, MessageState state) {
    if (message.terminal()) co_return;
    if ((state == MessageState::cancelled && !message.mine) || (state == MessageState::rejected && message.mine))
        throw UserError("操作无效");
    auto token = track();
    if (http::Client *client = clients.value(message.id)) client->abort();
    message.state = state;
    co_await commit();
    if (peer.online && (message.announced || !message.mine)) {
        bool failed = false;
        try {
            co_await _report(peer, message, state);
        } catch (...) {
            failed = true;
        }
        if (failed) {
            peer.online = false;
            changed();
        }
    }
    if (message.mine && message.terminal()) co_await _releaseCache(message);
}

} // namespace qn
