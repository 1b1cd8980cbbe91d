#pragma once

#include "core/http/HeadParser.h"
#include "core/models/Ids.h"
#include "core/http/Limits.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace qn::http {

namespace detail {
class Channel;
}

// HTTPS requests to one device, pinned to its id: a server is accepted only when the lowercase hex SHA-256 of its
// certificate's DER form equals that id, checked on every new connection before a byte of a request is written.
// No certificate authority is trusted and redirects are never followed (a 3xx is just a status).
// A client made with authorities instead (the update server's) accepts a server whose certificate chains to the
// system's roots or to one of them and names the host asked for, as any HTTPS client does.
// A client made with AcceptAnyCertificate trusts nothing and refuses nothing: it is only for asking a device found by
// address who it is, and the caller compares serverCertificateId() with the id the answer claims.
//
// Requests go one after another. Once an answer's body has been read to its end, its connection is kept for the
// next send to the same host and port, unless the server said "Connection: close", the answer had no
// Content-Length, or Limits::pooledIdle passes first. A kept connection that turns out to be closed or reset
// before a byte of the next answer arrives is replaced once by a new connection, and the request sent again.
class Client : public QObject {
    Q_OBJECT
public:
    struct AcceptAnyCertificate {};

    explicit Client(DeviceId expectedId, Limits limits = {}, QObject *parent = nullptr);
    explicit Client(QList<QSslCertificate> authorities, Limits limits = {}, QObject *parent = nullptr);
    // Unpinned: any server certificate is accepted (see above).
    explicit Client(AcceptAnyCertificate, Limits limits = {}, QObject *parent = nullptr);
    ~Client() override; // aborts

    // Sends a request to host:port (numeric IPv4 or IPv6 text; a host name for a client with authorities) and waits for the answer's head: on the kept
    // connection when there is one for that address, else on a new one whose TLS handshake completes only for the
    // pinned certificate (otherwise it is closed before one byte of the request is written, and this throws
    // "设备证书不匹配"). The request carries Host, the given headers and a Content-Length when there is a body or
    // the method is not GET/HEAD. An answer of an earlier send not read to its end closes that connection first.
    // Throws "连接超时" on time-outs and "请求无效或连接已中断" for malformed answers, failed connections, header
    // values that would break the request, a send while another one runs, and after abort().
    QCoro::Task<ResponseHead> send(const QString &host, int port, const QByteArray &method, const QByteArray &target,
                                   const Headers &headers = {}, const QByteArray &body = {});
    // Reads the rest of the answer body (up to the end of the connection when it has no Content-Length).
    // Over `cap` -> "消息过大" (without reading when Content-Length says so); a gap over jsonGap -> "连接超时".
    QCoro::Task<QByteArray> readBody(qint64 cap);
    // The next piece of the answer body (up to `max` bytes), or an empty array at its end. A gap over dataGap
    // -> "连接超时"; the connection ending before Content-Length bytes -> "请求无效或连接已中断".
    QCoro::Task<QByteArray> readChunk(qint64 max = 1 << 20);
    // The same, appended to `into` (which must outlive the wait); returns how many bytes, 0 at the body's end.
    QCoro::Task<qint64> readChunkInto(QByteArray &into, qint64 max = 1 << 20);
    // Forcibly closes the connection; every pending wait of this client ends at once by throwing, and so does
    // every later send.
    void abort();
    bool aborted() const { return m_aborted; }
    // A connection of an earlier answer waits for the next send (it may still turn out closed then).
    bool keepsConnection() const { return m_kept; }
    // Connections this client has opened (TCP connects started), for diagnostics.
    int connectionsOpened() const { return m_opened; }
    // The id of the certificate the current (or last) connection's server presented once its handshake completed;
    // null before that, and after a failed handshake.
    const DeviceId &serverCertificateId() const { return m_serverId; }

private:
    // Opens a connection and completes the handshake (pinned, or against the authorities when there is no pin);
    // needs nothing of the client once started.
    QCoro::Task<> connectSecure(std::shared_ptr<detail::Channel> channel, QString host, int port,
                                std::optional<DeviceId> pin, QList<QSslCertificate> authorities,
                                QDeadlineTimer deadline, bool acceptAny = false);
    // The body has been read to its end: keep the connection for the next send, or close it.
    void finishBody();
    void dropConnection();

    DeviceId m_expectedId;
    bool m_pinned = true;                 // else the authorities decide
    QList<QSslCertificate> m_authorities; // trusted besides the system's roots when not pinned
    bool m_acceptAny = false;             // neither pin nor authorities: every certificate is accepted
    DeviceId m_serverId;
    Limits m_limits;
    std::shared_ptr<detail::Channel> m_channel; // the current answer's connection, or the kept one
    QString m_host;                             // ... and where it leads
    int m_port = 0;
    QTimer m_idleTimer; // drops the kept connection
    bool m_aborted = false;
    bool m_sending = false;
    bool m_haveHead = false;
    bool m_reusable = false; // the current answer lets its connection be kept
    bool m_kept = false;     // m_channel waits for the next send
    int m_opened = 0;
    qint64 m_bodyLeft = 0; // -1: until the connection ends
};

// The lowercase hex SHA-256 of a certificate's DER form: the device id it stands for.
DeviceId certificateId(const QSslCertificate &certificate);

} // namespace qn::http
