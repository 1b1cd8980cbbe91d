// The HTTP server and the pinned client against each other (and against raw peers) over loopback.
#include "core/UserError.h"
#include "core/http/Client.h"
#include "core/http/Server.h"

#include "TestSupport.h"
#include "http_support.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace qn::http;
using qn::test::RawClient;
using qn::test::ScriptedServer;
using qn::test::testCertificate;
using qn::test::waitUntil;

namespace {

const QByteArray kJson = "application/json; charset=utf-8";
// The server sends this one body both for a head it refuses and for a handler that fails, so the
// peer can't tell the two apart.
const QByteArray kErrorBody = R"({"error":"请求无效或连接已中断"})";

struct Answer {
    int status = 0;
    QByteArray type;
    QByteArray body;
};

// Makes one request on a client of its own and reads the answer to its end. The arguments are
// taken by value because the coroutine goes on after its first suspension, when references to a
// caller's temporaries could already dangle.
QCoro::Task<Answer> request(QString host, quint16 port, QByteArray method, QByteArray target, QByteArray body = {},
                            Headers headers = {}, qint64 cap = 1 << 20) {
    Client client(testCertificate().id);
    const ResponseHead head = co_await client.send(host, port, method, target, headers, body);
    Answer answer{head.status, head.headers.get("content-type").value_or(""), {}};
    answer.body = co_await client.readBody(cap);
    co_return answer;
}

// The text a task fails with, or an empty text when it succeeds.
template <typename T>
QString failureOf(QCoro::Task<T> &&task) {
    // run() lets the exception that ended the task through to here, where it becomes the text that
    // the tests compare.
    try {
        qn::test::run(std::move(task));
        return {};
    } catch (const std::exception &error) {
        return qn::errorText(error);
    }
}

// Shortens the waits of a request in progress to 400 ms so that the timeout tests end soon. The
// waits of kept connections and the request cap keep their defaults.
Limits shortLimits() {
    Limits limits;
    limits.connect = limits.open = limits.head = limits.jsonGap = limits.dataGap = limits.idle = 400ms;
    return limits;
}

class HttpServerTest : public testing::Test {
protected:
    int calls = 0;
    Handler handler; // set by the test before start()
    // Declared last and so destroyed first, while the handler and the counter that its callback
    // uses still exist.
    std::unique_ptr<Server> server;

    // Can be called again within a test: the new server replaces the old one and its counters
    // start from zero.
    void start(Limits limits = {}) {
        server = std::make_unique<Server>(
            testCertificate().serverTls(),
            [this](Exchange &exchange) -> QCoro::Task<> {
                // Counted before the handler runs, so a call that throws is counted as well.
                ++calls;
                co_await handler(exchange);
            },
            limits);
        ASSERT_TRUE(server->listen(QHostAddress::AnyIPv6)) << server->errorString().toStdString();
    }
    quint16 port() const { return server->port(); }
};

TEST_F(HttpServerTest, RoundTripOverIPv4AndIPv6WithoutFollowingRedirects) {
    struct Seen {
        QByteArray method, path, query, test, host, body;
        QString remote;
    } seen;
    handler = [&](Exchange &exchange) -> QCoro::Task<> {
        if (exchange.path() == "/moved") {
            co_await exchange.respond(302, {}, {}); // a Location would be ignored anyway
            co_return;
        }
        const QByteArray body = co_await exchange.readBody(100);
        // The method and path are copied into owned arrays because `seen` is read after the
        // exchange has ended.
        seen = {exchange.method().toByteArray(),
                exchange.path().toByteArray(),
                exchange.query("n").value_or("-"),
                exchange.header("x-test").value_or("-"),
                exchange.header("Host").value_or("-"),
                body,
                exchange.remoteAddress()};
        co_await exchange.respond(200, kJson, R"({"ok":true})");
    };
    start();
    for (const QString host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host.toStdString());
        Headers headers;
        headers.add("X-Test", "yes");
        const Answer answer = qn::test::run(request(host, port(), "POST", "/echo?n=%41", R"({"a":1})", headers));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.type, kJson);
        EXPECT_EQ(answer.body, R"({"ok":true})");
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.path, "/echo");
        EXPECT_EQ(seen.query, "A");
        EXPECT_EQ(seen.test, "yes");
        EXPECT_EQ(seen.body, R"({"a":1})");
        EXPECT_EQ(seen.remote, host); // the IPv4 client reached the IPv6 wildcard as plain IPv4
        // An IPv6 address stands in brackets in the Host field, as in [::1]:4000; without them its
        // colons would run into the port.
        const QByteArray hostText = host.contains(':') ? '[' + host.toLatin1() + ']' : host.toLatin1();
        EXPECT_EQ(seen.host, hostText + ':' + QByteArray::number(port()));

        // One more call, and not two, shows that the client hands the 302 to its caller and sends
        // nothing further by itself.
        const int before = calls;
        EXPECT_EQ(qn::test::run(request(host, port(), "GET", "/moved")).status, 302);
        EXPECT_EQ(calls, before + 1);
    }
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
}

