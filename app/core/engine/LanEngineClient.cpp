// The client side: pinned requests, pairing and the polling pass.
#include "LanEngine.h"

#include "core/UserError.h"
#include "core/files/Worker.h"
#include "core/models/Ids.h"
#include "core/models/MessageState.h"

#include <QHostAddress>
#include <QScopeGuard>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>

namespace qn {

using namespace std::chrono_literals;

namespace {

// Failed connects remembered for the diagnostics; announcements on a LAN are not to be trusted for their number.
constexpr qsizetype kRememberedFailures = 64;
// Probes a pass runs at once.
constexpr int kProbesAtOnce = 4;
// A peer whose hellos keep failing is next tried one pass later, then 2, 4, … up to 2^6 passes (256 s) later.
constexpr int kMaxBackoffDoublings = 6;

// Whether no object or array in the text nests deeper than `limit`; a linear scan that skips strings.
bool withinDepth(const QByteArray &bytes, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : bytes) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

Json parseObject(const QByteArray &bytes) {
    if (!withinDepth(bytes, protocol::maxJsonDepth)) throw UserError("请求无效或连接已中断");
    Json value;
    try {
        value = Json::parse(bytes.constBegin(), bytes.constEnd()); // rejects invalid UTF-8
    } catch (const Json::exception &) {
        throw UserError("请求无效或连接已中断");
    }
    if (!value.is_object()) throw UserError("请求无效或连接已中断");
    return value;
}

// Reading a body of this size: bodies up to 64 KiB are parsed where they arrive; larger ones (manifests, or anything
// hostile) on a worker, so that the requests of others are not kept waiting meanwhile.
template <typename Read>
QCoro::Task<std::invoke_result_t<Read>> readSized(qsizetype size, Read read) {
    if (size <= 64 * 1024) co_return read();
    co_return co_await onWorker(std::move(read));
}

QCoro::Task<Json> parseBody(QByteArray body) {
    const qsizetype size = body.size();
    auto parse = [body = std::move(body)] { return parseObject(body); };
    co_return co_await readSized(size, std::move(parse));
}
} // namespace

std::unique_ptr<http::Client> LanEngine::_client(const QString &peerId) {
    // A stored id that is not a device id pins nothing: every certificate is refused.
    return std::make_unique<http::Client>(DeviceId::from(peerId).value_or(DeviceId()), m_limits);
}

QCoro::Task<Json> LanEngine::parseJson(QByteArray body) { co_return co_await parseBody(std::move(body)); }

QCoro::Task<Json> LanEngine::_readJson(http::Exchange &request) {
    co_return co_await parseBody(co_await request.readBody(protocol::maxJsonBody));
}

QCoro::Task<Json> LanEngine::_readJson(http::Client &client) {
    co_return co_await parseBody(co_await client.readBody(protocol::maxJsonBody));
}

QCoro::Task<std::unique_ptr<ChatMessage>> LanEngine::_readOffer(http::Exchange &request) {
    QByteArray body = co_await request.readBody(protocol::maxJsonBody);
    const qsizetype size = body.size();
    auto read = [body = std::move(body)] {
        return std::make_unique<ChatMessage>(ChatMessage::fromJson(parseObject(body), /*remote=*/true));
    };
    co_return co_await readSized(size, std::move(read));
}

std::unique_ptr<http::Client> LanEngine::_takePooled(const QString &peerId, const QString &host, int port) {
    auto node = m_pool.extract(peerId);
    if (node.empty() || node.mapped().host != host || node.mapped().port != port) return nullptr;
    return std::move(node.mapped().client);
}

void LanEngine::_givePooled(const QString &peerId, const QString &host, int port,
                            std::unique_ptr<http::Client> client) {
    // Only a connection still open is worth keeping; one per friend (a request running beside it made its own).
    if (m_closed || !client->keepsConnection() || m_pool.count(peerId)) return;
    m_pool[peerId] = PooledClient{host, port, std::move(client)};
}

QCoro::Task<Json> LanEngine::_request(const Peer &peer, const QString &path, bool auth, const Json *body,
                                      http::Client **current) {
    auto token = track();
    // Copied now: the record may change while the request runs.
    const QString id = peer.id;
    const QString host = peer.host;
    const int port = peer.port;
    http::Headers headers;
    if (auth) {
        headers.add(protocol::authorizationHeader, protocol::bearer(peer.sendToken));
        headers.add(protocol::deviceHeader, identity.id.text().toUtf8());
    }
    QByteArray payload;
    if (body) {
        headers.add("content-type", "application/json; charset=utf-8");
        payload = QByteArray::fromStdString(body->dump());
    }

    // A friend online is asked over its kept connection. One that fails there, before an answer, is asked once
    // more on a new connection: a silent or closed old connection alone does not turn it offline.
    const bool keep = peer.online && !peer.sendToken.isEmpty();
    std::unique_ptr<http::Client> client = keep ? _takePooled(id, host, port) : nullptr;
    bool reused = client && client->keepsConnection();
    for (;;) {
        if (!client) client = _client(id);
        m_inflight.insert(client.get());
        if (current) *current = client.get();
        const auto forget = qScopeGuard([&, raw = client.get()] {
            m_inflight.remove(raw);
            if (current && *current == raw) *current = nullptr;
        });
        bool answered = false;
        try {
            if (m_closed) throw UserError("请求无效或连接已中断");
            const http::ResponseHead head =
                co_await client->send(host, port, body ? "POST" : "GET", path.toUtf8(), headers, payload);
            answered = true;
            if (head.status == 429) throw PeerBusy();
            if (head.status != 200) throw PeerAnswered(head.status);
            Json answer = co_await _readJson(*client);
            if (keep) _givePooled(id, host, port, std::move(client));
            co_return answer;
        } catch (...) {
            if (!reused || answered || m_closed) throw;
        }
        // The client that failed is closed forcibly as it goes; the next one connects anew.
        client.reset();
        reused = false;
    }
}

QCoro::Task<> LanEngine::connect(QString host, QString id, int port) {
    if (m_closed || identity.id == id || !DeviceId::from(id) || port < 1 || port > 65535) co_return;
    auto token = track();
    // Waits for the newest attempt that followed `from` (itself included) to end.
    const auto newestEnded = [this](std::shared_ptr<ConnectAttempt> from) -> QCoro::Task<> {
        for (;;) {
            while (from->successor) from = from->successor;
            if (from->done) co_return;
            co_await qCoro(this, &LanEngine::connectEnded);
        }
    };
    // A hello under way to the same address answers for this call too. One to another address (an older one, say)
    // gives way at once, and whoever called for it gets this one's result.
    const auto attempt = std::make_shared<ConnectAttempt>();
    attempt->host = host;
    attempt->port = port;
    if (const auto running = connecting.value(id)) {
        if (running->host == host && running->port == port) {
            co_await newestEnded(running);
            co_return;
        }
        running->successor = attempt;
        if (running->client) running->client->abort();
    }
    connecting.insert(id, attempt);
    const auto done = qScopeGuard([&] {
        if (connecting.value(id) == attempt) connecting.remove(id);
        attempt->done = true;
        Q_EMIT connectEnded(id);
    });
    const auto superseded = [&] { return attempt->successor != nullptr || m_closed; };

    Peer *existing = peer(id);
    auto candidate = Peer::create(id, QString(), host, port);
    QString failure;
    Peer *stored = nullptr;
    try {
        const Json hello = profile();
        Json answer;
        // A device takes one hello per address every 200 ms: one that came too soon after another (its own reach
        // back, say) is said once more, a little later.
        for (int tries = 1;; ++tries) {
            try {
                answer =
                    co_await _request(*candidate, QLatin1String(protocol::helloPath), false, &hello, &attempt->client);
                break;
            } catch (const PeerBusy &) {
                if (tries == 2 || superseded()) throw;
            }
            co_await QCoro::sleepFor(250ms);
        }
        if (superseded()) throw UserError("连接失败");
        const auto answered = protocol::DeviceProfile::fromJson(answer, QStringLiteral("设备身份不一致"));
        const auto sendToken = answer.find("token");
        if (answered.id != id || sendToken == answer.end() || !sendToken->is_string())
            throw UserError("设备身份不一致");

        stored = existing ? existing : peer(id); // an incoming offer may have stored it meanwhile
        if (!stored) {
            // The token handed to it in answer to its hello stays good.
            if (auto stranger = m_strangers.take(id)) candidate->receiveToken = stranger->receiveToken;
            stored = &store.append(std::move(candidate));
        }
        stored->host = host;
        stored->port = port;
        stored->name = answered.name;
        stored->model = answered.model;
        stored->sendToken = fromUtf8(sendToken->get_ref<const std::string &>());
        stored->online = true;
        // Kept connections went to the old address.
        if (const auto pooled = m_pool.find(id); pooled != m_pool.end() && pooled->second.host != host)
            m_pool.erase(pooled);
        co_await commit();
    } catch (const std::exception &e) {
        failure = errorText(e);
    } catch (...) {
        failure = QStringLiteral("连接失败");
    }

    if (attempt->successor) {
        // Given way: the newest attempt answers for this call too.
        co_await newestEnded(attempt);
        co_return;
    }
    if (failure.isEmpty()) {
        m_connectFailures.remove(id);
        if (const auto state = m_polls.find(id); state != m_polls.end()) {
            state->failures = 0;
            state->nextPass = 0;
        }
    } else {
        if (m_connectFailures.size() >= kRememberedFailures && !m_connectFailures.contains(id))
            m_connectFailures.clear();
        m_connectFailures.insert(id, failure);
        if (existing) _markOffline(*existing);
    }
    // Paired: the hello is over (another may start); its queue goes out now.
    connecting.remove(id);
    if (failure.isEmpty() && stored && !m_closed) {
        try {
            co_await _flush(*stored);
        } catch (...) {
            // A failed delivery turned it offline; the next pass tries again.
        }
    }
}

void LanEngine::_settleConnect(const QString &id) {
    m_connectFailures.remove(id);
    const auto running = connecting.value(id);
    if (!running || running->successor) return;
    auto settled = std::make_shared<ConnectAttempt>();
    settled->done = true;
    running->successor = std::move(settled);
    if (running->client) running->client->abort();
}

QCoro::Task<> LanEngine::tick() {
    if (m_ticking || m_closed) co_return;
    auto token = track();
    m_ticking = true;
    const auto clear = qScopeGuard([this] {
        m_ticking = false;
        m_passWake.stop();
    });
    const quint64 pass = ++m_passes;
    const auto deadline = std::chrono::steady_clock::now() + m_period * 7 / 8;
    // Files read ahead for downloads that have stopped meanwhile are let go.
    for (auto ahead = m_readAhead.begin(); ahead != m_readAhead.end();) {
        const ChatMessage *message = nullptr;
        for (Peer *peer : store.peerList())
            if ((message = peer->message(ahead.key()))) break;
        if (!message || message->state != MessageState::transferring)
            ahead = m_readAhead.erase(ahead);
        else
            ++ahead;
    }

    // By id: a stranger may be dropped while the pass runs.
    std::vector<QString> due;
    for (Peer *peer : store.peerList()) { // a snapshot: offers may append peers meanwhile
        if (m_closed) co_return;
        try {
            for (ChatMessage *message : peer->messageList()) co_await _expire(*message);
        } catch (...) {
            // A failed save leaves the records changed in memory; the next save writes them.
        }
        if (peer->host.isEmpty() || peer->port <= 0) continue;
        if ((peer->online && !peer->sendToken.isEmpty()) || m_polls.value(peer->id).nextPass <= pass)
            due.push_back(peer->id);
    }
    for (const Strangers::Entry &stranger : m_strangers.entries())
        if (m_polls.value(stranger.id).nextPass <= pass) due.push_back(stranger.id);
    // Online friends first, then friends that just missed a poll (their first hello is due now), then the rest,
    // the one probed longest ago first: what the budget leaves out goes first next time. Strangers come last.
    const auto rank = [this](const QString &id) {
        const Peer *peer = this->peer(id);
        if (!peer) return 3;
        if (peer->online && !peer->sendToken.isEmpty()) return 0;
        const PollState state = m_polls.value(id);
        return state.failures == 0 && state.lastStart != std::chrono::steady_clock::time_point() ? 1 : 2;
    };
    std::vector<std::pair<int, QString>> ranked;
    ranked.reserve(due.size());
    for (const QString &id : due) ranked.emplace_back(rank(id), id);
    std::stable_sort(ranked.begin(), ranked.end(), [&](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first < b.first;
        return m_polls.value(a.second).lastStart < m_polls.value(b.second).lastStart;
    });

    // A few probes at a time. Those still running at the deadline end on their own; the next pass leaves their
    // peers alone until they have.
    const auto running = std::make_shared<int>(0);
    auto next = ranked.begin();
    while (!m_closed) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (next != ranked.end() && *running < kProbesAtOnce) {
            const QString id = (next++)->second;
            if (m_probing.contains(id) || connecting.contains(id)) continue;
            if (!peer(id) && !m_strangers.find(id)) continue; // dropped meanwhile
            auto probe = _probe(id, pass, running);
            Q_UNUSED(probe);
            continue;
        }
        if (*running == 0) break;
        m_passWake.start(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
        co_await m_passWake;
    }
}

QCoro::Task<> LanEngine::_probe(QString id, quint64 pass, std::shared_ptr<int> running) {
    auto token = track();
    ++*running;
    m_probing.insert(id);
    m_polls[id].lastStart = std::chrono::steady_clock::now();
    const auto ended = qScopeGuard([&] {
        m_probing.remove(id);
        --*running;
        if (m_ticking) m_passWake.start(0); // the pass may start another
    });

    // Stored peers stay while the engine lives; a stranger is reached back at the address it said hello from.
    Peer *stored = peer(id);
    const bool wasOnline = stored && stored->online && !stored->sendToken.isEmpty();
    bool reached = true;
    if (wasOnline) {
        try {
            co_await _request(*stored, QLatin1String(protocol::identityPath), false);
            co_await _flush(*stored);
        } catch (...) {
            reached = false;
        }
        if (!reached) _markOffline(*stored);
    } else {
        QString host;
        int port = 0;
        if (stored) {
            host = stored->host;
            port = stored->port;
        } else if (const Strangers::Entry *stranger = m_strangers.find(id)) {
            host = stranger->host;
            port = stranger->port;
        }
        co_await connect(host, id, port);
        stored = peer(id);
        reached = stored && stored->online;
    }

    if (!stored && !m_strangers.find(id)) {
        m_polls.remove(id); // a stranger dropped meanwhile
        co_return;
    }
    PollState &state = m_polls[id];
    if (reached || wasOnline) {
        // A friend that missed one poll gets its first hello in the next pass.
        state.failures = 0;
        state.nextPass = 0;
    } else {
        state.failures = std::min(state.failures + 1, kMaxBackoffDoublings + 1);
        state.nextPass = pass + (quint64(1) << (state.failures - 1));
    }
}

} // namespace qn
