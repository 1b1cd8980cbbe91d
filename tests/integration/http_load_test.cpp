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

// Every connection from one source here: the caps per source and on untrusted connections are raised out of the way.
Limits oneSource() {
    Limits limits;
    limits.maxPerSource = limits.maxUntrusted = limits.maxConnections;
    return limits;
}

TEST(HttpLoad, IdleAndTricklingConnectionsDoNotStarveARealRequest) {
    Server server(testCertificate().serverTls(), answerOk(), oneSource());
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
    limits.maxConnections = limits.maxPerSource = limits.maxUntrusted = 20;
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

TEST(HttpLoad, SourceKeys) {
    const std::pair<const char *, const char *> cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:10.0.0.2", "10.0.0.2"},
        {"fe80::1:2:3:4", "fe80::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    };
    for (const auto &[address, key] : cases)
        EXPECT_EQ(sourceKey(QHostAddress(QString::fromLatin1(address))), QString::fromLatin1(key)) << address;
}

// One source cannot push out another's connections, and connections nobody trusted yet cannot push out trusted
// ones: each kind makes room among its own, oldest first.
TEST(HttpLoad, OneSourceAndUntrustedConnectionsMakeRoomAmongThemselves) {
    Limits limits;
    limits.maxPerSource = 4;
    limits.maxUntrusted = 5;
    const Handler trusting = [](Exchange &exchange) -> QCoro::Task<> {
        if (exchange.path() == "/trusted") exchange.trust();
        co_await exchange.respond(200, "application/json", "{}");
    };
    Server server(testCertificate().serverTls(), trusting, limits);
    ASSERT_TRUE(server.listen(QHostAddress::AnyIPv6));
    const auto open = [&](const char *from, int count) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            EXPECT_TRUE(socket->bind(QHostAddress(QString::fromLatin1(from))));
            socket->connectToHost(QHostAddress::LocalHost, server.port());
            sockets.push_back(std::move(socket));
            // In order: the server tells the oldest by when it accepted them.
            const int accepted = server.acceptedCount();
            EXPECT_TRUE(waitUntil([&] { return server.acceptedCount() > accepted; }));
        }
        return sockets;
    };
    const auto connected = [](const std::vector<std::unique_ptr<QTcpSocket>> &sockets) {
        QString states;
        for (const auto &socket : sockets) states += socket->state() == QAbstractSocket::ConnectedState ? u'+' : u'-';
        return states;
    };
    const auto settle = [] { qn::test::waitUntil([] { return false; }, 300ms); };

    // A friend's kept connection, trusted by its request.
    Client friendly(testCertificate().id);
    const auto ask = [&](Client &client) -> QCoro::Task<int> {
        const ResponseHead head = co_await client.send("127.0.0.1", server.port(), "GET", "/trusted");
        co_await client.readBody(100);
        co_return head.status;
    };
    ASSERT_EQ(qn::test::run(ask(friendly)), 200);

    auto first = open("127.0.0.2", 4);
    auto second = open("127.0.0.2", 2); // the same source: its two oldest go
    settle();
    EXPECT_EQ(connected(first), QStringLiteral("--++"));
    EXPECT_EQ(connected(second), QStringLiteral("++"));
    auto third = open("127.0.0.3", 3); // four untrusted ones were open: the two oldest make room
    settle();
    EXPECT_EQ(connected(first), QStringLiteral("----"));
    EXPECT_EQ(connected(second), QStringLiteral("++"));
    EXPECT_EQ(connected(third), QStringLiteral("+++"));

    // The trusted connection was never counted among them: the friend's next request uses it again.
    EXPECT_EQ(qn::test::run(ask(friendly)), 200);
    EXPECT_EQ(friendly.connectionsOpened(), 1);
}

} // namespace