TEST(HttpPinning, MismatchFailsInTheHandshakeAndSendsNothing) {
    ScriptedServer peer;
    peer.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // This pin is not the id of the peer's certificate, so the handshake has to fail.
    Client wrong(*qn::DeviceId::from(QString(64, '0')));
    EXPECT_EQ(failureOf(wrong.send("127.0.0.1", peer.serverPort(), "POST", "/v1/hello", {}, "{}")), "设备证书不匹配");
    // Lets the peer handle events that are still queued, so that the zeros below mean nothing was
    // sent and not merely that nothing was processed yet.
    QCoreApplication::processEvents();
    // TCP did connect, so it is the TLS handshake that stopped the request. `received` counts
    // decrypted bytes, hence no part of the head or body got out.
    EXPECT_EQ(peer.accepted, 1);
    EXPECT_EQ(peer.received, 0);
    EXPECT_EQ(peer.encrypted, 0);

    // The same peer with the right pin answers.
    Client right(testCertificate().id);
    EXPECT_EQ(qn::test::run(right.send("127.0.0.1", peer.serverPort(), "GET", "/")).status, 200);
    EXPECT_GT(peer.received, 0);
}

TEST(HttpPinning, EveryNewConnectionIsPinned) {
    Server server(testCertificate().serverTls(),
                  [](Exchange &exchange) -> QCoro::Task<> { co_await exchange.respond(200, kJson, "{}"); });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // Kept because the impostor has to take over exactly this port once the server is closed.
    const quint16 port = server.port();
    Client client(testCertificate().id);
    EXPECT_EQ(qn::test::run(client.send("127.0.0.1", port, "GET", "/")).status, 200);
    // Reading the body to its end frees the connection for the next request. The client therefore
    // has a kept connection when the server goes away.
    qn::test::run(client.readBody(100));

    // The device behind the address changes while the client keeps its connection.
    qn::test::run(server.close());
    static const qn::test::TestCertificate other = qn::test::makeCertificate();
    // Has the same address and port but another certificate, so only a check made again on the new
    // connection can notice the change.
    ScriptedServer impostor(other, port);
    ASSERT_TRUE(impostor.isListening()) << impostor.errorString().toStdString();
    impostor.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(failureOf(client.send("127.0.0.1", port, "GET", "/")), "设备证书不匹配");
    QCoreApplication::processEvents();
    EXPECT_EQ(impostor.accepted, 1);
    EXPECT_EQ(impostor.encrypted, 0);
    EXPECT_EQ(impostor.received, 0);
    // The connection that failed its handshake counts as opened too: one to the server, one to the
    // impostor.
    EXPECT_EQ(client.connectionsOpened(), 2);
}

