// The request server: one _serve call per incoming request.
#include "LanEngine.h"

#include "core/UserError.h"
#include "core/http/Errors.h"
#include "core/models/Ids.h"
#include "core/models/MessageState.h"
#include "core/models/Paths.h"

#include <QFile>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <array>

namespace qn {

namespace {

const QByteArray jsonType = QByteArrayLiteral("application/json; charset=utf-8");

// Compares every character whatever the first difference, so the time taken tells nothing about the token.
bool sameSecret(QByteArrayView given, QByteArrayView expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

// "/v1/messages/abc/state" -> {"v1", "messages", "abc", "state"}
QStringList segments(QByteArrayView path) {
    QString text = QString::fromUtf8(path);
    if (text.startsWith(u'/')) text.remove(0, 1);
    return text.split(u'/');
}

// A decimal integer with an optional sign and nothing else.
std::optional<qint64> strictInteger(const QString &text) {
    const qsizetype digitsFrom = (text.startsWith(u'-') || text.startsWith(u'+')) ? 1 : 0;
    if (text.size() == digitsFrom || text.size() > digitsFrom + 18) return std::nullopt;
    for (qsizetype i = digitsFrom; i < text.size(); ++i)
        if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    return text.toLongLong();
}

// Small files of a folder are read ahead: up to this size, this many at a time, this many bytes in all.
constexpr qint64 kReadAheadSize = 256 << 10;
constexpr size_t kReadAheadFiles = 32;
constexpr qint64 kReadAheadBytes = 1 << 20;

} // namespace

QCoro::Task<> LanEngine::_reply(http::Exchange &request, const Json &map, int status) {
    co_await request.respond(status, jsonType, QByteArray::fromStdString(map.dump()));
}

QCoro::Task<> LanEngine::_serve(http::Exchange &request) {
    auto token = track();
    bool failed = false;
    try {
        const QByteArrayView method = request.method();
        const QByteArrayView path = request.path();
        if (method == "GET" && path == protocol::identityPath) {
            co_await _reply(request, profile());
            co_return;
        }
        if (method == "POST" && path == protocol::helloPath) {
            co_await _hello(request);
            co_return;
        }

        // A stranger's token is good for offering its first message only: it becomes a peer when that is stored.
        const QString callerId = QString::fromUtf8(request.header(protocol::deviceHeader).value_or(QByteArray()));
        const QByteArray given = request.header(protocol::authorizationHeader).value_or(QByteArray());
        Peer *caller = peer(callerId);
        std::unique_ptr<Peer> newcomer;
        if (!caller) {
            if (const Strangers::Entry *stranger = m_strangers.find(callerId)) {
                newcomer = Peer::create(stranger->id, stranger->name, stranger->host, stranger->port, stranger->model,
                                        stranger->receiveToken);
                caller = newcomer.get();
            }
        }
        // A visitor of the web exchange is no device: it never speaks this protocol.
        if (!caller || caller->visitor || !sameSecret(given, protocol::bearer(caller->receiveToken))) {
            co_await _reply(request, Json::object(), 401);
            co_return;
        }
        request.trust();

        if (method == "POST" && path == protocol::messagesPath) {
            co_await _offer(request, *caller, std::move(newcomer));
            co_return;
        }

        const QStringList parts = segments(path);
        if (parts.size() >= 3 && parts[0] == u"v1" && parts[1] == u"messages") {
            ChatMessage *message = caller->message(parts[2]);
            if (!message) {
                co_await _reply(request, Json::object(), 404);
                co_return;
            }
            co_await _expire(*message);
            if (parts.size() == 3 && method == "GET") {
                Json answer = Json::object();
                // A download of ours that is starting asks the sender for `transferring` and only then stores it;
                // answering the old state meanwhile would turn the sender back to it under the download.
                const bool asking = starting.contains(message->id) && !message->terminal();
                answer["state"] = toUtf8(stateName(asking ? MessageState::transferring : message->state));
                answer["transferred"] = message->transferred;
                co_await _reply(request, answer);
                co_return;
            }
            if (parts.size() == 4 && parts[3] == u"state" && method == "POST") {
                co_await _stateChange(request, *caller, *message);
                co_return;
            }
            if (parts.size() == 5 && parts[3] == u"files" && method == "GET") {
                co_await _serveFile(request, *message, parts[4]);
                co_return;
            }
        }
        co_await _reply(request, Json::object(), 404);
    } catch (...) {
        failed = true;
    }
    if (failed && !request.responded()) {
        try {
            Json body = Json::object();
            body["error"] = "请求无效或连接已中断";
            co_await _reply(request, body, 400);
        } catch (...) {
            // The connection is gone; the request is dropped.
        }
    }
}

QCoro::Task<> LanEngine::_hello(http::Exchange &request) {
    // Rate limit per address, recorded before any further check. (Per address, not per source: IPv6 neighbours on
    // a LAN share their /64, and a hello refused here costs its sender a poll period.)
    const QString remote = request.remoteAddress();
    const auto now = std::chrono::steady_clock::now();
    if (auto last = helloTimes.constFind(remote);
        last != helloTimes.cend() && now - *last < std::chrono::milliseconds(200)) {
        co_await _reply(request, Json::object(), 429);
        co_return;
    }
    if (helloTimes.size() >= 1024 && !helloTimes.contains(remote)) helloTimes.clear();
    helloTimes.insert(remote, now);
    if (request.head().contentLength > protocol::maxHelloBody) {
        co_await _reply(request, Json::object(), 413);
        co_return;
    }

    const Json body = co_await _readJson(request);
    const QString unsupported = QStringLiteral("协议不支持");
    const auto hello = protocol::DeviceProfile::fromJson(body, unsupported);
    if (hello.port == 0 || hello.id == identity.id) throw UserError(unsupported);
    const QString announcedId = hello.id.text();
    const int announcedPort = hello.port;
    const QString name = hello.name;
    const QString model = hello.model;
    // Each source introduces new identities at a bounded rate: making them up costs nothing.
    if (!peer(announcedId) && !m_strangers.find(announcedId) &&
        !m_strangers.admitIdentity(http::sourceKey(QHostAddress(remote)))) {
        co_await _reply(request, Json::object(), 429);
        co_return;
    }

    // Call back at the source address: only the holder of that id's key answers there with that id.
    const auto probe = Peer::create(announcedId, name, remote, announcedPort, model);
    const Json identityAnswer = co_await _request(*probe, QLatin1String(protocol::identityPath), false);
    const QString unverified = QStringLiteral("身份验证失败");
    if (protocol::DeviceProfile::fromJson(identityAnswer, unverified).id != announcedId) throw UserError(unverified);

    // Looked up only now: a connect() to the same device may have added it meanwhile. A device that is no peer yet
    // stays a stranger until this one reaches it back or it sends a message.
    QString token;
    bool reachBack = true; // a device this one holds no token of is reached back at once, not at the next pass
    if (Peer *known = peer(announcedId)) {
        reachBack = known->sendToken.isEmpty();
        // It was just reached where it said hello from: a hello of ours still trying an older address gives way.
        if (!reachBack) _settleConnect(announcedId);
        known->name = name;
        known->model = model;
        known->host = remote;
        known->port = announcedPort;
        known->online = true;
        token = known->receiveToken;
        co_await commit();
    } else {
        if (const auto dropped = m_strangers.keep(Strangers::Entry{announcedId, name, model, remote, announcedPort, {}}))
            m_polls.remove(*dropped);
        token = m_strangers.find(announcedId)->receiveToken;
    }

    Json answer = profile();
    answer["token"] = toUtf8(token);
    co_await _reply(request, answer);
    // Within the identity allowance above; a hello of ours to it already under way does the same.
    if (reachBack && !connecting.contains(announcedId)) {
        auto reaching = connect(remote, announcedId, announcedPort);
        Q_UNUSED(reaching);
    }
}

QCoro::Task<> LanEngine::_offer(http::Exchange &request, Peer &caller, std::unique_ptr<Peer> newcomer) {
    auto incoming = co_await _readOffer(request);
    for (const auto &message : caller.messages)
        if (message->id == incoming->id && message->mine) throw UserError("消息标识冲突");
    if (ChatMessage *existing = caller.message(incoming->id)) {
        co_await _reply(request, stateAnswer(existing->state));
        co_return;
    }
    // New messages come at a bounded rate (an offer the sender asks about again costs nothing), and until the user
    // decides on what is waiting no more offers are taken: the sender keeps them and offers them again later.
    if (!m_admission.admit(caller.id) ||
        (!incoming->isText() && !PeerAdmission::roomForOffer(caller, qsizetype(incoming->entries.size())))) {
        co_await _reply(request, Json::object(), 429);
        co_return;
    }
    if (!incoming->isText() && incoming->isExpired()) incoming->state = MessageState::expired;
    Peer &owner = newcomer ? _adopt(std::move(newcomer)) : caller;
    ChatMessage &stored = owner.append(std::move(incoming));
    if (!m_closed) Q_EMIT arrived(owner.id, stored.id);
    co_await commit();
    co_await _reply(request, stateAnswer(stored.state));
}

Peer &LanEngine::_adopt(std::unique_ptr<Peer> newcomer) {
    if (Peer *stored = peer(newcomer->id)) return *stored;
    m_strangers.take(newcomer->id);
    // It has just reached this device; reaching it back (for its token) is under way or starts now.
    newcomer->online = true;
    Peer &stored = store.append(std::move(newcomer));
    if (!connecting.contains(stored.id)) {
        auto reaching = connect(stored.host, stored.id, stored.port);
        Q_UNUSED(reaching);
    }
    return stored;
}

QCoro::Task<> LanEngine::_stateChange(http::Exchange &request, Peer &caller, ChatMessage &message) {
    if (!m_admission.admit(caller.id)) {
        co_await _reply(request, Json::object(), 429);
        co_return;
    }
    const Json body = co_await _readJson(request);
    const auto value = body.find("state");
    if (value == body.end() || !value->is_string()) throw UserError("传输状态无效");
    const auto state = stateFromName(value->get_ref<const std::string &>());
    if (!state) throw UserError("传输状态无效");
    using enum MessageState;
    static constexpr std::array fromReceiver{transferring, paused, completed, rejected, cancelled};
    static constexpr std::array fromSender{cancelled, expired};
    const bool allowed = message.mine ? std::ranges::find(fromReceiver, *state) != fromReceiver.end()
                                      : std::ranges::find(fromSender, *state) != fromSender.end();
    if (message.isText() || !allowed) throw UserError("传输状态无效");

    const bool changed = !message.terminal();
    if (changed) {
        message.state = *state;
        // The sender cancelling stops a download of ours at once.
        for (http::Client *client : clients.values(message.id)) client->abort();
        if (*state == completed) message.transferred = message.size();
        co_await commit();
    }
    // The answer goes out first: deleting a large outbox copy or staging folder takes a while, and the other side
    // is waiting for it.
    std::exception_ptr failure;
    try {
        co_await _reply(request, stateAnswer(message.state));
    } catch (...) {
        failure = std::current_exception();
    }
    if (changed) {
        if (message.mine && message.terminal())
            co_await _releaseCache(message);
        else
            co_await _dropStaging(message);
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> LanEngine::_serveFile(http::Exchange &request, ChatMessage &message, const QString &indexText) {
    const auto index = strictInteger(indexText);
    if (!index) throw UserError("请求无效或连接已中断");
    if (!message.mine || message.state != MessageState::transferring || *index < 0 ||
        *index >= static_cast<qint64>(message.entries.size()) || message.entries[*index].directory ||
        !message.cachePath) {
        co_await _reply(request, Json::object(), 403);
        co_return;
    }
    const ManifestEntry &entry = message.entries[*index];
    bool valid = false;
    const qint64 offset =
        QString::fromUtf8(request.query("offset").value_or(QByteArrayLiteral("0"))).toLongLong(&valid);
    if (!valid || offset < 0 || offset > entry.size) throw UserError("偏移量无效");

    if (message.folder && offset == 0 && entry.size <= kReadAheadSize) {
        const std::optional<QByteArray> content = co_await _readAhead(message, size_t(*index));
        if (content)
            co_await request.respond(200, QByteArrayLiteral("application/octet-stream"), *content);
        else
            co_await _reply(request, Json::object(), 410);
        co_return;
    }
    const QString file = localPath(*message.cachePath, entry.path);
    bool gone = false;
    try {
        co_await request.respondFile(200, QByteArrayLiteral("application/octet-stream"), file, offset,
                                     entry.size - offset, {}, entry.size);
    } catch (const http::FileUnavailable &) {
        gone = true; // the outbox copy is missing or was changed
    }
    if (gone) co_await _reply(request, Json::object(), 410);
}

QCoro::Task<std::optional<QByteArray>> LanEngine::_readAhead(const ChatMessage &message, size_t index) {
    ReadAhead &ahead = m_readAhead[message.id];
    auto found = ahead.files.find(index);
    if (found == ahead.files.end()) {
        // This file and the small ones after it not already on their way, in one job.
        std::vector<std::pair<QString, qint64>> wanted; // path, size
        std::vector<size_t> indexes;
        qint64 bytes = 0;
        for (size_t i = index; i < message.entries.size() && indexes.size() < kReadAheadFiles; ++i) {
            const ManifestEntry &entry = message.entries[i];
            if (entry.directory) continue;
            if (i != index && (entry.size > kReadAheadSize || ahead.files.count(i) ||
                               bytes + entry.size > kReadAheadBytes))
                break;
            wanted.emplace_back(localPath(*message.cachePath, entry.path), entry.size);
            indexes.push_back(i);
            bytes += entry.size;
        }
        auto read = [wanted = std::move(wanted)] {
            std::vector<std::optional<QByteArray>> contents;
            contents.reserve(wanted.size());
            for (const auto &[path, size] : wanted) {
                QFile file(path);
                std::optional<QByteArray> content;
                if (file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) && file.size() == size) {
                    QByteArray bytes(size, Qt::Uninitialized);
                    if (file.read(bytes.data(), size) == size) content = std::move(bytes);
                }
                contents.push_back(std::move(content));
            }
            return contents;
        };
        const ReadAhead::Batch batch = QtConcurrent::run(std::move(read));
        for (size_t position = 0; position < indexes.size(); ++position)
            ahead.files[indexes[position]] = {batch, position};
        found = ahead.files.find(index);
    }
    const ReadAhead::Pending pending = found->second;
    ahead.files.erase(found);
    if (ahead.files.empty()) m_readAhead.remove(message.id);
    const std::vector<std::optional<QByteArray>> contents = co_await pending.batch;
    co_return contents[pending.position];
}

} // namespace qn
