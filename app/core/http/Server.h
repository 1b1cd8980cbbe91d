#pragma once

#include "core/http/Exchange.h"
#include "core/http/Limits.h"
#include "core/http/Wakeup.h"

#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>

#include <qcoro/qcorotask.h>

#include <functional>
#include <list>
#include <memory>

namespace qn::http {

using Handler = std::function<QCoro::Task<>(Exchange &)>;

// What connections are counted against per source: an IPv4 address (IPv4-mapped ones too), or the /64 an IPv6
// address lies in, since one host may use any address of its /64.
QString sourceKey(const QHostAddress &address);

// The HTTPS server: each request is answered by the handler, one after another on a connection that HTTP/1.1
// keeps alive (up to Limits::maxRequests of them, with at most Limits::keepAlive between two). Heads that are too
// long or malformed are answered 400 (or dropped) without calling the handler, and end the connection. Handler
// failures are answered 400 when nothing has been sent yet. The server asks for no client certificate.
//
// Until the handler trusts one of its requests (Exchange::trust), a connection holds little memory and counts
// against Limits::maxUntrusted; every connection counts against Limits::maxPerSource of its source. Beyond
// either, the oldest connection of that kind without a complete head makes room, as for maxConnections.
class Server : public QObject {
    Q_OBJECT
public:
    Server(QSslConfiguration tls, Handler handler, Limits limits = {}, QObject *parent = nullptr);
    ~Server() override; // aborts every connection

    // For QHostAddress::AnyIPv6 it listens dual-stack (IPv4 clients too). Port 0: chosen by the system.
    bool listen(const QHostAddress &address, quint16 port = 0);
    quint16 port() const;
    QString errorString() const;
    // Stops listening, aborts every connection forcibly and waits until running handlers have returned.
    QCoro::Task<> close();
    // Connections open right now (handshaking, reading heads, in the handler, or kept between two requests).
    int connectionCount() const { return int(m_connections.size()); }
    // Connections accepted since the server was made (refused ones included).
    int acceptedCount() const { return m_accepted; }

Q_SIGNALS:
    void error(const QString &text); // errors of the listening socket / accept stream

private:
    class Listener;
    struct Connection;

    void accept(qintptr descriptor);
    // Whether fewer than `limit` connections are `counted`, after dropping one of them if need be.
    template <typename Counted>
    bool makeRoom(Counted counted, int limit);
    void release(const std::shared_ptr<Connection> &connection);
    // A kept connection starts waiting for its next head: it becomes the newest headless connection.
    void rest(const std::shared_ptr<Connection> &connection);

    QSslConfiguration m_tls;
    bool m_plain;
    Handler m_handler;
    Limits m_limits;
    std::unique_ptr<Listener> m_listener;
    std::list<std::shared_ptr<Connection>> m_connections; // oldest first (by accept or by last request)
    detail::Wakeup m_drained;
    bool m_closed = false;
    int m_accepted = 0;
};

} // namespace qn::http