TEST_F(HttpServerTest, BodyCapIsExactOnBothSides) {
    QString serverFailure;
    // `cap` limits what the handler reads and `n` sets the size of its answer, so one handler can
    // test either side. The failure is recorded and then thrown on, because it is the exception
    // that makes the server answer 400.
    handler = [&](Exchange &exchange) -> QCoro::Task<> {
        serverFailure.clear();
        try {
            co_await exchange.readBody(exchange.query("cap")->toLongLong());
        } catch (const std::exception &error) {
            serverFailure = qn::errorText(error);
            throw;
        }
        co_await exchange.respond(200, "application/octet-stream", QByteArray(exchange.query("n")->toInt(), 'a'));
    };
    start();
    // The sizes are 1000 and 1001 bytes, then 4194304 and 4194305: a body of exactly the cap
    // passes, and one byte more fails.
    for (const qint64 cap : {qint64(1000), qint64(4 << 20)}) {
        for (const qint64 size : {cap, cap + 1}) {
            SCOPED_TRACE(size);
            const QString expected = size > cap ? "消息过大" : "";
            // Both requests carry the same cap. The first sends a body and gets an empty answer;
            // the second sends no body, so only the client's own cap can fail it.
            const QByteArray capQuery = "/?cap=" + QByteArray::number(cap);
            // The server reads a request body of this size.
            const Answer answer =
                qn::test::run(request("127.0.0.1", port(), "POST", capQuery + "&n=0", QByteArray(size, 'b')));
            EXPECT_EQ(answer.status, size > cap ? 400 : 200);
            EXPECT_EQ(serverFailure, expected);
            // The client reads an answer body of this size.
            EXPECT_EQ(failureOf(request("127.0.0.1", port(), "POST", capQuery + "&n=" + QByteArray::number(size), {},
                                        {}, cap)),
                      expected);
        }
    }
}

TEST_F(HttpServerTest, ServerRefusesBadHeadsWithoutCallingTheHandler) {
    handler = [](Exchange &exchange) -> QCoro::Task<> { co_await exchange.respond(200, kJson, "{}"); };
    start();
    // The last two heads exceed the 16 KiB cap with 17 KiB of filler. One is finished and the
    // other is not, so the server has to refuse without waiting for a blank line.
    const QByteArray heads[] = {
        "HELLO\r\n\r\n", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
        "GET / HTTP/1.1\r\nA: " + QByteArray(17 * 1024, 'x') + "\r\n\r\n",
        "GET / HTTP/1.1\r\nA: " + QByteArray(17 * 1024, 'x'), // over the cap before its end
    };
    for (const QByteArray &head : heads) {
        SCOPED_TRACE(head.left(40).toStdString());
        RawClient raw("127.0.0.1", port());
        raw.socket->write(head);
        ASSERT_TRUE(waitUntil([&] { return raw.closed(); }, 5s));
        // An empty result is accepted too, since closing a socket with unread input can reset the
        // connection and lose the answer on its way. If anything did arrive, it must be the whole
        // 400.
        EXPECT_TRUE(raw.received.isEmpty() ||
                    (raw.received.startsWith("HTTP/1.1 400 ") && raw.received.endsWith("\r\n\r\n" + kErrorBody)))
            << raw.received.toStdString();
    }
    // Checked before the good request below, which does reach the handler and would raise the
    // count.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(qn::test::run(request("127.0.0.1", port(), "GET", "/")).status, 200);
}

TEST_F(HttpServerTest, FailingHandlersAreAnswered400AndTheServerGoesOn) {
    handler = [](Exchange &exchange) -> QCoro::Task<> {
        // Throwing and returning without a response must look the same to the client: a 400 with
        // the standard error body.
        if (exchange.path() == "/throw") throw std::runtime_error("boom");
        if (exchange.path() == "/forget") co_return;
        co_await exchange.respond(200, kJson, "{}");
    };
    start();
    for (const QByteArray target : {"/throw", "/forget"}) {
        const Answer answer = qn::test::run(request("::1", port(), "GET", target));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.type, kJson);
        EXPECT_EQ(answer.body, kErrorBody);
    }
    EXPECT_EQ(qn::test::run(request("::1", port(), "GET", "/")).status, 200);
}

