#include "core/http/Server.h"

#include "core/UserError.h"
#include "core/http/Channel.h"
#include "core/http/Errors.h"

#include <QPointer>
#include <QTcpServer>

namespace qn::http {

namespace {

constexpr qint64 kReadPiece = 64 * 1024;
// Decrypted bytes a connection may hold unread: little until the handler trusts one of its requests (a hello is a
// few hundred bytes), enough for a friend's large bodies after that.
constexpr qint64 kUntrustedBuffer = 32 * 1024;
constexpr qint64 kTrustedBuffer = 256 * 1024;
const QByteArray kJsonType = "application/json; charset=utf-8";
const QByteArray kErrorBody = QByteArray(R"({"error":")") + kBrokenText + R"("})";

QString addressText(const QHostAddress &address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4).toString() : address.toString();
}

} // namespace

QString sourceKey(const QHostAddress &address) {
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) return QHostAddress(v4).toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i) bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

class Server::Listener : public QTcpServer {
public:
    explicit Listener(Server *server) : m_server(server) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_server->accept(descriptor); }

private:
    Server *m_server;
};

struct Server::Connection {
    std::shared_ptr<detail::Channel> channel;
    QString remote;
    QString source;              // sourceKey of the peer's address
    bool trusted = false;        // the handler trusted one of its requests
    bool handling = false;       // a head is complete and the handler runs (or the connection is closing)
    bool waitingForBody = false; // ... and waits for the peer to send more of the body

    // Reads heads and runs the handler for each, until the connection is not kept any more; then closes. `self`
    // keeps the connection alive meanwhile; the server may go away at any wait. (A member, not a static
    // function: clang 14 cannot instrument static coroutines for the fuzz build.)
    QCoro::Task<> serve(std::shared_ptr<Connection> self, QPointer<Server> server, Handler handler, Limits limits);
};

Server::Server(QSslConfiguration tls, Handler handler, Limits limits, QObject *parent)
    : QObject(parent), m_tls(std::move(tls)), m_plain(m_tls.isNull()), m_handler(std::move(handler)),
      m_limits(limits), m_listener(std::make_unique<Listener>(this)) {
    if (!m_plain) m_tls.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificate
    m_listener->setListenBacklogSize(256);
    connect(m_listener.get(), &QTcpServer::acceptError, this, [this] { Q_EMIT error(m_listener->errorString()); });
}

Server::~Server() {
    m_closed = true;
    m_listener->close();
    for (const auto &connection : m_connections) connection->channel->abort();
    m_connections.clear();
}

bool Server::listen(const QHostAddress &address, quint16 port) {
    // Qt's AnyIPv6 is IPv6-only; Any is the dual-stack wildcard.
    const bool anyV6 = address == QHostAddress(QHostAddress::AnyIPv6);
    return m_listener->listen(anyV6 ? QHostAddress(QHostAddress::Any) : address, port);
}

quint16 Server::port() const { return m_listener->serverPort(); }

QString Server::errorString() const { return m_listener->errorString(); }

QCoro::Task<> Server::close() {
    m_closed = true;
    m_listener->close();
    for (const auto &connection : m_connections) connection->channel->abort();
    try {
        while (!m_connections.empty()) co_await m_drained.wait(QDeadlineTimer(QDeadlineTimer::Forever));
    } catch (const std::exception &) {
        // the server itself went away meanwhile
    }
}

void Server::accept(qintptr descriptor) {
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++m_accepted;
    // Answers follow requests on kept connections: a head and a small body must not wait for acknowledgements.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const auto refuse = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    if (m_closed) return refuse();
    const QString source = sourceKey(socket->peerAddress());
    const auto fromSource = [&](const auto &connection) { return connection->source == source; };
    const auto untrusted = [](const auto &connection) { return !connection->trusted; };
    const auto any = [](const auto &) { return true; };
    if (!makeRoom(fromSource, m_limits.maxPerSource) || !makeRoom(untrusted, m_limits.maxUntrusted) ||
        !makeRoom(any, m_limits.maxConnections))
        return refuse();
    if (!m_plain) socket->setSslConfiguration(m_tls);
    socket->setReadBufferSize(kUntrustedBuffer);
    auto connection = std::make_shared<Connection>();
    connection->channel = std::make_shared<detail::Channel>(socket);
    connection->remote = addressText(socket->peerAddress());
    connection->source = source;
    m_connections.push_back(connection);
    if (!m_plain) socket->startServerEncryption();
    connection->serve(connection, QPointer<Server>(this), m_handler, m_limits);
}

