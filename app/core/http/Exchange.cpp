/*
 * Serves one HTTP request whose head is already parsed: hands its body to the caller, writes a
 * single answer and then keeps or closes the connection. Body reads count m_bodyLeft down, and
 * answerHead looks at what remains to settle m_keep, so a body has to be read before answering if
 * the connection is to survive. Each answer method sets m_responded, which refuses a second
 * answer, and ends in finish, which acts on m_keep. The coroutines share ownership of the channel
 * but use members after their waits, so the Exchange must outlive them.
 */
#include "core/http/Exchange.h"

#include "core/UserError.h"
#include "core/http/Channel.h"
#include "core/http/Errors.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace qn::http {

namespace {

constexpr qint64 kFilePiece = 512 * 1024;       // read from the file at a time
// In respondFile a 512 KiB piece may be written on top of 256 KiB still queued, so roughly 768 KiB
// can be waiting per connection.
constexpr qint64 kMaxQueued = 256 * 1024;       // socket bytes queued before waiting for the network
constexpr qint64 kReadPiece = 256 * 1024;       // taken from the socket at a time
constexpr qint64 kDrainLimit = 8 * 1024 * 1024; // unread request body still worth reading before closing
constexpr qint64 kStreamBuffer = 1024 * 1024;   // decrypted bytes a connection streaming a body may hold

// An unlisted status gets an empty phrase, which HTTP/1.1 permits; the space after the number is
// still written.
QByteArrayView reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
    }
}

// Marks a connection as waiting on its peer for as long as it exists.
struct WaitMark {
    // May be null when nobody watches; otherwise it must outlive the mark.
    bool *flag;
    explicit WaitMark(bool *mark) : flag(mark) {
        if (flag) *flag = true;
    }
    // Runs as well when the wait throws or the coroutine is destroyed, so the flag cannot stay
    // set.
    ~WaitMark() {
        if (flag) *flag = false;
    }
};

// The job shares ownership of the file, so the file lives until the read ends even if the awaiting
// coroutine is gone. It reads from the file's current position: start the next read only after the
// previous one has finished.
QFuture<QByteArray> readPiece(std::shared_ptr<QFile> file, qint64 size) {
    return QtConcurrent::run([file = std::move(file), size] { return file->read(size); });
}

} // namespace

// The body count and keep-alive flag are taken from m_head because the head parameter has been
// moved from by then, so m_head must be declared before both. Keep-alive needs the consent of both
// the server and the request.
Exchange::Exchange(std::shared_ptr<detail::Channel> channel, RequestHead head, QString remote, const Limits &limits,
                   bool *waitingForBody, bool mayKeepAlive, std::function<void()> trust)
    : m_channel(std::move(channel)), m_head(std::move(head)), m_remote(std::move(remote)), m_limits(limits),
      m_bodyLeft(m_head.contentLength), m_mayKeepAlive(mayKeepAlive && m_head.keepAlive),
      m_waitingForBody(waitingForBody), m_trust(std::move(trust)) {}

Exchange::~Exchange() = default;

QByteArray Exchange::answerHead(int status, const QByteArray &contentType, qint64 length, const QByteArray &extra,
                                bool bodyless) {
    // The extra headers must be whole lines: "A: 1" without its CRLF would fuse with the line
    // after it, and an empty line would end the head early and turn the rest into body.
    if (status < 100 || status > 599 || contentType.contains('\r') || contentType.contains('\n') ||
        (!extra.isEmpty() && !extra.endsWith("\r\n")) || extra.contains("\r\n\r\n") || extra.startsWith("\r\n"))
        throw std::invalid_argument("bad answer head");
    // An unread body would be taken for the next request: such a connection ends with this answer.
    m_keep = m_mayKeepAlive && !bodyless && m_bodyLeft == 0 && status >= 200 && status != 204 && status != 304;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status).toByteArray() + "\r\n";
    if (!contentType.isEmpty()) head += "Content-Type: " + contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    head += extra;
    // HTTP/1.1 connections persist by default, so only closing has to be announced.
    if (!m_keep) head += "Connection: close\r\n";
    return head + "\r\n";
}

