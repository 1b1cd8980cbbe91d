/*
 * Serves one small page and a JSON description of this device to browsers whose address carries
 * the current token. Starting makes a token and a server, and each request then comes to one
 * handler that checks the token before anything else. A single-shot timer, restarted by every
 * request with the right token, ends the sharing through the same stop routine a caller uses. The
 * server pointer doubles as the running flag, so addresses are empty without it.
 */
#include "WebShare.h"

#include "core/Json.h"
#include "core/UserError.h"
#include "core/engine/DeviceAddresses.h"
#include "core/engine/LanEngine.h"
#include "core/engine/PortFile.h"
#include "core/models/Ids.h"
#include "embedder/SystemErrors.h"

#include <QFile>
#include <QPointer>

#include <openssl/crypto.h>

namespace qn {

namespace {

const QByteArray htmlType = "text/html; charset=utf-8";
const QByteArray jsonType = "application/json; charset=utf-8";
const QByteArray textType = "text/plain; charset=utf-8";

// Whether the path's first segment is the token, in time that depends on neither's content.
bool carriesToken(QByteArrayView path, const QByteArray &token) {
    // An empty token, which is what remains after a stop, matches no path, so requests still
    // arriving while the server closes get 401.
    if (token.isEmpty() || !path.startsWith('/')) return false;
    qsizetype end = path.indexOf('/', 1);
    if (end < 0) end = path.size();
    const QByteArrayView given = path.sliced(1, end - 1);
    // The comparison covers the token's full length whatever was sent: a shorter segment leaves
    // zero bytes at the end, a longer one is cut. A cut segment can match, so the sizes are
    // compared too, joined with & so that both tests run.
    QByteArray padded(token.size(), '\0');
    std::memcpy(padded.data(), given.data(), size_t(std::min(given.size(), token.size())));
    return (CRYPTO_memcmp(padded.constData(), token.constData(), size_t(token.size())) == 0) &
           (given.size() == token.size());
}

QByteArray page() {
    QFile file(QStringLiteral(":/web/index.html"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

WebShare::WebShare(LanEngine &engine, QObject *parent) : QObject(parent), m_engine(engine) {
    m_idle.setSingleShot(true);
    m_idle.setInterval(defaultIdleLimit);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        auto stopping = idleStop();
        Q_UNUSED(stopping);
    });
}

WebShare::~WebShare() = default; // the server aborts every connection

QString WebShare::portFile() const { return m_engine.store.folder() + QStringLiteral("/web-port"); }

void WebShare::start(bool plain) {
    if (m_server && plain == m_plain) return;
    m_server.reset();
    m_plain = plain;
    m_token = newId();
    m_server = std::make_unique<http::Server>(plain ? QSslConfiguration() : m_engine.identity.serverConfiguration,
                                              [this](http::Exchange &request) { return serve(request); });
    const quint16 lastPort = rememberedPort(portFile());
    // A remembered port of 0 skips the first attempt; if that port cannot be had, listening on 0
    // lets the system choose one.
    if ((lastPort == 0 || !m_server->listen(m_engine.address, lastPort)) && !m_server->listen(m_engine.address, 0)) {
        // The reason has to be read before the server that holds it is destroyed.
        const QString why = m_server->errorString();
        m_server.reset();
        m_token.clear();
        throw UserError(QStringLiteral("网页互传无法启动：") + platform::systemErrorText(why));
    }
    m_port = m_server->port();
    rememberPort(portFile(), m_port);
    m_idle.start();
    Q_EMIT changed();
}

QCoro::Task<> WebShare::stop() {
    m_idle.stop();
    m_token.clear();
    // The coroutine owns the server from here, so sharing counts as stopped at once, and a start()
    // during the close can install a new server undisturbed.
    std::unique_ptr<http::Server> server = std::move(m_server);
    if (!server) co_return;
    Q_EMIT changed();
    co_await server->close();
}

QCoro::Task<> WebShare::idleStop() {
    // This object may be destroyed while the close is awaited, so the signal needs a guard.
    QPointer self(this);
    co_await stop();
    if (self) Q_EMIT stopped(true);
}

QString WebShare::address(const QString &host) const {
    if (!m_server) return {};
    return (m_plain ? QStringLiteral("http://") : QStringLiteral("https://")) + hostAndPort(host, m_port) +
           QLatin1Char('/') + m_token + QLatin1Char('/');
}

QStringList WebShare::addresses() const {
    QStringList result;
    if (!m_server) return result;
    for (const QString &hostPort : usableAddresses(m_port))
        result << (m_plain ? QStringLiteral("http://") : QStringLiteral("https://")) + hostPort + QLatin1Char('/') +
                      m_token + QLatin1Char('/');
    return result;
}

QCoro::Task<> WebShare::serve(http::Exchange &request) {
    const QByteArray token = m_token.toLatin1();
    if (!carriesToken(request.path(), token)) {
        co_await request.respond(401, textType, "401");
        co_return;
    }
    request.trust();
    // Even a request answered with 404 or 405 below postpones the idle stop.
    m_idle.start();
    // With token "abc", "/abc/api/info" leaves "/api/info" and "/abc" leaves nothing, which also
    // gets the page.
    const QByteArrayView rest = request.path().sliced(1 + token.size());
    if (request.method() != "GET") {
        co_await request.respond(405, textType, "405");
    } else if (rest.isEmpty() || rest == "/") {
        co_await request.respond(200, htmlType, page());
    } else if (rest == "/api/info") {
        Json info = Json::object();
        info["name"] = toUtf8(m_engine.store.name);
        info["number"] = toUtf8(deviceNumber(m_engine.identity.id.text()));
        info["secure"] = !m_plain;
        co_await request.respond(200, jsonType, QByteArray::fromStdString(info.dump()));
    } else {
        co_await request.respond(404, textType, "404");
    }
}

} // namespace qn
