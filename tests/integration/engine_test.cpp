// Two (or three) engines in one process, talking over loopback.
#include "Devices.h"
#include "TestSupport.h"
#include "../unit/http_support.h"

#include "core/UserError.h"
#include "core/engine/LanEngine.h"
#include "core/http/Client.h"
#include "core/http/Server.h"
#include "core/identity/DeviceIdentity.h"
#include "core/models/Ids.h"
#include "core/store/LocalStore.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qn::Json;
using qn::test::run;
using qn::test::waitUntil;
using namespace qn::test;

class Pairing : public ::testing::TestWithParam<const char *> {};

TEST_P(Pairing, BothDirectionsHoldTheOtherSidesToken) {
    const QString host = QString::fromLatin1(GetParam());
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    pair(a, b, host);

    qn::Peer *bOnA = a.peerOf(b), *aOnB = b.peerOf(a);
    ASSERT_TRUE(bOnA && aOnB);
    EXPECT_EQ(bOnA->sendToken, aOnB->receiveToken);
    EXPECT_EQ(aOnB->sendToken, bOnA->receiveToken);
    EXPECT_TRUE(qn::isMessageId(aOnB->receiveToken));
    EXPECT_TRUE(bOnA->online && aOnB->online);
    EXPECT_EQ(bOnA->name, QStringLiteral("Beta"));
    EXPECT_EQ(aOnB->name, QStringLiteral("Alpha"));
    EXPECT_EQ(aOnB->model, QStringLiteral("Test PC · Linux"));
    EXPECT_EQ(aOnB->port, a.port());
    EXPECT_EQ(bOnA->host, host);
    EXPECT_EQ(a.store->peers.size(), 1u);
    EXPECT_EQ(b.store->peers.size(), 1u);

    // A later hello from the same device keeps the token it was given.
    const QString token = bOnA->sendToken;
    clearHelloLimit();
    run(a.engine->connect(host, b.identity.id, b.port()));
    EXPECT_EQ(a.peerOf(b)->sendToken, token);
    EXPECT_EQ(b.store->peers.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, Pairing, ::testing::Values("127.0.0.1", "::1"));

TEST(Polling, TurnsAStoppedPeerOfflineAndPairsAgainWhenItReturns) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    pair(a, b);
    run(a.engine->tick());
    EXPECT_TRUE(a.peerOf(b)->online);

    b.stop();
    run(a.engine->tick());
    EXPECT_FALSE(a.peerOf(b)->online);

    // Back on a new port: the first pass of its new run pairs again, and a's polls keep it online.
    clearHelloLimit();
    b.restart();
    EXPECT_TRUE(waitUntil([&] { return a.peerOf(b)->online && b.peerOf(a)->online; }));
    EXPECT_EQ(a.peerOf(b)->port, b.port());
    run(a.engine->tick());
    EXPECT_TRUE(a.peerOf(b)->online);
    EXPECT_TRUE(b.peerOf(a)->online);
}

// One hello per device at a time: a connect to the address being tried waits for that hello's answer; one to another
// address replaces it, and the replaced call returns with the newer one's result.
TEST(Connect, OneHelloPerPeerAtATimeAndNothingForInvalidTargets) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    auto first = a.engine->connect(QStringLiteral("127.0.0.1"), b.identity.id, b.port());
    auto joined = a.engine->connect(QStringLiteral("127.0.0.1"), b.identity.id, b.port());
    auto other = a.engine->connect(QStringLiteral("::1"), b.identity.id, b.port());
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(joined.isReady());
    run(std::move(first));
    EXPECT_TRUE(joined.isReady());
    EXPECT_TRUE(other.isReady());
    EXPECT_EQ(a.peerOf(b)->host, QStringLiteral("::1")); // the newest address
    EXPECT_TRUE(a.peerOf(b)->online);
    EXPECT_EQ(a.engine->connectFailure(b.identity.id.text()), QString());
    // b reaches a back at once.
    EXPECT_TRUE(waitUntil([&] { return b.store->peers.size() == 1u && b.peerOf(a)->online; }));
    EXPECT_EQ(b.store->peers.size(), 1u);

    // Own id, an upper-case id and port 0 return at once without any request.
    EXPECT_TRUE(a.engine->connect(QStringLiteral("127.0.0.1"), a.identity.id, a.port()).isReady());
    EXPECT_TRUE(a.engine->connect(QStringLiteral("127.0.0.1"), b.identity.id.text().toUpper(), b.port()).isReady());
    EXPECT_TRUE(a.engine->connect(QStringLiteral("127.0.0.1"), b.identity.id, 0).isReady());
}