QCoro::Task<QByteArray> Exchange::readBody(qint64 cap) {
    // Judged by the declared length, before any of the body is held in memory.
    if (m_head.contentLength > cap) throw UserError(kTooLargeText);
    if (m_bodyLeft != m_head.contentLength || m_responded) throw UserError(kBrokenText); // read once, first
    const auto channel = m_channel;
    QByteArray body;
    QDeadlineTimer gap(m_limits.jsonGap);
    // A body dribbled in just under the gap would otherwise hold its memory for as long as the sender likes.
    const QDeadlineTimer whole(m_limits.jsonTotal);
    while (m_bodyLeft > 0) {
        const QByteArray piece = channel->readSome(std::min(m_bodyLeft, kReadPiece));
        if (piece.isEmpty()) {
            if (channel->atEnd()) throw UserError(kBrokenText);
            // Covers the wait alone; the flag drops again before the next read.
            const WaitMark mark(m_waitingForBody);
            // Whichever comes first ends the wait: the gap, restarted by each piece, or the total,
            // which never restarts.
            co_await channel->waitReadable(std::min(gap, whole));
            continue;
        }
        body += piece;
        m_bodyLeft -= piece.size();
        gap.setRemainingTime(m_limits.jsonGap);
    }
    co_return body;
}

// Returns as soon as some bytes have been appended, so the caller repeats it until it yields 0 at
// the body's end. The gap starts anew with each call, which leaves the caller's own work between
// calls uncounted. `max` must be positive, since taking 0 bytes means here that nothing has
// arrived yet.
QCoro::Task<qint64> Exchange::readBodyInto(QByteArray &into, qint64 max) {
    if (m_responded) throw UserError(kBrokenText);
    const auto channel = m_channel;
    // A file's bytes: the socket may hold more of them decrypted between two reads.
    if (channel->socket()->readBufferSize() < kStreamBuffer) channel->socket()->setReadBufferSize(kStreamBuffer);
    QDeadlineTimer gap(m_limits.dataGap);
    while (m_bodyLeft > 0) {
        const qint64 got = channel->readInto(into, std::min(m_bodyLeft, max));
        if (got > 0) {
            m_bodyLeft -= got;
            co_return got;
        }
        if (channel->atEnd() || channel->aborted()) throw UserError(kBrokenText);
        const WaitMark mark(m_waitingForBody);
        co_await channel->waitReadable(gap);
    }
    co_return 0;
}

void Exchange::abort() { m_channel->abort(); }

// Announces `length` without sending a body, as an answer to HEAD does. Being bodyless, it always
// clears m_keep, so finish closes the connection.
QCoro::Task<> Exchange::respondHead(int status, const QByteArray &contentType, qint64 length,
                                    const QByteArray &extra) {
    if (m_responded) throw UserError(kBrokenText);
    const QByteArray head = answerHead(status, contentType, length, extra, /*bodyless=*/true);
    // Set after answerHead, which may throw: a rejected head leaves the exchange free to give
    // another answer.
    m_responded = true;
    const auto channel = m_channel;
    if (channel->aborted() || !channel->connected()) throw UserError(kBrokenText);
    channel->socket()->write(head);
    co_await channel->drain(0, m_limits.jsonGap);
    co_await finish();
}

QCoro::Task<> Exchange::respond(int status, const QByteArray &contentType, const QByteArray &body,
                                const QByteArray &extra) {
    if (m_responded) throw UserError(kBrokenText);
    const QByteArray head = answerHead(status, contentType, body.size(), extra);
    m_responded = true;
    const auto channel = m_channel;
    if (channel->aborted() || !channel->connected()) throw UserError(kBrokenText);
    channel->socket()->write(head + body);
    co_await channel->drain(0, m_limits.jsonGap);
    co_await finish();
}

