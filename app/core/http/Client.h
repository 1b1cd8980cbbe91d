#pragma once

#include "core/http/HeadParser.h"
#include "core/http/Limits.h"

#include <QObject>
#include <QSslCertificate>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace qn::http {

namespace detail { class Channel; }

// One HTTPS request (or one download), pinned to one device id: the server is accepted only when the lowercase
// hex SHA-256 of its certificate's DER form equals that id. No certificate authority is trusted, redirects are
// never followed (a 3xx is just a status), and the connection is never reused.
class Client : public QObject {
    Q_OBJECT
public:
    explicit Client(QString expectedId, Limits limits = {}, QObject *parent = nullptr);
    ~Client() override;   // aborts

    // Connects to host:port (numeric IPv4 or IPv6 text), completes TLS only for the pinned certificate (otherwise
    // aborts before one byte of the request is written and throws "设备证书不匹配"), writes the request (Host,
    // the given headers, Content-Length when there is a body or the method is not GET/HEAD, Connection: close) and
    // waits for the answer's head. Throws "连接超时" on time-outs and "请求无效或连接已中断" for malformed answers,
    // failed connections, header values that would break the request, a second send, and abort().
    QCoro::Task<ResponseHead> send(const QString &host, int port, const QByteArray &method, const QByteArray &target,
                                   const Headers &headers = {}, const QByteArray &body = {});
    // Reads the rest of the answer body (up to the end of the connection when it has no Content-Length).
    // Over `cap` -> "消息过大" (without reading when Content-Length says so); a gap over jsonGap -> "连接超时".
    QCoro::Task<QByteArray> readBody(qint64 cap);
    // The next piece of the answer body (up to `max` bytes), or an empty array at its end. A gap over dataGap
    // -> "连接超时"; the connection ending before Content-Length bytes -> "请求无效或连接已中断".
    QCoro::Task<QByteArray> readChunk(qint64 max = 1 << 20);
    // Forcibly closes the connection; every pending wait of this client ends at once by throwing.
    void abort();
    bool aborted() const { return m_aborted; }

private:
    void finishBody();

    QString m_expectedId;
    Limits m_limits;
    std::shared_ptr<detail::Channel> m_channel;
    bool m_aborted = false;
    bool m_haveHead = false;
    qint64 m_bodyLeft = 0;   // -1: until the connection ends
};

// The lowercase hex SHA-256 of a certificate's DER form: the device id it stands for.
QString certificateId(const QSslCertificate &certificate);

} // namespace qn::http
