/*
 * Finds and strictly parses the head of an HTTP/1.x request or answer. parseRequestHead and
 * parseResponseHead take the same path: locate the blank line within maxHead, split the head into
 * CRLF lines, check the start line, read the fields, then derive keep-alive from the version and
 * the Connection options. HeadReader::feed does only the first step, piece by piece, and sets
 * aside the bytes that follow the head. The helpers work on views into the caller's buffer, and
 * bytes are copied only for the result. queryValue stands apart and takes a query string that is
 * still percent-encoded.
 */
#include "core/http/HeadParser.h"

#include <utility>

namespace qn::http {

namespace {

constexpr QByteArrayView kEnd("\r\n\r\n");

bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

// Field values and reason phrases: visible ASCII, bytes >= 0x80, space and tab.
bool isFieldChar(char c) {
    // Where char is signed, a byte of 0x80 or more would be negative and fail the comparison with
    // 0x21.
    const auto u = static_cast<unsigned char>(c);
    return u == ' ' || u == '\t' || (u >= 0x21 && u != 0x7f);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t')) text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t')) text.chop(1);
    return text;
}

// Where the head ends (just past the blank line), -1 while it has not arrived, -2 when it is too long.
qsizetype headEnd(QByteArrayView buffer, qsizetype maxHead) {
    // Only the first maxHead bytes are searched, so the whole marker must lie within the limit; a
    // head of exactly maxHead bytes still passes.
    const qsizetype found = buffer.first(std::min(buffer.size(), maxHead)).indexOf(kEnd);
    if (found >= 0) return found + kEnd.size();
    return buffer.size() >= maxHead ? -2 : -1;
}

// Splits a complete head into its lines (without the final blank line); false when a CR or LF stands alone.
bool splitLines(QByteArrayView head, std::vector<QByteArrayView> &lines) {
    const QByteArrayView body = head.first(head.size() - 2); // every line, each ending in CRLF
    qsizetype start = 0;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\n') return false; // a CR would have consumed it
        if (c != '\r') continue;
        if (i + 1 >= body.size() || body[i + 1] != '\n') return false;
        // In "A\r\nB\r\n" the CR at 1 yields "A", start moves to 3 and the extra ++i steps over
        // the LF.
        lines.push_back(body.sliced(start, i - start));
        start = i + 2;
        ++i;
    }
    return start == body.size() && !lines.empty();
}

bool isVersion(QByteArrayView text) { return text.size() == 8 && text.startsWith("HTTP/1.") && isDigit(text[7]); }

// HTTP/1.1 (or a later 1.x) and no "close" among the Connection options.
bool keepsAlive(QByteArrayView version, const Headers &headers) {
    // Index 7 is read unchecked, so the version must have passed isVersion first.
    if (version[7] < '1') return false;
    for (const auto &[name, value] : headers.all()) {
        if (QByteArrayView(name).compare("connection", Qt::CaseInsensitive) != 0) continue;
        // The field may be repeated and may list several options, so "upgrade, Close" ends the
        // connection too.
        QByteArrayView rest(value);
        while (!rest.isEmpty()) {
            const qsizetype comma = rest.indexOf(',');
            const QByteArrayView option = comma < 0 ? rest : rest.first(comma);
            if (trimmed(option).compare("close", Qt::CaseInsensitive) == 0) return false;
            rest = comma < 0 ? QByteArrayView() : rest.sliced(comma + 1);
        }
    }
    return true;
}

// Reads the header fields; the one Content-Length (or -1) goes to contentLength.
bool parseFields(const std::vector<QByteArrayView> &lines, Headers &headers, qint64 &contentLength) {
    contentLength = -1;
    for (size_t i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return false; // no name; a line starting with space or tab (obs-fold) lands here too
        const QByteArrayView name = line.first(colon);
        if (!isToken(name)) return false;
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        for (char c : value)
            if (!isFieldChar(c)) return false;
        // A body is measured by Content-Length alone here, so a transfer coding would leave its
        // end unknown.
        if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0) return false;
        if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
            // Eighteen digits stay below the qint64 maximum of about 9.2e18, so the sum below
            // cannot overflow. Leading zeros count towards the 18.
            if (value.isEmpty() || value.size() > 18) return false;
            qint64 length = 0;
            for (char c : value) {
                if (!isDigit(c)) return false;
                length = length * 10 + (c - '0');
            }
            // Repeats are compared as numbers: "5" and "05" agree, "5" and "6" fail the whole
            // head.
            if (contentLength >= 0 && contentLength != length) return false;
            contentLength = length;
        }
        headers.add(name.toByteArray(), value.toByteArray());
    }
    return true;
}

} // namespace

