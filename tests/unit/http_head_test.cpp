/*
 * Checks how raw bytes become HTTP request and response heads, and which bytes are refused.
 * Parsing ends in one of three states: Complete, NeedMore while the blank line is still to come,
 * or Invalid. HeadReader collects pieces until it finds the end of the head and keeps what follows
 * as the rest; the parse functions then judge the fields. The request table runs through both
 * paths, so whole and piecewise input have to agree.
 */
#include "core/http/HeadParser.h"

#include <gtest/gtest.h>

using namespace qn::http;

namespace {

struct Case {
    const char *name;
    QByteArray bytes;
    ParseStatus expected;
};

// GoogleTest finds this through the namespace of Case and prints the name in its messages instead
// of the raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class RequestHeads : public testing::TestWithParam<Case> {};

TEST_P(RequestHeads, AreAcceptedOrRefused) {
    const Case &c = GetParam();
    EXPECT_EQ(parseRequestHead(c.bytes).status, c.expected);
    // Fed one byte at a time, the reader finds the same end.
    HeadReader reader;
    for (char byte : c.bytes)
        if (reader.feed(QByteArrayView(&byte, 1)) != ParseStatus::NeedMore) break;
    // Complete from the reader means that the end was found, not that the head is valid, so the
    // collected head still goes through the parser. A reader that refused early or is still
    // waiting gives the verdict itself.
    const ParseStatus pieced =
        reader.status() == ParseStatus::Complete ? parseRequestHead(reader.head()).status : reader.status();
    EXPECT_EQ(pieced, c.expected);
}

// NeedMore is for input that more bytes could still complete; a broken line is Invalid even when
// the blank line has arrived. The NUL row passes its length of 26 because a plain C string would
// end at the NUL. Repeated lengths pass when they are equal, but the list "5, 5" in one field does
// not, and the twenty-digit length is more than a 64-bit integer can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestHeads,
    testing::Values(
        Case{"plain get", "GET /v1/identity HTTP/1.1\r\nHost: x\r\n\r\n", ParseStatus::Complete},
        Case{"http 1.0, no fields", "GET / HTTP/1.0\r\n\r\n", ParseStatus::Complete},
        Case{"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", ParseStatus::NeedMore},
        Case{"empty", "", ParseStatus::NeedMore}, Case{"only a blank line", "\r\n\r\n", ParseStatus::Invalid},
        Case{"leading blank line", "\r\nGET / HTTP/1.1\r\n\r\n", ParseStatus::Invalid},
        Case{"http/2", "GET / HTTP/2.0\r\n\r\n", ParseStatus::Invalid},
        Case{"lower-case version", "GET / http/1.1\r\n\r\n", ParseStatus::Invalid},
        Case{"double space", "GET  / HTTP/1.1\r\n\r\n", ParseStatus::Invalid},
        Case{"absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", ParseStatus::Invalid},
        Case{"fragment", "GET /a#b HTTP/1.1\r\n\r\n", ParseStatus::Invalid},
        Case{"control in target", QByteArray("GET /a\x01 HTTP/1.1\r\n\r\n"), ParseStatus::Invalid},
        Case{"bad method", "G(T / HTTP/1.1\r\n\r\n", ParseStatus::Invalid},
        Case{"bare LF", "GET / HTTP/1.1\nHost: x\r\n\r\n", ParseStatus::Invalid},
        Case{"bare CR", "GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", ParseStatus::Invalid},
        Case{"obs-fold", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", ParseStatus::Invalid},
        Case{"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", ParseStatus::Invalid},
        Case{"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", ParseStatus::Invalid},
        Case{"NUL in value", QByteArray("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), ParseStatus::Invalid},
        Case{"utf-8 in value", "GET / HTTP/1.1\r\nA: \xe4\xbd\xa0\r\n\r\n", ParseStatus::Complete},
        Case{"transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", ParseStatus::Invalid},
        Case{"same length twice", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n",
             ParseStatus::Complete},
        Case{"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
             ParseStatus::Invalid},
        Case{"length list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", ParseStatus::Invalid},
        Case{"signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", ParseStatus::Invalid},
        Case{"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", ParseStatus::Invalid},
        Case{"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", ParseStatus::Invalid}));

TEST(RequestHead, ExposesItsParts) {
    const QByteArray bytes = "POST /v1/messages/ab/files/0?offset=10&x=%41 HTTP/1.1\r\n"
                             "Host: [::1]:4000\r\nX-Quillnest-Device:  abc \r\nContent-Length: 0012\r\n\r\nBODY";
    const auto parsed = parseRequestHead(bytes);
    ASSERT_EQ(parsed.status, ParseStatus::Complete);
    // `consumed` counts the head with its blank line, so it is also the index of the first body
    // byte.
    EXPECT_EQ(parsed.consumed, bytes.indexOf("BODY"));
    const RequestHead &head = parsed.head;
    EXPECT_EQ(head.method, "POST");
    EXPECT_EQ(head.path, "/v1/messages/ab/files/0");
    // The query stays as it was sent. Decoding is left to queryValue(), which turns %41 into A
    // further down.
    EXPECT_EQ(head.query, "offset=10&x=%41");
    // Leading zeros are allowed and read as decimal: 0012 is 12.
    EXPECT_EQ(head.contentLength, 12);
    EXPECT_EQ(head.headers.get("x-quillnest-device"), QByteArray("abc")); // case-insensitive, trimmed
    EXPECT_EQ(head.headers.get("authorization"), std::nullopt);
    EXPECT_EQ(queryValue(head.query, "offset"), QByteArray("10"));
    EXPECT_EQ(queryValue(head.query, "x"), QByteArray("A"));
}

TEST(RequestHead, SizeCapIsInclusive) {
    const QByteArray start = "GET / HTTP/1.1\r\nA: ";
    const qsizetype cap = 16 * 1024;
    // The start takes 19 bytes and the end 4, so 16361 filler bytes make exactly 16384. The next
    // head has one more and must be refused although it is well formed.
    const QByteArray exact = start + QByteArray(cap - start.size() - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), cap);
    EXPECT_EQ(parseRequestHead(exact).status, ParseStatus::Complete);
    const QByteArray over = start + QByteArray(cap - start.size() - 3, 'x') + "\r\n\r\n";
    EXPECT_EQ(parseRequestHead(over).status, ParseStatus::Invalid);
    // Without an end in sight, the cap alone decides.
    EXPECT_EQ(parseRequestHead(QByteArray(cap - 1, 'G')).status, ParseStatus::NeedMore);
    EXPECT_EQ(parseRequestHead(QByteArray(cap, 'G')).status, ParseStatus::Invalid);

    HeadReader reader(cap);
    // The first piece stops three bytes before the end of the 16385-byte head. The second brings
    // the blank line, but one byte past the cap, so finding the end must not win over the size
    // check.
    EXPECT_EQ(reader.feed(over.first(cap - 2)), ParseStatus::NeedMore);
    EXPECT_EQ(reader.feed(over.sliced(cap - 2)), ParseStatus::Invalid);
}

TEST(HeadReader, SplitsHeadFromBodyAcrossPieces) {
    // The blank line is cut into three pieces here, so the reader has to remember a partial match
    // from one feed to the next.
    HeadReader reader;
    EXPECT_EQ(reader.feed("GET / HTTP/1.1\r\nA: b\r"), ParseStatus::NeedMore);
    EXPECT_EQ(reader.feed("\n\r"), ParseStatus::NeedMore);
    EXPECT_EQ(reader.feed("\nbody"), ParseStatus::Complete);
    EXPECT_EQ(reader.head(), "GET / HTTP/1.1\r\nA: b\r\n\r\n");
    // Bytes fed after the end are added to the rest and leave the finished head as it is.
    reader.feed("more");
    EXPECT_EQ(reader.takeRest(), "bodymore");
}

TEST(ResponseHead, StatusLinesAndLengths) {
    struct Row {
        QByteArray bytes;
        ParseStatus status;
        int code;
        // -1 means that the head gave no length, which differs from a length of 0.
        qint64 length;
    };
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", ParseStatus::Complete, 200, 2},
        {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\n\r\n", ParseStatus::Complete, 302, -1},
        {"HTTP/1.0 404\r\n\r\n", ParseStatus::Complete, 404, -1},
        {"HTTP/1.1 204 \r\n\r\n", ParseStatus::Complete, 204, -1},
        {"HTTP/1.1 200 Very Good \xe2\x9c\x93\r\n\r\n", ParseStatus::Complete, 200, -1},
        {"HTTP/1.1 600 Odd\r\n\r\n", ParseStatus::Invalid, 0, -1},
        {"HTTP/1.1 20 OK\r\n\r\n", ParseStatus::Invalid, 0, -1},
        {"HTTP/1.1 2000 OK\r\n\r\n", ParseStatus::Invalid, 0, -1},
        {"HTTP/2 200 OK\r\n\r\n", ParseStatus::Invalid, 0, -1},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ParseStatus::Invalid, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", ParseStatus::Invalid, 0, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", ParseStatus::Invalid, 0, -1},
        {"HTTP/1.1 200 OK\r\n", ParseStatus::NeedMore, 0, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bytes.toStdString());
        const auto parsed = parseResponseHead(row.bytes);
        EXPECT_EQ(parsed.status, row.status);
        // A head that was refused or is incomplete has no parts to compare, so the 0 and -1 in
        // those rows are fillers.
        if (row.status != ParseStatus::Complete) continue;
        EXPECT_EQ(parsed.head.status, row.code);
        EXPECT_EQ(parsed.head.contentLength, row.length);
    }
}

// The first usable match wins, so offset is 7 and not 8. Names are decoded before they are
// compared and must match in full. A pair with a broken escape is passed over, which lets the
// later a=ok answer; if no other pair is left, the result is nullopt. A name without "=" gives an
// empty value instead.
TEST(QueryValue, DecodesAndSkipsBrokenEscapes) {
    EXPECT_EQ(queryValue("offset=0", "offset"), QByteArray("0"));
    EXPECT_EQ(queryValue("a=1&offset=7&offset=8", "offset"), QByteArray("7"));
    EXPECT_EQ(queryValue("flag&b=2", "flag"), QByteArray(""));
    EXPECT_EQ(queryValue("n%61me=v%2Fw", "name"), QByteArray("v/w"));
    EXPECT_EQ(queryValue("a=%zz&a=ok", "a"), QByteArray("ok"));
    EXPECT_EQ(queryValue("a=%4", "a"), std::nullopt);
    EXPECT_EQ(queryValue("", "a"), std::nullopt);
    EXPECT_EQ(queryValue("ab=1", "a"), std::nullopt);
}

} // namespace
