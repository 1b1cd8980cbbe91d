// The poll and the deliveries to a friend over one kept-alive connection: reused while it works, replaced when
// the server closed it or it went silent, never trusted for another certificate.
#include "Devices.h"
#include "TestSupport.h"

#include "core/engine/LanEngine.h"
#include "core/http/Limits.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace qn::test;

namespace {

// Forwards connections to a port on loopback. Once frozen, the connections it already forwards go silent (what
// reaches it is swallowed) while new ones are forwarded as before: a middlebox that lost its state.
class SilencingProxy : public QObject {
public:
    explicit SilencingProxy(int target) : m_target(target) {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *downstream = m_server.nextPendingConnection()) forward(downstream);
        });
        m_server.listen(QHostAddress::LocalHost);
    }
    int port() const { return m_server.serverPort(); }
    int accepted() const { return int(m_links.size()); }
    void freeze() {
        for (auto &link : m_links) link->silent = true;
    }

private:
    struct Link {
        QTcpSocket *downstream;
        QTcpSocket *upstream;
        bool silent = false;
    };
    void forward(QTcpSocket *downstream) {
        auto *upstream = new QTcpSocket(downstream);
        auto link = std::make_shared<Link>(Link{downstream, upstream});
        m_links.push_back(link);
        const auto pass = [link](QTcpSocket *from, QTcpSocket *to) {
            const QByteArray bytes = from->readAll();
            if (!link->silent) to->write(bytes);
        };
        QObject::connect(downstream, &QTcpSocket::readyRead, this, [=] { pass(downstream, upstream); });
        QObject::connect(upstream, &QTcpSocket::readyRead, this, [=] { pass(upstream, downstream); });
        QObject::connect(upstream, &QTcpSocket::connected, this, [=] { pass(downstream, upstream); });
        QObject::connect(upstream, &QTcpSocket::disconnected, downstream, [=] {
            if (!link->silent) downstream->disconnectFromHost();
        });
        QObject::connect(downstream, &QTcpSocket::disconnected, upstream, [=] { upstream->disconnectFromHost(); });
        upstream->connectToHost(QHostAddress::LocalHost, quint16(m_target));
    }

    QTcpServer m_server;
    int m_target;
    std::vector<std::shared_ptr<Link>> m_links;
};

} // namespace

TEST(KeptConnections, PollsAndDeliveriesToAFriendShareOneConnection) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"));
    pair(a, b);
    run(a.engine->tick());
    const int before = b.engine->connectionsAccepted();
    for (int i = 0; i < 5; ++i) run(a.engine->tick());
    run(a.engine->sendText(*a.peerOf(b), QStringLiteral("一条消息")));
    EXPECT_TRUE(waitUntil([&] { return !b.peerOf(a)->messages.empty(); }));
    run(a.engine->tick());
    // Five polls and a delivery, with no new handshake on b.
    EXPECT_EQ(b.engine->connectionsAccepted(), before);
    EXPECT_TRUE(a.peerOf(b)->online);
}

TEST(KeptConnections, AFriendStaysOnlineWhenTheServerClosedTheIdleConnection) {
    qn::http::Limits shortWait;
    shortWait.keepAlive = 300ms; // the server gives up on a kept connection long before the client does
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta"), shortWait);
    pair(a, b);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const int before = b.engine->connectionsAccepted();
        waitUntil([] { return false; }, 500ms); // b closes the connection a keeps
        run(a.engine->tick());
        EXPECT_TRUE(a.peerOf(b)->online);
        EXPECT_EQ(b.engine->connectionsAccepted(), before + 1); // one new connection for the poll
    }
}

TEST(KeptConnections, ASilentKeptConnectionIsReplacedBeforeTheFriendTurnsOffline) {
    qn::http::Limits quick;
    quick.head = 700ms; // how long a poll waits for the answer
    quick.connect = 1s;
    Device a(0, QStringLiteral("Alpha"), quick), b(1, QStringLiteral("Beta"));
    SilencingProxy proxy(b.port());
    pair(a, b);
    // From now on a reaches b only through the proxy.
    a.peerOf(b)->port = proxy.port();
    run(a.engine->tick());
    ASSERT_TRUE(a.peerOf(b)->online);
    const int kept = proxy.accepted();

    proxy.freeze();
    run(a.engine->tick());
    EXPECT_TRUE(a.peerOf(b)->online);
    EXPECT_EQ(proxy.accepted(), kept + 1); // the silent one dropped, one new connection made

    // Both silent: the friend is offline after that one poll.
    proxy.freeze();
    b.stop();
    run(a.engine->tick());
    EXPECT_FALSE(a.peerOf(b)->online);
}

TEST(KeptConnections, AnotherCertificateAtTheFriendsAddressIsRefused) {
    Device a(0, QStringLiteral("Alpha")), b(1, QStringLiteral("Beta")), c(2, QStringLiteral("Gamma"));
    pair(a, b);
    run(a.engine->tick());
    ASSERT_TRUE(a.peerOf(b)->online);
    // b goes; c, another device, takes its port. a's kept connection ends with b; the new one meets c.
    const int port = b.port();
    b.stop();
    c.stop();
    writeFile(c.dir.path() + QStringLiteral("/engine-port"), QByteArray::number(port));
    c.startEngine();
    ASSERT_EQ(c.port(), port);
    run(a.engine->tick());
    EXPECT_FALSE(a.peerOf(b)->online);
    EXPECT_GE(c.engine->connectionsAccepted(), 1); // a's handshake, broken off before a byte of a request
    EXPECT_TRUE(c.store->peers.empty());
}
