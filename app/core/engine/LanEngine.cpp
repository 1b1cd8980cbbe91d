#include "LanEngine.h"

#include "core/UserError.h"

#include <qcoro/qcorosignal.h>

namespace qn {

using namespace std::chrono_literals;

LanEngine::TaskToken::TaskToken(LanEngine *e) : engine(e) { ++engine->m_tasks; }

LanEngine::TaskToken::~TaskToken() {
    if (--engine->m_tasks == 0) Q_EMIT engine->tasksDrained();
}

LanEngine::LanEngine(LocalStore &store_, const DeviceIdentity &identity_, QString model_, http::Limits limits,
                     QObject *parent)
    : QObject(parent), store(store_), identity(identity_), model(std::move(model_)), m_limits(limits) {
    m_timer.setInterval(4s);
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
    if (!m_server->listen(address, 0))
        throw UserError(QStringLiteral("本机连接服务无法启动：") + m_server->errorString());
    m_port = m_server->port();
    QObject::connect(m_server.get(), &http::Server::error, this, [this](const QString &text) {
        if (!m_closed) Q_EMIT notices(QStringLiteral("本机连接服务异常：") + text);
    });
    m_timer.start();
    tick();
    auto cleaning = _cleanStaging();
    Q_UNUSED(cleaning);
}

QCoro::Task<> LanEngine::close() {
    if (m_closed) co_return;
    m_closed = true;
    m_timer.stop();
    for (http::Client *client : std::as_const(clients)) client->abort();
    // Hellos, probes and deliveries in flight end at once too, so that close never waits for a time-out.
    for (http::Client *client : QSet<http::Client *>(m_inflight)) client->abort();
    if (m_server) co_await m_server->close();
    std::exception_ptr saveFailure;
    try {
        co_await store.save();
    } catch (...) {
        saveFailure = std::current_exception();
    }
    while (m_tasks > 0) co_await qCoro(this, &LanEngine::tasksDrained);
    if (saveFailure) std::rethrow_exception(saveFailure);
}

void LanEngine::changed() {
    if (!m_closed) Q_EMIT changes();
}

void LanEngine::notice(const QString &text) {
    if (!m_closed) Q_EMIT notices(text);
}

Peer *LanEngine::peer(const QString &id) const { return store.peer(id); }

QCoro::Task<> LanEngine::commit() {
    co_await store.save();
    changed();
}

Json LanEngine::profile() const { return protocol::DeviceProfile{identity.id, store.name, model, m_port}.toJson(); }

void LanEngine::_markOffline(Peer &peer) {
    peer.online = false;
    changed();
}

} // namespace qn
