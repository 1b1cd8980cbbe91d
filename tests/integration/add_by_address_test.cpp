// Adding a device by address: the engine's stable port, identify over an unpinned request, and the hello after it.
#include "Devices.h"
#include "TestSupport.h"

#include "core/UserError.h"
#include "core/engine/LanEngine.h"
#include "core/http/Server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

using qn::Json;
using namespace Qt::StringLiterals;
using namespace qn::test;

namespace {

const QString loopback = QStringLiteral("127.0.0.1");

// The text identify fails with, or "" when it succeeds.
QString identifyFailure(Device &from, const QString &host, int port) {
    try {
        run(from.engine->identify(host, port));
        return {};
    } catch (const qn::UserError &error) {
        return error.text();
    }
}

// A port nothing listens on (right now).
int closedPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

TEST(StablePort, ARestartListensOnTheSamePortAndATakenOneFallsBack) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    const int first = a.port();
    a.restart();
    EXPECT_EQ(a.port(), first);

    // Someone else holds it meanwhile: another port, which works and is the one kept from now on.
    a.stop();
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::Any, quint16(first)));
    a.startEngine();
    const int second = a.port();
    EXPECT_NE(second, first);
    EXPECT_GT(second, 0);
    pair(b, a);
    ASSERT_TRUE(b.peerOf(a));
    EXPECT_TRUE(b.peerOf(a)->online);
    EXPECT_EQ(b.peerOf(a)->port, second);
    squatter.close();
    a.restart();
    EXPECT_EQ(a.port(), second);
}

TEST(StablePort, AnUnusableRememberedValueFallsBackToASystemPort) {
    Device a(0, QStringLiteral("Alpha"));
    const QString file = a.engine->portFile();
    for (const char *remembered : {"", "port", "0", "-5", "70000", "12ab"}) {
        a.stop();
        writeFile(file, remembered);
        a.startEngine();
        EXPECT_GT(a.port(), 0) << remembered;
        EXPECT_EQ(readFile(file).trimmed().toInt(), a.port()) << remembered;
    }
}

TEST(Identify, AnswersTheProfileOverIPv4AndIPv6) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    for (const QString &host : {loopback, QStringLiteral("[::1]"), QStringLiteral("::1")}) {
        const auto profile = run(a.engine->identify(host, b.port()));
        EXPECT_EQ(profile.id, b.identity.id) << host.toStdString();
        EXPECT_EQ(profile.name, QStringLiteral("Beta"));
        EXPECT_EQ(profile.model, QStringLiteral("Test PC · Linux"));
        EXPECT_EQ(profile.port, b.port());
    }
    EXPECT_TRUE(a.store->peers.empty()); // asking adds nothing
}

TEST(Identify, NamesWhyADeviceCannotBeAdded) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    const int closed = closedPort();
    EXPECT_EQ(identifyFailure(a, loopback, closed),
              QStringLiteral("无法连接到 127.0.0.1:%1，请检查地址、端口与防火墙").arg(closed));
    EXPECT_EQ(identifyFailure(a, QStringLiteral("::1"), closed),
              QStringLiteral("无法连接到 [::1]:%1，请检查地址、端口与防火墙").arg(closed));
    EXPECT_EQ(identifyFailure(a, loopback, a.port()), QStringLiteral("这是本机"));

    // Not known yet: new. Once b has said hello, a reaches it back and it is a friend.
    EXPECT_EQ(identifyFailure(a, loopback, b.port()), QString());
    run(b.engine->connect(loopback, a.identity.id, a.port()));
    ASSERT_TRUE(waitUntil([&] { return a.peerOf(b) && a.peerOf(b)->online; }, std::chrono::seconds(1)));
    try {
        run(a.engine->identify(loopback, b.port()));
        ADD_FAILURE() << "a friend was identified as new";
    } catch (const qn::AlreadyFriend &known) {
        EXPECT_EQ(known.text(), QStringLiteral("已是好友"));
        EXPECT_EQ(known.peerId, b.identity.id.text());
    }
}

TEST(Identify, ATlsServerThatIsNotOneOfOursIsRefused) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta")), other(2, QStringLiteral("Other"));
    other.stop(); // its certificate serves the hand-made answers below
    const auto profileOf = [](const Device &device) {
        return Json{{"version", 1},      {"id", qn::toUtf8(device.identity.id)},
                    {"name", "Someone"}, {"model", "Some PC · Linux"},
                    {"port", 4242}};
    };
    Json wrongVersion = profileOf(other);
    wrongVersion["version"] = 2;
    Json noPort = profileOf(other);
    noPort.erase("port");
    Json longName = profileOf(other);
    longName["name"] = std::string(65, 'n');

    struct Case {
        const char *what;
        int status;
        QByteArray body;
    } cases[] = {
        {"another device's profile behind this certificate", 200, QByteArray::fromStdString(profileOf(b).dump())},
        {"not found", 404, "{}"},
        {"not JSON", 200, "<html>hello</html>"},
        {"a JSON array", 200, "[1]"},
        {"another version", 200, QByteArray::fromStdString(wrongVersion.dump())},
        {"no port", 200, QByteArray::fromStdString(noPort.dump())},
        {"an invalid name", 200, QByteArray::fromStdString(longName.dump())},
        {"over 4 MiB", 200, QByteArray(4194305, ' ')},
    };
    for (const Case &c : cases) {
        qn::http::Server server(other.identity.serverConfiguration,
                                [&](qn::http::Exchange &exchange) -> QCoro::Task<> {
                                    co_await exchange.respond(c.status, "application/json", c.body);
                                });
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        EXPECT_EQ(identifyFailure(a, loopback, server.port()), QStringLiteral("对方不是栗舟设备")) << c.what;
        run(server.close());
    }

    // The same server with its own profile is one of ours: the cases above fail for what they answer.
    qn::http::Server genuine(other.identity.serverConfiguration, [&](qn::http::Exchange &exchange) -> QCoro::Task<> {
        co_await exchange.respond(200, "application/json", QByteArray::fromStdString(profileOf(other).dump()));
    });
    ASSERT_TRUE(genuine.listen(QHostAddress::LocalHost));
    EXPECT_EQ(run(a.engine->identify(loopback, genuine.port())).id, other.identity.id);
    run(genuine.close());
}