TEST_F(HttpServerTest, ServerTimeOuts) {
    QString failure;
    handler = [&](Exchange &exchange) -> QCoro::Task<> {
        try {
            co_await exchange.readBody(100);
        } catch (const std::exception &error) {
            failure = qn::errorText(error);
            throw;
        }
        co_await exchange.respond(200, kJson, "{}");
    };
    start(shortLimits());

    // No TLS at all, a handshake but half a head: both dropped once the head's time is up.
    for (const bool tls : {false, true}) {
        RawClient raw("127.0.0.1", port(), tls);
        // Written before the handshake is done; the socket holds the bytes back and sends them
        // once it is encrypted.
        if (tls) raw.socket->write("GET / HTTP/1.1\r\n");
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(waitUntil([&] { return raw.closed(); }, 5s));
        // The bound lies a little below the 400 ms limit. It shows that the server waited out the
        // limit and did not drop the connection at once.
        EXPECT_GE(clock.elapsed(), 300);
    }
    EXPECT_EQ(calls, 0);

    // A body that stops half-way: the handler's read times out and the answer is 400.
    RawClient raw("127.0.0.1", port());
    // Announces ten body bytes and sends five. The head is complete, so this time the handler runs
    // and its read is what times out.
    raw.socket->write("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
    ASSERT_TRUE(waitUntil([&] { return raw.closed(); }, 5s));
    EXPECT_EQ(failure, "连接超时");
    EXPECT_TRUE(raw.received.startsWith("HTTP/1.1 400 ")) << raw.received.toStdString();
}

TEST(HttpClient, FailuresOfThePeer) {
    // Says how far the client gets before the failure is due: the head of the answer, the whole
    // body, or the second piece of a streamed body.
    enum Step { Send, ReadBody, SecondChunk };
    struct Row {
        const char *name;
        QByteArray reply;
        bool tls, closeAfter; // without TLS, closeAfter means: not even listening
        Step step;
        const char *expected;
    };
    // Five of the ten announced bytes are missing. Whether that ends as a timeout or as a broken
    // connection depends on whether the peer then closes.
    const QByteArray partial = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345";
    const Row rows[] = {
        {"nothing listening", {}, false, true, Send, "对方拒绝连接：该端口上没有程序在接收"},
        {"no TLS", {}, false, false, Send, "连接超时"},
        {"no answer", {}, true, false, Send, "连接超时"},
        {"json gap", partial, true, false, ReadBody, "连接超时"},
        {"data gap", partial, true, false, SecondChunk, "连接超时"},
        {"closed early, json", partial, true, true, ReadBody, "请求无效或连接已中断"},
        {"closed early, data", partial, true, true, SecondChunk, "请求无效或连接已中断"},
        {"garbage answer", "SSH-2.0\r\n\r\n", true, true, Send, "请求无效或连接已中断"},
        {"head too long", "HTTP/1.1 200 OK\r\nA: " + QByteArray(17 * 1024, 'x') + "\r\n\r\n", true, false, Send,
         "请求无效或连接已中断"},
        {"chunked answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, false, Send,
         "请求无效或连接已中断"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer peer;
        peer.tls = row.tls;
        peer.reply = row.reply;
        peer.closeAfter = row.closeAfter;
        // Read before the server may be closed, because a closed QTcpServer reports port 0.
        const quint16 port = peer.serverPort();
        if (!row.tls && row.closeAfter) peer.close();
        Client client(testCertificate().id, shortLimits());
        QElapsedTimer clock;
        clock.start();
        // The lambda is a temporary that lives until this statement ends. That is long enough, as
        // failureOf() runs the coroutine to its end within it; a task kept for later would use
        // captures that are gone.
        const QString failure = failureOf([&]() -> QCoro::Task<> {
            co_await client.send("127.0.0.1", port, "GET", "/");
            if (row.step == ReadBody) co_await client.readBody(100);
            if (row.step == SecondChunk) {
                // The first read hands over what has arrived without waiting for all ten bytes.
                // The second finds nothing and runs into the gap limit or the close.
                EXPECT_EQ(co_await client.readChunk(), "12345");
                co_await client.readChunk();
            }
        }());
        EXPECT_EQ(failure, row.expected);
        // Several timeouts of 400 ms fit in here, but not a wait that ignores the short limits.
        EXPECT_LT(clock.elapsed(), 3000);
    }
}

// How many answer heads arrived on a raw connection, and how many of them said close.
int answersIn(const QByteArray &received) { return int(received.count("HTTP/1.1 ")); }

TEST_F(HttpServerTest, OneConnectionCarriesRequestsInTurn) {
    QTemporaryDir dir;
    const QString path = dir.filePath("file.bin");
    QByteArray content(3 << 20, Qt::Uninitialized);
    // The filling goes by 32-bit words, so the size has to be a multiple of four; 3 MiB is.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
    qn::test::writeFile(path, content);
    handler = [&](Exchange &exchange) -> QCoro::Task<> {
        if (exchange.path() == "/file") {
            const qint64 offset = exchange.query("offset")->toLongLong();
            co_await exchange.respondFile(200, "application/octet-stream", path, offset, content.size() - offset);
            co_return;
        }
        co_await exchange.respond(200, kJson, co_await exchange.readBody(100));
    };
    start();

    Client client(testCertificate().id);
    // Both helpers are named variables because their coroutines use the captures after the first
    // suspension, so the closures must outlive the runs.
    const auto echo = [&](QString host, QByteArray body) -> QCoro::Task<QByteArray> {
        const ResponseHead head = co_await client.send(host, port(), "POST", "/echo", {}, body);
        // As long as the connection stays open, the answer carries no Connection field.
        EXPECT_FALSE(head.headers.contains("connection"));
        co_return co_await client.readBody(100);
    };
    // With `toTheEnd` false it reads a single piece of at most 256 KiB and leaves the rest of the
    // 3 MiB unread.
    const auto download = [&](qint64 offset, bool toTheEnd) -> QCoro::Task<QByteArray> {
        co_await client.send("127.0.0.1", port(), "GET", "/file?offset=" + QByteArray::number(offset));
        QByteArray got;
        do {
            const QByteArray piece = co_await client.readChunk(256 * 1024);
            if (piece.isEmpty()) break;
            got += piece;
        } while (toTheEnd);
        co_return got;
    };

    // JSON, a streamed file, JSON again, a second file: one connection.
    EXPECT_EQ(qn::test::run(echo("127.0.0.1", "one")), "one");
    EXPECT_EQ(qn::test::run(download(1000, true)), content.mid(1000));
    EXPECT_EQ(qn::test::run(echo("127.0.0.1", "two")), "two");
    EXPECT_EQ(qn::test::run(download(0, true)), content);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(server->acceptedCount(), 1);
    EXPECT_EQ(client.connectionsOpened(), 1);
    EXPECT_EQ(server->connectionCount(), 1); // kept for the next request

    // An answer left half read ends its connection; another address is another connection.
    EXPECT_FALSE(qn::test::run(download(0, false)).isEmpty());
    EXPECT_EQ(qn::test::run(echo("127.0.0.1", "three")), "three");
    EXPECT_EQ(qn::test::run(echo("::1", "four")), "four");
    EXPECT_EQ(qn::test::run(echo("::1", "five")), "five");
    EXPECT_EQ(server->acceptedCount(), 3);
    EXPECT_EQ(client.connectionsOpened(), 3);

    client.abort();
    // An abort is final: the client refuses a new request instead of opening another connection.
    EXPECT_EQ(failureOf(client.send("::1", port(), "GET", "/")), "请求无效或连接已中断");
    EXPECT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }));
}