// A device that said hello is reached back at once and becomes a peer keeping the token its hello got; new identities
// come from one source at a bounded rate.
TEST(Strangers, BecomePeersByPairingBackOrByTheirFirstMessage) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta")), c(2, QStringLiteral("Gamma"));
    run(a.engine->connect(QStringLiteral("127.0.0.1"), b.identity.id, b.port()));
    ASSERT_TRUE(a.peerOf(b) && a.peerOf(b)->online);
    // b reaches a back at once; a keeps the token its hello got.
    ASSERT_TRUE(waitUntil([&] { return b.peerOf(a) && b.peerOf(a)->online; }, std::chrono::seconds(1)));
    EXPECT_EQ(b.peerOf(a)->receiveToken, a.peerOf(b)->sendToken);
    EXPECT_EQ(b.peerOf(a)->sendToken, a.peerOf(b)->receiveToken);

    // a's first message, a folder whose manifest is larger than what is parsed in place.
    QTemporaryDir source;
    const QString folder = source.path() + QStringLiteral("/many");
    QDir().mkpath(folder);
    for (int i = 0; i < 1500; ++i) {
        QFile file(folder + QStringLiteral("/file-with-a-longer-name-%1.txt").arg(i));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(i));
    }
    run(a.engine->sendPaths(*a.peerOf(b), {folder}, true));
    ASSERT_TRUE(b.peerOf(a));
    ASSERT_EQ(b.peerOf(a)->messages.size(), 1u);
    EXPECT_EQ(b.peerOf(a)->messages.front()->entries.size(), 1500u);

    // a's and five made-up identities from this address use up its allowance (the call-backs of the made-up ones
    // fail), so a seventh is refused before its call-back; a stored peer's hello is not a new identity, and another
    // source has its own allowance.
    Json made = c.engine->profile();
    made["port"] = 1; // nobody answers there
    for (int i = 0; i < 5; ++i) {
        clearHelloLimit();
        made["id"] = qn::toUtf8(QString::fromLatin1(QByteArray(32, char('a' + i)).toHex()));
        EXPECT_EQ(request(b, "POST", "/v1/hello", {}, QByteArray::fromStdString(made.dump())).status, 400) << i;
    }
    const QByteArray helloOfC = QByteArray::fromStdString(c.engine->profile().dump());
    clearHelloLimit();
    EXPECT_EQ(request(b, "POST", "/v1/hello", {}, helloOfC).status, 429);
    clearHelloLimit();
    EXPECT_EQ(request(b, "POST", "/v1/hello", {}, QByteArray::fromStdString(a.engine->profile().dump())).status,
              200);
    const Answer fromV6 = request(b, "POST", "/v1/hello", {}, helloOfC, QStringLiteral("::1"));
    EXPECT_EQ(fromV6.status, 200);
    // Reached back at once at the address it came from, c keeps the token it was given.
    ASSERT_TRUE(waitUntil([&] { return b.peerOf(c) && b.peerOf(c)->online; }, std::chrono::seconds(1)));
    EXPECT_EQ(b.peerOf(c)->host, QStringLiteral("::1"));
    EXPECT_EQ(fromV6.body["token"], qn::toUtf8(b.peerOf(c)->receiveToken));
}

TEST(Connect, ADeviceWithAnotherCertificateIsNotStoredAndAKnownPeerTurnsOffline) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta")), c(2, QStringLiteral("Gamma"));
    pair(a, c);
    ASSERT_TRUE(a.peerOf(c)->online);
    // c's id, but b answers at that address: the pinned handshake fails.
    run(a.engine->connect(QStringLiteral("127.0.0.1"), c.identity.id, b.port()));
    EXPECT_FALSE(a.peerOf(c)->online);
    EXPECT_EQ(b.store->peers.size(), 0u);
    EXPECT_EQ(a.store->peers.size(), 1u);
}

