#pragma once

#include "core/http/Headers.h"
#include "core/http/Limits.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace qn::http {

struct RequestHead {
    QByteArray method;
    QByteArray target; // as sent: path plus optional "?query"
    QByteArray path;   // target before '?', not decoded
    QByteArray query;  // target after '?', not decoded
    Headers headers;
    qint64 contentLength = 0;
    bool keepAlive = false; // HTTP/1.1 without "Connection: close": the sender may send another request
};

struct ResponseHead {
    int status = 0;
    Headers headers;
    qint64 contentLength = -1; // -1: absent
    bool keepAlive = false;    // HTTP/1.1 without "Connection: close": the server keeps the connection
};

enum class ParseStatus { NeedMore, Complete, Invalid };

template <typename Head>
struct Parsed {
    ParseStatus status = ParseStatus::NeedMore;
    qsizetype consumed = 0; // size of the head, blank line included (when complete)
    Head head;
};

// Parse the head at the start of `buffer`. NeedMore while the blank line that ends the head has not arrived and
// the buffer is within maxHead. Invalid for a head over maxHead, a bad start line, bad header syntax, obs-fold,
// Transfer-Encoding, a non-decimal or conflicting Content-Length, or a version other than HTTP/1.x. HTTP/1.0 is
// never kept alive (its keep-alive extension is not supported).
Parsed<RequestHead> parseRequestHead(QByteArrayView buffer, qsizetype maxHead = Limits{}.maxHead);
Parsed<ResponseHead> parseResponseHead(QByteArrayView buffer, qsizetype maxHead = Limits{}.maxHead);

// Collects a head from the pieces a socket delivers, looking at each byte once (a head sent one byte at a time
// costs no rescans). Only finds the end of the head; parse it with the functions above.
class HeadReader {
public:
    explicit HeadReader(qsizetype maxHead = Limits{}.maxHead) : m_maxHead(maxHead) {}
    // Takes the next piece. NeedMore, Complete (head() holds the head, takeRest() what followed it),
    // or Invalid when the head would be longer than maxHead.
    ParseStatus feed(QByteArrayView piece);
    ParseStatus status() const { return m_status; }
    QByteArrayView head() const {
        return m_status == ParseStatus::Complete ? QByteArrayView(m_buffer) : QByteArrayView();
    }
    QByteArray takeRest() { return std::exchange(m_rest, {}); }
    // Not one byte has been fed yet.
    bool empty() const { return m_buffer.isEmpty(); }

private:
    qsizetype m_maxHead;
    QByteArray m_buffer;
    QByteArray m_rest;
    ParseStatus m_status = ParseStatus::NeedMore;
};

// The percent-decoded value of the first query parameter called `name` ("a=1&b=2"); a parameter without '='
// has an empty value. Parameters with a broken %-escape are skipped.
std::optional<QByteArray> queryValue(QByteArrayView query, QByteArrayView name);

} // namespace qn::http