TEST_F(HttpServerTest, WhenTheServerEndsAConnection) {
    handler = [](Exchange &exchange) -> QCoro::Task<> {
        if (exchange.path() == "/read") co_await exchange.readBody(100);
        co_await exchange.respond(200, kJson, "{}"); // "/ignore" leaves its body unread
    };
    Limits limits;
    // Small enough that a test can reach it: the third answer on a connection is its last.
    limits.maxRequests = 3;
    start(limits);
    struct Row {
        const char *name;
        QByteArray request;
        int answers; // to the request bytes
        bool closes; // ... after the last of them; otherwise more plain requests follow until the cap
    };
    // In the pipelined row the body is the two bytes "ab", and the next head starts right after
    // them. A body left unread ends the connection, since its bytes would otherwise be taken for
    // the next head. The last row sends four requests but gets three answers because of the cap.
    const Row rows[] = {
        {"plain", "GET / HTTP/1.1\r\n\r\n", 1, false},
        {"body read", "POST /read HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 1, false},
        {"pipelined", "POST /read HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n\r\n", 2, false},
        {"asks to close", "GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", 1, true},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 1, true},
        {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", 1, true},
        {"body left unread", "POST /ignore HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 1, true},
        {"cap", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 3, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RawClient raw("127.0.0.1", port());
        raw.socket->write(row.request);
        int expected = row.answers;
        ASSERT_TRUE(waitUntil([&] { return answersIn(raw.received) >= expected; }, 5s));
        if (!row.closes) {
            EXPECT_FALSE(raw.received.contains("Connection: close"));
            // Fills up with plain requests until three have been answered: two more after "plain",
            // one more after "pipelined". The connection has to stay open until then.
            for (; expected < limits.maxRequests; ++expected) {
                EXPECT_FALSE(raw.closed());
                raw.socket->write("GET / HTTP/1.1\r\n\r\n");
                ASSERT_TRUE(waitUntil([&] { return answersIn(raw.received) > expected; }, 5s));
            }
        }
        ASSERT_TRUE(waitUntil([&] { return raw.closed(); }, 5s));
        EXPECT_EQ(answersIn(raw.received), expected);
        // The announcement has to come exactly once, and after the last status line, so it belongs
        // to the final answer and not to an earlier one.
        EXPECT_EQ(raw.received.count("Connection: close"), 1);
        EXPECT_GT(raw.received.lastIndexOf("Connection: close"), raw.received.lastIndexOf("HTTP/1.1 "));
    }

    // The client follows: the answer that says close is its connection's last.
    Client client(testCertificate().id);
    // Requests one to three share a connection, and the third answer announces the close. The
    // fourth needs a new connection, which makes two.
    for (int i = 1; i <= 4; ++i) {
        const ResponseHead head = qn::test::run(client.send("127.0.0.1", port(), "GET", "/"));
        EXPECT_EQ(head.headers.get("connection").value_or("-"), i == 3 ? "close" : "-") << i;
        qn::test::run(client.readBody(100));
    }
    EXPECT_EQ(client.connectionsOpened(), 2);
}

TEST_F(HttpServerTest, IdleKeptConnectionsCloseAndClientsReconnect) {
    handler = [](Exchange &exchange) -> QCoro::Task<> { co_await exchange.respond(200, kJson, "{}"); };
    struct Row {
        const char *name;
        // One wait is 300 ms and the other 10 s, so the shorter one decides which side closes the
        // idle connection.
        std::chrono::milliseconds serverWait, clientWait;
    };
    for (const Row &row :
         {Row{"the server's wait ends first", 300ms, 10s}, Row{"the client's wait ends first", 10s, 300ms}}) {
        SCOPED_TRACE(row.name);
        Limits limits;
        limits.keepAlive = row.serverWait;
        limits.pooledIdle = row.clientWait;
        start(limits);
        Client client(testCertificate().id, limits);
        EXPECT_EQ(qn::test::run(client.send("127.0.0.1", port(), "GET", "/")).status, 200);
        // The connection becomes idle only after the body has been read, so the measured wait
        // starts here.
        qn::test::run(client.readBody(100));
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == 0; }, 5s));
        // Allows 50 ms less than the 300 ms wait, because the clock starts a little after the
        // connection went idle.
        EXPECT_GE(clock.elapsed(), 250);
        // The client must not fail on the connection that has gone: it opens a second one without
        // the caller noticing.
        EXPECT_EQ(qn::test::run(client.send("127.0.0.1", port(), "GET", "/")).status, 200);
        EXPECT_EQ(qn::test::run(client.readBody(100)), "{}");
        EXPECT_EQ(server->acceptedCount(), 2);
        EXPECT_EQ(client.connectionsOpened(), 2);
    }
}