TEST(RequestServer, StatusCodesAndMethodMatching) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    pair(a, b);
    const auto auth = credentials(a, b);
    qn::http::Headers wrong;
    wrong.add("X-Quillnest-Device", a.identity.id.text().toUtf8());
    wrong.add("authorization", "Bearer " + QByteArray(48, '0'));

    struct Case {
        const char *method, *path;
        bool withCredentials;
        int status;
    } cases[] = {
        {"GET", "/v1/identity", false, 200},
        {"POST", "/v1/identity", false, 401}, // the method is part of the match
        {"POST", "/v1/identity", true, 404},
        {"GET", "/v1/messages", false, 401}, // 401 comes before 404
        {"GET", "/v1/messages", true, 404},
        {"GET", "/v1/nothing", true, 404},
        {"GET",
         "/v1/messages/"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         true, 404},
        {"GET", "/v1/hello", false, 401},
    };
    for (const Case &c : cases) {
        const Answer answer = request(b, c.method, c.path, c.withCredentials ? auth : qn::http::Headers());
        EXPECT_EQ(answer.status, c.status) << c.method << ' ' << c.path;
        if (c.status != 200) {
            EXPECT_EQ(answer.body, Json::object()) << c.path;
        }
    }
    EXPECT_EQ(request(b, "GET", "/v1/messages", wrong).status, 401);

    const Answer identity = request(b, "GET", "/v1/identity");
    EXPECT_EQ(identity.body["id"], qn::toUtf8(b.identity.id));
    EXPECT_EQ(identity.body["port"], b.port());
    EXPECT_EQ(identity.body.dump().substr(0, 12), R"({"version":1)");

    // A malformed body answers 400 with the error body.
    qn::http::Headers json = auth;
    json.add("content-type", "application/json; charset=utf-8");
    const Answer invalid = request(b, "POST", "/v1/messages", json, "{not json");
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.body, (Json{{"error", "请求无效或连接已中断"}}));
}

TEST(RequestServer, HelloRateLimitAndValidation) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    const auto hello = [&](Json profile) {
        return request(b, "POST", "/v1/hello", {}, QByteArray::fromStdString(profile.dump()));
    };
    Json profile = a.engine->profile();

    EXPECT_EQ(hello(profile).status, 200);
    EXPECT_EQ(hello(profile).status, 429); // within 200 ms of the last one from this address
    clearHelloLimit();
    const Answer again = hello(profile);
    EXPECT_EQ(again.status, 200);
    run(b.engine->tick()); // b reaches a back: a becomes a peer holding the token its hellos got
    ASSERT_TRUE(b.peerOf(a));
    EXPECT_EQ(again.body["token"], qn::toUtf8(b.peerOf(a)->receiveToken));

    const std::string upper = qn::toUtf8(a.identity.id.text().toUpper());
    const std::vector<std::pair<std::string, Json>> rejected = {
        {"port", 0},
        {"port", 70000},
        {"id", upper},
        {"id", qn::toUtf8(b.identity.id)},
        {"version", 2},
        {"name", std::string(65, 'n')},
        {"name", ""},
        {"model", "a\tb"},
        {"id", qn::toUtf8(QString(64, u'c'))}, // nobody with that id answers the call-back
    };
    for (const auto &[key, value] : rejected) {
        clearHelloLimit();
        Json changed = profile;
        changed[key] = value;
        Answer answer = hello(changed);
        // a's own poll says hello to b from the same address now and then: that one took the slot, so again.
        if (answer.status == 429) {
            clearHelloLimit();
            answer = hello(changed);
        }
        EXPECT_EQ(answer.status, 400) << key << '=' << value.dump();
        EXPECT_EQ(answer.body, (Json{{"error", "请求无效或连接已中断"}}));
    }
    clearHelloLimit();
    profile["name"] = std::string(64, 'n');
    EXPECT_EQ(hello(profile).status, 200);
    EXPECT_EQ(b.store->peers.size(), 1u);
}