Parsed<RequestHead> parseRequestHead(QByteArrayView buffer, qsizetype maxHead) {
    Parsed<RequestHead> result;
    const qsizetype end = headEnd(buffer, maxHead);
    if (end == -1) return result;
    // From here on each early return reports Invalid, with consumed still 0; only the end of the
    // function turns this into Complete.
    result.status = ParseStatus::Invalid;
    if (end < 0) return result;

    std::vector<QByteArrayView> lines;
    if (!splitLines(buffer.first(end), lines)) return result;

    // method SP target SP version, single spaces
    const QByteArrayView start = lines.front();
    const qsizetype firstSpace = start.indexOf(' ');
    if (firstSpace < 0) return result;
    const qsizetype secondSpace = start.indexOf(' ', firstSpace + 1);
    if (secondSpace < 0 || start.indexOf(' ', secondSpace + 1) >= 0) return result;
    const QByteArrayView method = start.first(firstSpace);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 bytes from 4:
    // "/a?b=1".
    const QByteArrayView target = start.sliced(firstSpace + 1, secondSpace - firstSpace - 1);
    const QByteArrayView version = start.sliced(secondSpace + 1);
    if (!isToken(method) || !isVersion(version)) return result;
    // Only a target that starts with a slash is taken, which rules out "*" and absolute URLs.
    if (target.isEmpty() || target.front() != '/') return result;
    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '#') return result;
    }

    RequestHead &head = result.head;
    if (!parseFields(lines, head.headers, head.contentLength)) return result;
    // A request without the field has no body, whereas an answer keeps -1 so that its reader can
    // tell absent from zero.
    if (head.contentLength < 0) head.contentLength = 0;
    head.keepAlive = keepsAlive(version, head.headers);
    head.method = method.toByteArray();
    head.target = target.toByteArray();
    // The first '?' splits: "/a?b=1" has it at 2, giving path "/a" and query "b=1". Later ones
    // stay in the query.
    const qsizetype mark = target.indexOf('?');
    head.path = (mark < 0 ? target : target.first(mark)).toByteArray();
    if (mark >= 0) head.query = target.sliced(mark + 1).toByteArray();
    result.status = ParseStatus::Complete;
    result.consumed = end;
    return result;
}

Parsed<ResponseHead> parseResponseHead(QByteArrayView buffer, qsizetype maxHead) {
    Parsed<ResponseHead> result;
    const qsizetype end = headEnd(buffer, maxHead);
    if (end == -1) return result;
    result.status = ParseStatus::Invalid;
    if (end < 0) return result;

    std::vector<QByteArrayView> lines;
    if (!splitLines(buffer.first(end), lines)) return result;

    // version SP 3DIGIT [SP reason]
    const QByteArrayView start = lines.front();
    // The shortest valid line, "HTTP/1.1 200", has 12 bytes; this check makes the fixed offsets
    // below valid.
    if (start.size() < 12 || !isVersion(start.first(8)) || start[8] != ' ') return result;
    const QByteArrayView code = start.sliced(9, 3);
    if (code[0] < '1' || code[0] > '5' || !isDigit(code[1]) || !isDigit(code[2])) return result;
    if (start.size() > 12) {
        if (start[12] != ' ') return result;
        for (char c : start.sliced(13))
            if (!isFieldChar(c)) return result;
    }

    ResponseHead &head = result.head;
    if (!parseFields(lines, head.headers, head.contentLength)) return result;
    head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    head.keepAlive = keepsAlive(start.first(8), head.headers);
    result.status = ParseStatus::Complete;
    result.consumed = end;
    return result;
}

ParseStatus HeadReader::feed(QByteArrayView piece) {
    // Once the head is complete, later pieces belong to what follows it. After Invalid they are
    // discarded, and neither state is ever left.
    if (m_status == ParseStatus::Complete) m_rest.append(piece);
    if (m_status != ParseStatus::NeedMore) return m_status;
    // The end marker may straddle the previous piece.
    const qsizetype scanFrom = std::max<qsizetype>(0, m_buffer.size() - (kEnd.size() - 1));
    m_buffer.append(piece);
    const qsizetype found = QByteArrayView(m_buffer).sliced(scanFrom).indexOf(kEnd);
    if (found >= 0) {
        const qsizetype end = scanFrom + found + kEnd.size();
        // One large piece can carry the marker past the limit, so finding it is not enough.
        if (end > m_maxHead) return m_status = ParseStatus::Invalid;
        // The tail must be copied out before truncate drops it from the buffer.
        m_rest = m_buffer.sliced(end);
        m_buffer.truncate(end);
        return m_status = ParseStatus::Complete;
    }
    // With maxHead bytes and no marker yet, the finished head could only be longer than allowed.
    if (m_buffer.size() >= m_maxHead) return m_status = ParseStatus::Invalid;
    return m_status;
}

std::optional<QByteArray> queryValue(QByteArrayView query, QByteArrayView name) {
    // Turns "%41" into "A" and gives nullopt for a cut-off or non-hex escape such as "%4". A '+'
    // is left as it is.
    const auto decode = [](QByteArrayView text) -> std::optional<QByteArray> {
        QByteArray out;
        out.reserve(text.size());
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (text[i] != '%') {
                out.append(text[i]);
                continue;
            }
            if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !isxdigit(static_cast<unsigned char>(text[i + 2])))
                return std::nullopt;
            out.append(char(QByteArray::fromHex(text.sliced(i + 1, 2).toByteArray()).at(0)));
            i += 2;
        }
        return out;
    };
    qsizetype from = 0;
    // When no '&' is left, next is the query's size and from becomes size + 1, which ends the
    // loop, also for an empty query.
    while (from <= query.size()) {
        qsizetype next = query.indexOf('&', from);
        if (next < 0) next = query.size();
        const QByteArrayView pair = query.sliced(from, next - from);
        from = next + 1;
        if (pair.isEmpty()) continue;
        const qsizetype eq = pair.indexOf('=');
        // Splitting comes before decoding, so an encoded '&' or '=' stays part of its key or
        // value, and "%61=1" matches the name "a".
        const auto key = decode(eq < 0 ? pair : pair.first(eq));
        if (!key || *key != name) continue;
        // A value that fails to decode does not end the search: "a=%zz&a=2" yields "2".
        if (auto value = decode(eq < 0 ? QByteArrayView() : pair.sliced(eq + 1))) return value;
    }
    return std::nullopt;
}

} // namespace qn::http