TEST(HttpClient, AKeptConnectionIsReplacedOnlyBeforeItsAnswerStarts) {
    struct Row {
        const char *name;
        QByteArray reply;
        bool closeAfter;
        QByteArray laterReply; // to a second request on the kept connection, which then closes
        const char *failure;
        // Expected connections and request heads at the peer. One head more than the two requests
        // means that the client sent one of them again.
        int accepted, heads;
    };
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // In the first row the second request gets no byte back, so it is sent again on a new
    // connection: heads 1, 2 and 3 over two connections. In the second row the answer had begun,
    // so the request is not repeated and fails. The other three rows end the first connection in a
    // way the client can tell from the answer, so it opens a new one straight away and two heads
    // are enough.
    const Row rows[] = {
        {"closed before answering: sent again", ok, false, {}, "", 2, 3},
        {"closed within the answer", ok, false, "HTTP/1.1 200 OK\r\nContent-Le", "请求无效或连接已中断", 1, 2},
        {"the answer said close",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
         false,
         {},
         "",
         2,
         2},
        {"HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, {}, "", 2, 2},
        {"no Content-Length", "HTTP/1.1 200 OK\r\n\r\nok", true, {}, "", 2, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer peer;
        peer.reply = row.reply;
        peer.closeAfter = row.closeAfter;
        peer.laterReply = row.laterReply;
        Client client(testCertificate().id, shortLimits());
        const QString failure = failureOf([&]() -> QCoro::Task<> {
            co_await client.send("127.0.0.1", peer.serverPort(), "GET", "/1");
            EXPECT_EQ(co_await client.readBody(100), "ok");
            co_await client.send("127.0.0.1", peer.serverPort(), "GET", "/2");
            EXPECT_EQ(co_await client.readBody(100), "ok");
        }());
        // An empty text means that both requests succeeded, including any that had to be sent
        // again.
        EXPECT_EQ(failure, row.failure);
        EXPECT_EQ(peer.accepted, row.accepted);
        EXPECT_EQ(peer.heads, row.heads);
    }
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
    ScriptedServer peer;
    Headers headers;
    // The line break inside the value would end this field and begin another one of the caller's
    // choosing.
    headers.add("authorization", "Bearer x\r\nX-Evil: 1");
    Client client(testCertificate().id);
    EXPECT_EQ(failureOf(client.send("127.0.0.1", peer.serverPort(), "GET", "/", headers)), "请求无效或连接已中断");
    // Gives the peer a chance to accept a connection before the count is checked. Zero then means
    // that the value was refused before anything was opened.
    QCoreApplication::processEvents();
    EXPECT_EQ(peer.accepted, 0);
}

TEST(HttpClient, AbortAndDestructionEndAPendingReadAtOnce) {
    ScriptedServer peer;
    peer.reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n12345";
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "aborted");
        // Held by a plain pointer because in one of the two passes the timer deletes it while a
        // read is pending.
        auto *client = new Client(testCertificate().id); // default 30 s data gap
        QElapsedTimer clock;
        const QString failure = failureOf([&]() -> QCoro::Task<> {
            co_await client->send("127.0.0.1", peer.serverPort(), "GET", "/file");
            EXPECT_EQ(co_await client->readChunk(), "12345");
            // Fires in the event loop while the second read waits for the 995 bytes that don't
            // come, so the client is aborted or deleted underneath its own suspended coroutine.
            QTimer::singleShot(50ms, [&] { destroy ? delete client : client->abort(); });
            clock.start();
            co_await client->readChunk();
        }());
        EXPECT_EQ(failure, "请求无效或连接已中断");
        // Far below the 30 s gap limit, so the read was ended by the abort or the deletion and not
        // by a timeout.
        EXPECT_LT(clock.elapsed(), 1000);
        // After the deletion the pointer dangles, so these checks and the delete are for the
        // aborted client alone.
        if (!destroy) {
            EXPECT_TRUE(client->aborted());
            EXPECT_EQ(failureOf(client->readChunk()), "请求无效或连接已中断");
            delete client;
        }
    }
}

