// The server under many connections that never finish a head: real requests still get through, and the number
// of connections held stays bounded.
#include "core/http/Client.h"
#include "core/http/Server.h"

#include "TestSupport.h"
#include "../unit/http_support.h"

#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace qn::http;
using qn::test::testCertificate;
using qn::test::waitUntil;

namespace {

Handler answerOk() {
    return [](Exchange &exchange) -> QCoro::Task<> { co_await exchange.respond(200, "application/json", "{}"); };
}

// The start of a TLS record that announces 16 KiB and never delivers them.
const QByteArray kSlowRecord = QByteArray::fromHex("1603014000");

// `count` plain TCP connections; every second one trickles a handshake record that never completes.
std::vector<std::unique_ptr<QTcpSocket>> openIdle(quint16 port, int count) {
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(i % 3 == 0 ? "::1" : "127.0.0.1", port);
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

QCoro::Task<int> get(quint16 port) {
    Limits limits;
    limits.connect = limits.open = limits.head = 3s; // "promptly": far below the server's 15 s head limit
    Client client(testCertificate().id, limits);
    const ResponseHead head = co_await client.send("127.0.0.1", port, "GET", "/");
    co_await client.readBody(100);
    co_return head.status;
}

TEST(HttpLoad, IdleAndTricklingConnectionsDoNotStarveARealRequest) {
    Server server(testCertificate().serverTls(), answerOk());
    ASSERT_TRUE(server.listen(QHostAddress::AnyIPv6));
    auto idle = openIdle(server.port(), 300);
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 300; }, 20s)) << server.connectionCount();

    // The trickling half sends one byte at a time, a little while apart (bounded: a few rounds).
    int round = 0;
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        for (size_t i = 1; i < idle.size(); i += 2)
            if (round < kSlowRecord.size()) idle[i]->write(kSlowRecord.mid(round, 1));
        ++round;
    });
    trickle.start(100ms);

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(waitUntil([&] { return round > 2 * i; }));
        EXPECT_EQ(qn::test::run(get(server.port())), 200);
    }
    trickle.stop();
    EXPECT_GE(server.connectionCount(), 300); // none of them was answered or dropped yet

    idle.clear();
    EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == 0; }, 10s)) << server.connectionCount();
}

TEST(HttpLoad, OldestHeadlessConnectionsMakeRoomAtTheCap) {
    Limits limits;
    limits.maxConnections = 20;
    Server server(testCertificate().serverTls(), answerOk(), limits);
    ASSERT_TRUE(server.listen(QHostAddress::AnyIPv6));
    auto idle = openIdle(server.port(), 20);
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 20; }, 10s));
    auto more = openIdle(server.port(), 10);
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(more.begin(), more.end(),
                           [](auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
    }));
    // The ten oldest were dropped for the ten newest.
    EXPECT_TRUE(waitUntil([&] {
        return std::count_if(idle.begin(), idle.end(),
                             [](auto &s) { return s->state() == QAbstractSocket::UnconnectedState; }) == 10;
    }));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(idle[i]->state(), QAbstractSocket::UnconnectedState) << i;
    EXPECT_EQ(server.connectionCount(), 20);
    EXPECT_EQ(qn::test::run(get(server.port())), 200);
    EXPECT_LE(server.connectionCount(), 20);

    idle.clear();
    more.clear();
    EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == 0; }, 10s)) << server.connectionCount();
}

TEST(HttpLoad, AtTheCapPeersStallingTheirBodyMakeRoomToo) {
    Limits limits;
    limits.maxConnections = 3;
    int waiting = 0;
    Server server(
        testCertificate().serverTls(),
        [&](Exchange &exchange) -> QCoro::Task<> {
            ++waiting;
            co_await exchange.readBody(100);
            co_await exchange.respond(200, "application/json", "{}");
        },
        limits);
    ASSERT_TRUE(server.listen(QHostAddress::AnyIPv6));
    std::vector<std::unique_ptr<qn::test::RawClient>> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(std::make_unique<qn::test::RawClient>("127.0.0.1", server.port()));
        stalled.back()->socket->write("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12");
    }
    ASSERT_TRUE(waitUntil([&] { return waiting == 3; }));
    EXPECT_EQ(qn::test::run(get(server.port())), 200);
    EXPECT_TRUE(waitUntil([&] { return stalled[0]->closed(); }));
    EXPECT_FALSE(stalled[1]->closed());
    EXPECT_FALSE(stalled[2]->closed());
    stalled.clear();
    EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == 0; }, 10s)) << server.connectionCount();
}

TEST(HttpLoad, KeptConnectionsBetweenRequestsMakeRoomAtTheCap) {
    Limits limits;
    limits.maxConnections = 20;
    Server server(testCertificate().serverTls(), answerOk(), limits);
    ASSERT_TRUE(server.listen(QHostAddress::AnyIPv6));
    // Twenty clients each make a request and keep their connection, waiting for a next one.
    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < limits.maxConnections; ++i) {
        kept.push_back(std::make_unique<Client>(testCertificate().id));
        qn::test::run([](Client &client, quint16 port) -> QCoro::Task<> {
            co_await client.send("127.0.0.1", port, "GET", "/");
            co_await client.readBody(100);
        }(*kept.back(), server.port()));
    }
    ASSERT_EQ(server.connectionCount(), limits.maxConnections);
    ASSERT_EQ(server.acceptedCount(), limits.maxConnections);

    // New peers get through, each in place of the connection that has waited longest.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qn::test::run(get(server.port())), 200);
    EXPECT_LE(server.connectionCount(), limits.maxConnections);
    // The newest kept connection is still there; the oldest one was dropped, and its client reconnects.
    const auto again = [&](Client &client) -> QCoro::Task<int> {
        const ResponseHead head = co_await client.send("127.0.0.1", server.port(), "GET", "/");
        co_await client.readBody(100);
        co_return head.status;
    };
    EXPECT_EQ(qn::test::run(again(*kept.back())), 200);
    EXPECT_EQ(kept.back()->connectionsOpened(), 1);
    EXPECT_EQ(qn::test::run(again(*kept.front())), 200);
    EXPECT_EQ(kept.front()->connectionsOpened(), 2);

    kept.clear();
    EXPECT_TRUE(waitUntil([&] { return server.connectionCount() == 0; }, 10s)) << server.connectionCount();
}

} // namespace
