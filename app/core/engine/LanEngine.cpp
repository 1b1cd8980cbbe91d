/*
 * Brings the engine up and down and holds the small helpers its other methods share for saving,
 * notices and marking a peer offline. start() binds the server before the timer drives tick().
 * close() sets m_closed first, which silences changes() and notices(), then cuts connections,
 * saves, waits for the TaskToken count m_tasks to reach zero and saves again.
 */
#include "LanEngine.h"
#include "PortFile.h"

#include "core/UserError.h"
#include "embedder/SystemErrors.h"

#include <qcoro/qcorosignal.h>

namespace qn {

LanEngine::TaskToken::TaskToken(LanEngine *e) : engine(e) { ++engine->m_tasks; }

LanEngine::TaskToken::~TaskToken() {
    // With two tasks running, the first to end leaves the count at 1 silently; the second reaches
    // 0 and wakes close().
    if (--engine->m_tasks == 0) Q_EMIT engine->tasksDrained();
}

LanEngine::LanEngine(LocalStore &store_, const DeviceIdentity &identity_, QString model_, http::Limits limits,
                     QObject *parent)
    : QObject(parent), store(store_), identity(identity_), model(std::move(model_)), m_limits(limits) {
    m_timer.setInterval(m_period);
    m_passWake.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
}

LanEngine::~LanEngine() {
    // close() normally ran and waited for every task; this only covers an engine that was never started.
    m_closed = true;
    m_timer.stop();
    for (http::Client *client : std::as_const(m_inflight)) client->abort();
}

void LanEngine::start() {
    m_server = std::make_unique<http::Server>(
        identity.serverConfiguration, [this](http::Exchange &request) { return _serve(request); }, m_limits);
    const quint16 lastPort = rememberedPort(portFile());
    if ((lastPort == 0 || !m_server->listen(address, lastPort)) && !m_server->listen(address, 0))
        throw UserError(QStringLiteral("本机连接服务无法启动：") + platform::systemErrorText(m_server->errorString()));
    // Read back because port 0 lets the system choose; needed before tick(), whose hellos carry it
    // through profile().
    m_port = m_server->port();
    rememberPort(portFile(), m_port);
    QObject::connect(m_server.get(), &http::Server::error, this, [this](const QString &text) {
        if (!m_closed) Q_EMIT notices(QStringLiteral("本机连接服务异常：") + platform::systemErrorText(text));
    });
    m_timer.start();
    tick();
    // Dropping the returned task does not cancel it: the coroutine runs on by itself.
    auto cleaning = _cleanStaging();
    Q_UNUSED(cleaning);
}

QCoro::Task<> LanEngine::close() {
    if (m_closed) co_return;
    // Set before the aborts, or _request() would retry a cut kept connection on a new one.
    m_closed = true;
    m_timer.stop();
    for (http::Client *client : clients.values()) client->abort();
    for (http::Exchange *upload : std::as_const(uploads)) upload->abort();
    // Hellos, probes and deliveries in flight end at once too, so that close never waits for a time-out.
    for (http::Client *client : QSet<http::Client *>(m_inflight)) client->abort();
    // Idle kept connections have already left m_inflight, so the aborts above miss them.
    m_pool.clear();
    if (m_server) co_await m_server->close();
    std::exception_ptr saveFailure;
    try {
        co_await store.save();
    } catch (...) {
        // Held back so that a failed save does not skip the wait for the tasks; rethrown at the
        // end even when the second save succeeds.
        saveFailure = std::current_exception();
    }
    // Downloads cut off above write what they received before they end; the last save holds what they recorded.
    while (m_tasks > 0) co_await qCoro(this, &LanEngine::tasksDrained);
    try {
        co_await store.save();
    } catch (...) {
        if (!saveFailure) saveFailure = std::current_exception();
    }
    if (saveFailure) std::rethrow_exception(saveFailure);
}

void LanEngine::setPollPeriod(std::chrono::milliseconds period) {
    // tick() derives its deadline from this too: 4000 ms gives a pass 4000 * 7 / 8 = 3500 ms.
    m_period = period;
    m_timer.setInterval(period);
}

int LanEngine::connectionsAccepted() const { return m_server ? m_server->acceptedCount() : 0; }

QString LanEngine::portFile() const { return store.folder() + QStringLiteral("/engine-port"); }

void LanEngine::changed() {
    if (!m_closed) Q_EMIT changes();
}

void LanEngine::notice(const QString &text) {
    if (!m_closed) Q_EMIT notices(text);
}

Peer *LanEngine::peer(const QString &id) const { return store.peer(id); }

QCoro::Task<> LanEngine::commit() {
    co_await store.save();
    // Not reached when the save throws, whereas markRead() announces before it saves.
    changed();
}

QCoro::Task<> LanEngine::markRead(Peer &peer) {
    if (!peer.markRead()) co_return;
    changed();
    co_await store.save();
}

Json LanEngine::profile() const { return protocol::DeviceProfile{identity.id, store.name, model, m_port}.toJson(); }

void LanEngine::_markOffline(Peer &peer) {
    // From now on _probe() sends this peer a hello through connect() instead of an identity poll.
    peer.online = false;
    m_pool.erase(peer.id);
    changed();
}

} // namespace qn
