#pragma once

#include "core/http/HeadParser.h"
#include "core/http/Limits.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace qn::http {

namespace detail {
class Channel;
}

// One request on one server connection, handed to the server's handler.
class Exchange {
public:
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;
    ~Exchange();

    const RequestHead &head() const { return m_head; }
    QByteArrayView method() const { return m_head.method; }
    QByteArrayView path() const { return m_head.path; } // without the query, as sent (not decoded)
    std::optional<QByteArray> header(QByteArrayView name) const { return m_head.headers.get(name); }
    std::optional<QByteArray> query(QByteArrayView name) const { return queryValue(m_head.query, name); }
    // Numeric text; an IPv4-mapped IPv6 peer is given as plain IPv4 ("127.0.0.1").
    QString remoteAddress() const { return m_remote; }

    // Reads the whole Content-Length body. Content-Length over `cap` throws "消息过大" without reading; more
    // than jsonGap without a new piece throws "连接超时"; the connection closing early throws
    // "请求无效或连接已中断".
    QCoro::Task<QByteArray> readBody(qint64 cap);
    // Streams the Content-Length body: appends up to `max` bytes of it to `into` (which must outlive the wait) and
    // returns how many, 0 once it has all arrived. More than dataGap without a piece throws "连接超时"; the
    // connection ending early throws "请求无效或连接已中断".
    QCoro::Task<qint64> readBodyInto(QByteArray &into, qint64 max = 1 << 20);
    // Body bytes not read yet.
    qint64 bodyLeft() const { return m_bodyLeft; }
    // Writes a complete answer with its Content-Length and waits until it is flushed. The connection then serves
    // the peer's next request, unless this answer says "Connection: close": when the peer asked for that (or
    // spoke HTTP/1.0), on the connection's last allowed request, when the server is closing, and when the
    // request body has not been read (the connection closes after the answer). Throws when the answer cannot be
    // delivered.
    // `extra` holds further header lines, each ending in "\r\n".
    QCoro::Task<> respond(int status, const QByteArray &contentType, const QByteArray &body,
                          const QByteArray &extra = {});
    // The head of an answer to HEAD: the Content-Length the body would have, and no body.
    QCoro::Task<> respondHead(int status, const QByteArray &contentType, qint64 length, const QByteArray &extra = {});
    // Streams `length` bytes of a file from `offset` as the answer body, opening and reading it in pieces on a
    // worker thread and never queueing more than a few hundred KiB in the socket. Throws FileUnavailable when the
    // file cannot be opened, is shorter than offset + length or, with `wholeSize` given, is not of that size
    // (nothing is sent then); "请求无效或连接已中断" when it fails later.
    QCoro::Task<> respondFile(int status, const QByteArray &contentType, const QString &path, qint64 offset,
                              qint64 length, const QByteArray &extra = {}, qint64 wholeSize = -1);
    // Streams a body of exactly `length` bytes whose pieces come from `next` (an empty piece ends it); the next piece
    // is asked for while the one before goes out. Throws "请求无效或连接已中断" (and cuts the connection) when the
    // pieces do not add up to `length`, and whatever `next` throws.
    QCoro::Task<> respondStream(int status, const QByteArray &contentType, qint64 length, const QByteArray &extra,
                                std::function<QCoro::Task<QByteArray>()> next);
    // Cuts the connection at once: every wait of this exchange throws.
    void abort();
    // An answer (or its head) has been started.
    bool responded() const { return m_responded; }
    // The handler knows who sent this request: the connection may hold more and no longer counts as a stranger's.
    void trust() {
        if (m_trust) m_trust();
    }

private:
    friend class Server;
    Exchange(std::shared_ptr<detail::Channel> channel, RequestHead head, QString remote, const Limits &limits,
             bool *waitingForBody = nullptr, bool mayKeepAlive = false, std::function<void()> trust = {});

    // Also decides whether the connection is kept after this answer.
    QByteArray answerHead(int status, const QByteArray &contentType, qint64 length, const QByteArray &extra = {},
                          bool bodyless = false);
    // After the answer has been flushed: a kept connection is left for the next request; otherwise reads and
    // drops what is left of the request body (so closing does not reset the connection under the answer), then
    // closes gracefully, bounded by `idle`.
    QCoro::Task<> finish();
    // The answer was sent completely and the connection waits for the next request.
    bool keptAlive() const { return m_keptAlive; }

    std::shared_ptr<detail::Channel> m_channel;
    RequestHead m_head;
    QString m_remote;
    Limits m_limits;
    qint64 m_bodyLeft = 0;
    bool m_responded = false;
    bool m_mayKeepAlive;
    bool m_keep = false; // the answer head did not say close
    bool m_keptAlive = false;
    bool *m_waitingForBody; // the server's mark: this connection waits on its peer for the body
    std::function<void()> m_trust;
};

} // namespace qn::http