template <typename Counted>
bool Server::makeRoom(Counted counted, int limit) {
    if (std::count_if(m_connections.begin(), m_connections.end(), counted) < limit) return true;
    // Drop the oldest such connection that has not sent its (next) head, else the oldest that waits for its peer
    // to send the body; handlers doing their own work are never cut off.
    auto oldest = std::find_if(m_connections.begin(), m_connections.end(),
                               [&](const auto &connection) { return counted(connection) && !connection->handling; });
    if (oldest == m_connections.end())
        oldest = std::find_if(m_connections.begin(), m_connections.end(), [&](const auto &connection) {
            return counted(connection) && connection->waitingForBody;
        });
    if (oldest == m_connections.end()) return false;
    (*oldest)->channel->abort();
    m_connections.erase(oldest);
    return true;
}

void Server::release(const std::shared_ptr<Connection> &connection) {
    m_connections.remove(connection);
    if (m_connections.empty()) m_drained.notify();
}

void Server::rest(const std::shared_ptr<Connection> &connection) {
    const auto found = std::find(m_connections.begin(), m_connections.end(), connection);
    if (found != m_connections.end()) m_connections.splice(m_connections.end(), m_connections, found);
}

QCoro::Task<> Server::Connection::serve(std::shared_ptr<Connection> self, QPointer<Server> server, Handler handler,
                                        Limits limits) {
    // Only the frame's own copies are used: the server may be gone by the time a wait ends.
    const std::shared_ptr<detail::Channel> channel = self->channel;
    try {
        // The first head, TLS handshake included, within one time limit; a later one from its first byte on.
        QDeadlineTimer headDeadline(limits.head);
        for (int served = 0;;) {
            if (served > 0) {
                const QDeadlineTimer idleDeadline(limits.keepAlive);
                co_await channel->waitFor([&] { return channel->hasData() || idleDeadline.hasExpired(); },
                                          idleDeadline);
                if (!channel->hasData()) break; // idle too long, or closed by the peer
                headDeadline = QDeadlineTimer(limits.head);
            }
            HeadReader reader(limits.maxHead);
            co_await channel->readHead(reader, headDeadline, kReadPiece);
            Parsed<RequestHead> parsed;
            if (reader.status() == ParseStatus::Complete) parsed = parseRequestHead(reader.head(), limits.maxHead);
            const bool valid = parsed.status == ParseStatus::Complete;
            if (valid)
                channel->pending = reader.takeRest();
            else
                parsed.head.contentLength = 0; // nothing of a broken request is read any further
            ++served;
            // A HEAD answer would carry a body here: such a connection ends with it.
            const bool mayKeep =
                valid && served < limits.maxRequests && parsed.head.method != "HEAD" && server && !server->m_closed;

            const auto trust = [self] {
                if (self->trusted) return;
                self->trusted = true;
                self->channel->socket()->setReadBufferSize(kTrustedBuffer);
            };
            Exchange exchange(channel, std::move(parsed.head), self->remote, limits, &self->waitingForBody, mayKeep,
                              trust);
            if (valid) {
                self->handling = true;
                try {
                    if (!handler) throw UserError(kBrokenText);
                    co_await handler(exchange);
                } catch (...) {
                    // the handler's own failure: answered below when nothing has been sent yet
                }
            }
            if (!exchange.responded() && !channel->aborted()) co_await exchange.respond(400, kJsonType, kErrorBody);
            if (!exchange.keptAlive() || !server) break;
            self->handling = false; // headless again: the first to go when the server is full
            server->rest(self);
        }

        // Let the closing handshake finish, briefly.
        if (channel->connected()) channel->socket()->disconnectFromHost();
        co_await channel->waitFor([] { return false; }, QDeadlineTimer(limits.idle));
    } catch (...) {
        // dropped: time-out, broken connection, or the answer could not be sent
    }
    channel->abort();
    if (server) server->release(self);
}

} // namespace qn::http