TEST_F(HttpServerTest, RespondFileStreamsFromTheOffset) {
    QTemporaryDir dir;
    const QString path = dir.filePath("big.bin");
    // 64 MiB, written below as 64 blocks of 1 MiB so that the test doesn't hold the whole file in
    // memory.
    const qint64 size = 64 << 20;
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 written = 0; written < size; written += block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            ASSERT_EQ(file.write(block), block.size());
        }
    }
    handler = [&](Exchange &exchange) -> QCoro::Task<> {
        const qint64 offset = exchange.query("offset")->toLongLong();
        // Without a length the rest of the file is meant. The last request of this test asks for
        // the full size from offset 10, which is ten bytes more than the file has left.
        const qint64 length = exchange.query("length") ? exchange.query("length")->toLongLong() : size - offset;
        co_await exchange.respondFile(200, "application/octet-stream", path, offset, length);
    };
    start();

    // The start, a place inside a block, and the very end, where the answer must be a valid one
    // with length 0.
    for (const qint64 offset : {qint64(0), qint64(1234567), size}) {
        SCOPED_TRACE(offset);
        QCryptographicHash expected(QCryptographicHash::Sha256), got(QCryptographicHash::Sha256);
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly) && file.seek(offset));
            // Hashes from the current position to the end of the file, which is why the seek comes
            // first.
            expected.addData(&file);
        }
        qint64 received = 0;
        qint64 largest = 0;
        qn::test::run([&]() -> QCoro::Task<> {
            Client client(testCertificate().id);
            const ResponseHead head =
                co_await client.send("127.0.0.1", port(), "GET", "/f?offset=" + QByteArray::number(offset));
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.contentLength, size - offset);
            for (;;) {
                const QByteArray piece = co_await client.readChunk(1 << 20);
                // An empty piece marks the end of the body. At offset `size` it is the first thing
                // to arrive.
                if (piece.isEmpty()) break;
                received += piece.size();
                largest = std::max<qint64>(largest, piece.size());
                got.addData(piece);
            }
        }());
        EXPECT_EQ(received, size - offset);
        // The argument of readChunk() is an upper bound: a piece may be smaller but not larger
        // than 1 MiB.
        EXPECT_LE(largest, 1 << 20);
        EXPECT_EQ(got.result().toHex(), expected.result().toHex());
    }

    // A file shorter than asked for fails before anything is sent: the answer is the 400 of a failed handler.
    EXPECT_EQ(
        qn::test::run(request("127.0.0.1", port(), "GET", "/f?offset=10&length=" + QByteArray::number(size))).status,
        400);
}