// Sends `length` bytes of the file from `offset`; a negative `wholeSize` skips the check of the
// file's size. Until the first piece has been read nothing is sent and m_responded stays false, so
// after FileUnavailable the caller can still answer with an error.
QCoro::Task<> Exchange::respondFile(int status, const QByteArray &contentType, const QString &path, qint64 offset,
                                    qint64 length, const QByteArray &extra, qint64 wholeSize) {
    if (m_responded) throw UserError(kBrokenText);
    const QByteArray head = answerHead(status, contentType, length, extra);
    const auto channel = m_channel;
    if (offset < 0 || length < 0) throw UserError(kBrokenText);
    // Opened, checked and read from on the worker: the thread serving every connection never waits for the disk.
    // The head goes out with the first piece, so a small file's answer is one write.
    struct Opened {
        std::shared_ptr<QFile> file;
        QByteArray first;
    };
    // Captures copies because the worker may still be running after the coroutine has gone.
    auto open = [path, offset, length, wholeSize]() -> Opened {
        auto file = std::make_shared<QFile>(path);
        if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return {};
        const qint64 size = file->size();
        // With a size of 1000 and an offset of 900, a length of 200 is refused because only 100
        // bytes remain. Subtracting avoids the overflow that offset + length could cause.
        if ((wholeSize >= 0 && size != wholeSize) || size - offset < length || !file->seek(offset)) return {};
        Opened opened{std::move(file), QByteArray()};
        if (length == 0) return opened;
        opened.first.resize(std::min(length, kFilePiece));
        // A short read empties the piece, so the size comparison after the wait fails.
        if (opened.file->read(opened.first.data(), opened.first.size()) != opened.first.size()) opened.first.clear();
        // A file read whole is closed here, not on the thread serving the connections.
        if (opened.first.size() == length) opened.file->close();
        return opened;
    };
    Opened opened = co_await QtConcurrent::run(std::move(open));
    if (!opened.file) throw FileUnavailable();
    if (opened.first.size() != std::min(length, kFilePiece) || channel->aborted() || !channel->connected())
        throw UserError(kBrokenText);
    m_responded = true;
    QSslSocket *socket = channel->socket();

    // One piece is read on the worker while the previous one goes out.
    qint64 left = length - opened.first.size();
    QByteArray piece = head + opened.first;
    opened.first.clear();
    QFuture<QByteArray> next;
    for (;;) {
        // At this point `left` counts the bytes after `piece`. For a length of 1200000 the first
        // piece has 524288 and `left` is 675712; the next read takes 524288, the last 151424, and
        // the third write ends the loop.
        if (left > 0) next = readPiece(opened.file, std::min(left, kFilePiece));
        if (socket->write(piece) != piece.size()) {
            channel->abort();
            throw UserError(kBrokenText);
        }
        try {
            co_await channel->drain(kMaxQueued, m_limits.dataGap);
        } catch (...) {
            channel->abort();
            throw;
        }
        if (left == 0) break;
        const qint64 expected = std::min(left, kFilePiece);
        piece = co_await next;
        // The head has already promised `length` bytes, so a file that shrank or failed can only
        // be reported by breaking the connection.
        if (piece.size() != expected || channel->aborted()) {
            channel->abort();
            throw UserError(kBrokenText);
        }
        left -= piece.size();
    }
    co_await channel->drain(0, m_limits.dataGap);
    co_await finish();
}

// Sends what `next` yields until it yields an empty piece; the pieces must add up to exactly
// `length`. `next` is called again before the current piece is written, but not before its
// previous result has arrived, and once more after the last piece.
QCoro::Task<> Exchange::respondStream(int status, const QByteArray &contentType, qint64 length,
                                      const QByteArray &extra, std::function<QCoro::Task<QByteArray>()> next) {
    if (m_responded) throw UserError(kBrokenText);
    const QByteArray head = answerHead(status, contentType, length, extra);
    const auto channel = m_channel;
    if (channel->aborted() || !channel->connected()) throw UserError(kBrokenText);
    m_responded = true;
    QSslSocket *socket = channel->socket();
    socket->write(head);
    qint64 left = length;
    try {
        QByteArray piece = co_await next();
        while (!piece.isEmpty()) {
            // Checked before writing, so the peer never gets more than Content-Length announced.
            if (piece.size() > left || channel->aborted()) throw UserError(kBrokenText);
            left -= piece.size();
            auto coming = next(); // made while this piece goes out
            if (socket->write(piece) != piece.size()) throw UserError(kBrokenText);
            co_await channel->drain(kMaxQueued, m_limits.dataGap);
            piece = co_await std::move(coming);
        }
        if (left != 0) throw UserError(kBrokenText);
        co_await channel->drain(0, m_limits.dataGap);
    } catch (...) {
        // The head is already on its way, so a failure, including one thrown by `next`, can no
        // longer become an error answer.
        channel->abort();
        throw;
    }
    co_await finish();
}

// Expects the answer to be fully drained. A connection aborted meanwhile is left alone.
QCoro::Task<> Exchange::finish() {
    const auto channel = m_channel;
    if (channel->aborted()) co_return;
    if (m_keep) {
        m_keptAlive = true;
        co_return;
    }
    // Closing a socket with unread input can make TCP reset the connection and cost the peer the
    // answer. So 1 MiB of leftover body is read and discarded first, while 20 MiB exceeds the
    // limit and the connection closes at once.
    if (m_bodyLeft > 0 && m_bodyLeft <= kDrainLimit) {
        // One deadline for the whole discard; arriving bytes do not extend it.
        const QDeadlineTimer deadline(m_limits.idle);
        bool stop = false;
        while (m_bodyLeft > 0 && !stop) {
            const QByteArray piece = channel->readSome(std::min(m_bodyLeft, kReadPiece));
            m_bodyLeft -= piece.size();
            if (!piece.isEmpty()) continue;
            if (channel->atEnd()) break;
            try {
                co_await channel->waitReadable(deadline);
            } catch (const std::exception &) {
                // The answer is already out, so a time-out here just ends the discarding and is
                // not passed on.
                stop = true;
            }
        }
        if (channel->aborted()) co_return;
    }
    channel->socket()->disconnectFromHost();
}

} // namespace qn::http
