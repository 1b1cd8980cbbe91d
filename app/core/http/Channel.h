#pragma once

#include "core/http/HeadParser.h"
#include "core/http/Wakeup.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QSslSocket>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace qn::http::detail {

// A TLS socket with coroutine waits: the part the server's exchanges and the client share.
// Every wait throws UserError: "连接超时" at its deadline, "请求无效或连接已中断" once the channel is aborted
// (or destroyed). The socket is deleted later, never inside one of its own signals.
class Channel {
public:
    explicit Channel(QSslSocket *socket);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    QSslSocket *socket() const { return m_socket; }
    // Forcibly closes the connection; every pending and later wait throws.
    void abort();
    bool aborted() const { return m_aborted; }
    bool connected() const { return m_socket->state() == QAbstractSocket::ConnectedState; }

    // Bytes received beyond a head (read before anything from the socket).
    QByteArray pending;
    // Takes up to `max` received bytes; empty when nothing is there yet.
    QByteArray readSome(qint64 max);
    // Appends up to `max` received bytes to `into`; returns how many (0 when nothing is there yet).
    qint64 readInto(QByteArray &into, qint64 max);
    bool hasData() const { return !pending.isEmpty() || m_socket->bytesAvailable() > 0; }
    // Nothing left to read and the connection is gone.
    bool atEnd() const { return !hasData() && m_socket->state() == QAbstractSocket::UnconnectedState; }
    // Encrypted and plain bytes still queued for the network.
    qint64 queued() const { return m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite(); }

    // Waits until `done` holds or the socket is unconnected.
    QCoro::Task<> waitFor(std::function<bool()> done, QDeadlineTimer deadline);
    // Waits until something can be read or the connection has ended.
    QCoro::Task<> waitReadable(QDeadlineTimer deadline);
    // Feeds `reader` pieces of at most `piece` bytes until it holds a whole head or refuses one (its status
    // says which); what follows the head stays in the reader. Throws "请求无效或连接已中断" when the connection
    // ends first and "连接超时" at the deadline.
    QCoro::Task<> readHead(HeadReader &reader, QDeadlineTimer deadline, qint64 piece);
    // Waits until no more than `limit` bytes are queued. The time-out is `gap` without progress, and at most
    // `deadline`. Throws "请求无效或连接已中断" when the connection ends first.
    QCoro::Task<> drain(qint64 limit, std::chrono::milliseconds gap,
                        QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

private:
    QSslSocket *m_socket;
    Wakeup m_wake;
    bool m_aborted = false;
};

} // namespace qn::http::detail