// Before any token: a hello larger than a profile is refused without its body being read; and no body anywhere is
// parsed past a small nesting depth.
TEST(RequestServer, LargeHellosAreRefusedUnreadAndDeepNestingIsNotParsed) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    {
        // Only the head of a 4 MiB hello: the answer comes without a byte of the body sent.
        qn::test::RawClient raw(QStringLiteral("127.0.0.1"), quint16(b.port()));
        ASSERT_TRUE(waitUntil([&] { return raw.socket->isEncrypted(); }));
        raw.socket->write("POST /v1/hello HTTP/1.1\r\nHost: b\r\nContent-Length: 4194304\r\n\r\n");
        ASSERT_TRUE(waitUntil([&] { return raw.received.contains("\r\n\r\n"); }));
        EXPECT_TRUE(raw.received.startsWith("HTTP/1.1 413 ")) << raw.received.constData();
    }

    Json profile = a.engine->profile();
    const auto hello = [&](const QByteArray &body) {
        clearHelloLimit();
        return request(b, "POST", "/v1/hello", {}, body).status;
    };
    QByteArray padded = QByteArray::fromStdString(profile.dump());
    padded.append(QByteArray(8192 - padded.size(), ' '));
    EXPECT_EQ(hello(padded + ' '), 413);
    // Deep nesting in a field the profile does not even read, and within the size: refused, not parsed.
    Json nested = profile;
    nested["extra"] = Json::parse(std::string(8, '[') + std::string(8, ']'));
    EXPECT_EQ(hello(QByteArray::fromStdString(nested.dump())), 400);
    // The same nesting inside a string is only text.
    Json quoted = profile;
    quoted["extra"] = std::string(40, '[');
    EXPECT_EQ(hello(QByteArray::fromStdString(quoted.dump())), 200);
    EXPECT_EQ(hello(padded), 200);

    // A friend's offer nested too deep is refused as well.
    pair(a, b);
    qn::http::Headers headers = credentials(a, b);
    headers.add("content-type", "application/json; charset=utf-8");
    const QByteArray deep = "{\"id\":\"x\",\"entries\":" + QByteArray(20, '[') + QByteArray(20, ']') + "}";
    EXPECT_EQ(request(b, "POST", "/v1/messages", headers, deep).status, 400);
    EXPECT_TRUE(b.peerOf(a)->messages.empty());
}

TEST(Limits, AJsonBodyOfExactlyFourMebibytesIsReadOneByteMoreIsNot) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    pair(a, b);
    const auto offer = [&](qsizetype total) {
        Json message{{"id", qn::toUtf8(qn::newId())},
                     {"createdAt", "2026-01-01T00:00:00.000Z"},
                     {"text", "hi"},
                     {"name", ""},
                     {"folder", false},
                     {"entries", Json::array()},
                     {"expiresAt", nullptr}};
        QByteArray body = QByteArray::fromStdString(message.dump());
        body.append(QByteArray(total - body.size(), ' ')); // white space after the object is still valid JSON
        qn::http::Headers headers = credentials(a, b);
        headers.add("content-type", "application/json; charset=utf-8");
        return request(b, "POST", "/v1/messages", headers, body).status;
    };
    EXPECT_EQ(offer(4194304), 200);
    EXPECT_EQ(offer(4194305), 400);
    EXPECT_EQ(b.peerOf(a)->messages.size(), 1u);

    // The client side: a hello answer of exactly the limit pairs, one byte more does not.
    for (const qsizetype total : {qsizetype(4194305), qsizetype(4194304)}) {
        Device fake(2, QStringLiteral("Fake"));
        fake.stop(); // its identity serves a hand-made answer instead
        qn::http::Server server(fake.identity.serverConfiguration, [&](qn::http::Exchange &exchange) -> QCoro::Task<> {
            Json answer{{"version", 1},   {"id", qn::toUtf8(fake.identity.id)},
                        {"name", "Fake"}, {"model", "Fake · Linux"},
                        {"port", 1},      {"token", "t"}};
            QByteArray body = QByteArray::fromStdString(answer.dump());
            body.append(QByteArray(total - body.size(), ' '));
            co_await exchange.respond(200, "application/json; charset=utf-8", body);
        });
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        run(a.engine->connect(QStringLiteral("127.0.0.1"), fake.identity.id, server.port()));
        EXPECT_EQ(a.store->peer(fake.identity.id) != nullptr, total == 4194304) << total;
        run(server.close());
    }
}

namespace {
// Resident memory of this process in KiB.
qint64 residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}
} // namespace

TEST(Robustness, SlowAndSilentConnectionsDoNotBlockRealPeers) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    const qint64 before = residentKiB();
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 300; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, b.port());
        idle.push_back(std::move(socket));
    }
    ASSERT_TRUE(waitUntil([&] { return b.engine->connectionsAccepted() >= 300; }));
    // half of them start a handshake and stall (those still open: one source keeps only its newest few)
    for (int i = 0; i < 300; i += 2) idle[i]->write("\x16", 1);

    pair(a, b);
    ASSERT_TRUE(a.peerOf(b) && a.peerOf(b)->online);
    const Answer status = request(b, "GET", "/v1/messages/" + QByteArray(48, 'a'), credentials(a, b));
    EXPECT_EQ(status.status, 404);
    // 300 stalled connections cost little: far below what buffering each of them fully would.
    EXPECT_LT(residentKiB() - before, 48 * 1024);
}