TEST(AddByAddress, PairsBothSidesATextCrossesAndBothFindEachOtherAfterRestarting) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    const auto profile = run(a.engine->identify(loopback, b.port()));
    run(a.engine->connect(loopback, profile.id, b.port()));
    // b reaches a back at once, not at its next pass.
    ASSERT_TRUE(waitUntil([&] { return a.peerOf(b) && b.peerOf(a) && b.peerOf(a)->online; }, std::chrono::seconds(1)));
    EXPECT_FALSE(a.peerOf(b)->sendToken.isEmpty());
    EXPECT_FALSE(b.peerOf(a)->sendToken.isEmpty());

    run(a.engine->sendText(*a.peerOf(b), QStringLiteral("你好")));
    ASSERT_EQ(b.peerOf(a)->messages.size(), 1u);
    EXPECT_EQ(b.peerOf(a)->messages.front()->text, QStringLiteral("你好"));

    // Nobody tells anyone the ports again: they are the same after both restart.
    const int aPort = a.port(), bPort = b.port();
    a.restart();
    b.restart();
    EXPECT_EQ(a.port(), aPort);
    EXPECT_EQ(b.port(), bPort);
    clearHelloLimit();
    run(a.engine->tick());
    run(b.engine->tick());
    EXPECT_TRUE(a.peerOf(b)->online);
    EXPECT_TRUE(b.peerOf(a)->online);
}

// Both devices got new addresses (a new lease): their old addresses take connections and never answer, as an
// address nobody holds any more times out. Adding the other at its new address pairs both sides at once and texts
// cross; the answer is that attempt's own, not the failure of the pass still trying the old address.
TEST(AddByAddress, BothMovedAddingAtTheNewAddressReconnectsBothSidesAtOnce) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    pair(a, b);
    ASSERT_TRUE(a.peerOf(b)->online && b.peerOf(a)->online);

    QTcpServer oldA, oldB; // accept, then silence
    ASSERT_TRUE(oldA.listen(QHostAddress(QStringLiteral("127.0.0.4")), 0));
    ASSERT_TRUE(oldB.listen(QHostAddress(QStringLiteral("127.0.0.5")), 0));
    for (auto [device, other, old] : {std::tuple{&a, &b, &oldB}, std::tuple{&b, &a, &oldA}}) {
        device->stop();
        qn::Peer &record = *device->peerOf(*other);
        record.host = old->serverAddress().toString();
        record.port = old->serverPort();
        run(device->store->save());
    }
    clearHelloLimit();
    a.restart(); // each one's first pass is now trying the other's old address
    b.restart();
    QThread::msleep(300);
    ASSERT_FALSE(a.peerOf(b)->online);

    const auto started = std::chrono::steady_clock::now();
    const QString bId = b.identity.id.text();
    try {
        run(a.engine->identify(loopback, b.port()));
        ADD_FAILURE() << "b is not known to a";
    } catch (const qn::AlreadyFriend &known) {
        EXPECT_EQ(known.peerId, bId);
    }
    run(a.engine->connect(loopback, bId, b.port()));
    EXPECT_TRUE(a.peerOf(b)->online);
    EXPECT_EQ(a.engine->connectFailure(bId), QString());
    EXPECT_EQ(a.peerOf(b)->host, loopback);
    EXPECT_TRUE(waitUntil([&] { return b.peerOf(a)->online && b.peerOf(a)->port == a.port(); },
                          std::chrono::seconds(2)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    run(b.engine->sendText(*b.peerOf(a), QStringLiteral("新地址")));
    run(a.engine->sendText(*a.peerOf(b), QStringLiteral("收到")));
    const auto received = [](const qn::Peer &from, const QString &text) {
        for (const auto &message : from.messages)
            if (!message->mine && message->text == text) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return received(*a.peerOf(b), u"新地址"_s) && received(*b.peerOf(a), u"收到"_s); }));
    // The passes that were trying the old addresses gave way: nobody turned offline, no failure is left.
    EXPECT_FALSE(waitUntil([&] { return !a.peerOf(b)->online || !b.peerOf(a)->online; }, std::chrono::seconds(1)));
    EXPECT_EQ(a.engine->connectFailure(bId), QString());
    EXPECT_EQ(b.engine->connectFailure(a.identity.id.text()), QString());
    EXPECT_TRUE(a.peerOf(b)->online);
    EXPECT_TRUE(b.peerOf(a)->online);
}