TEST_F(HttpServerTest, CloseWaitsForRunningHandlers) {
    bool started = false, finished = false;
    handler = [&](Exchange &exchange) -> QCoro::Task<> {
        started = true;
        co_await QCoro::sleepFor(300ms);
        finished = true;
        co_await exchange.respond(200, kJson, "{}"); // the connection is gone by now: throws
    };
    start();
    QString clientFailure;
    // Nobody awaits this coroutine, so it catches its own failure and leaves the text in a
    // variable. It is a named variable because the running coroutine keeps using the captures.
    auto pending = [&]() -> QCoro::Task<> {
        try {
            co_await request("127.0.0.1", port(), "GET", "/");
            clientFailure = "answered";
        } catch (const std::exception &error) {
            clientFailure = qn::errorText(error);
        }
    };
    // The task starts running with the call and carries on in the event loop while the test goes
    // on.
    pending();
    // The close has to come while the handler is asleep. Closing earlier would prove nothing about
    // waiting for a running handler.
    ASSERT_TRUE(waitUntil([&] { return started; }));
    qn::test::run(server->close());
    // close() ends the connection but completes only after the handler has returned, so objects
    // the handler uses may be destroyed once it is done.
    EXPECT_TRUE(finished);
    EXPECT_EQ(server->connectionCount(), 0);
    // The client learns of the close by its own events, which may be handled after close() has
    // completed, hence the extra wait.
    EXPECT_TRUE(waitUntil([&] { return !clientFailure.isEmpty(); }));
    EXPECT_EQ(clientFailure, "请求无效或连接已中断");
}

} // namespace
