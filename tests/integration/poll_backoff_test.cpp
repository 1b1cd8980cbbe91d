// The polling pass with peers that do not answer: a live friend is still polled every period or two, a peer that
// keeps failing is tried less and less often, and a connect of one's own still tries at once.
#include "Devices.h"
#include "TestSupport.h"

#include "core/engine/LanEngine.h"
#include "core/http/Limits.h"
#include "core/models/Peer.h"

#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace std::chrono_literals;
using namespace qn::test;
using Clock = std::chrono::steady_clock;

namespace {

// A listener on loopback that accepts every connection and notes when. A silent one keeps them open and never
// reads (a handshake there waits for its time-out); otherwise each is closed at once (the handshake fails).
class DeadEnd : public QObject {
public:
    explicit DeadEnd(bool silent) {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this, silent] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                accepts.push_back(Clock::now());
                if (!silent) socket->abort();
            }
        });
        m_server.setMaxPendingConnections(1000);
        m_server.listen(QHostAddress::LocalHost);
    }
    int port() const { return m_server.serverPort(); }

    std::vector<Clock::time_point> accepts;

private:
    QTcpServer m_server;
};

// A well-formed device id nobody holds.
QString strangerId(int index) {
    return QString::fromLatin1(
        QCryptographicHash::hash("stranger " + QByteArray::number(index), QCryptographicHash::Sha256).toHex());
}

void addStrangers(Device &device, int count, int port) {
    for (int i = 0; i < count; ++i)
        device.store->append(
            qn::Peer::create(strangerId(i), QStringLiteral("Stranger"), QStringLiteral("127.0.0.1"), port));
}

// Runs the event loop for `span`, noting when `count` grows.
std::vector<Clock::time_point> watch(const std::function<int()> &count, std::chrono::milliseconds span) {
    std::vector<Clock::time_point> times;
    int seen = count();
    waitUntil(
        [&] {
            if (const int now = count(); now != seen) {
                seen = now;
                times.push_back(Clock::now());
            }
            return false;
        },
        span);
    return times;
}

std::chrono::milliseconds longestGap(Clock::time_point from, const std::vector<Clock::time_point> &times,
                                     Clock::time_point to) {
    Clock::duration longest{};
    for (const auto time : times) {
        longest = std::max(longest, time - from);
        from = time;
    }
    longest = std::max(longest, to - from);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

constexpr auto kPeriod = 500ms;

// a polls with a short period; a hello to a silent address costs it three periods.
struct FriendAmongStrangers : ::testing::Test {
    static qn::http::Limits pollerLimits() {
        qn::http::Limits limits;
        limits.connect = 3 * kPeriod;
        limits.pooledIdle = kPeriod / 5; // each poll makes a new connection, which b counts
        return limits;
    }
    void SetUp() override {
        a.engine->setPollPeriod(kPeriod);
        pair(a, b);
        addStrangers(a, 30, silent.port());
    }
    Device a{0, QStringLiteral("Alpha"), pollerLimits()};
    Device b{1, QStringLiteral("Beta")};
    DeadEnd silent{true};
};

} // namespace

TEST_F(FriendAmongStrangers, TheFriendIsPolledEveryPeriodOrTwo) {
    const auto from = Clock::now();
    const auto polls = watch([&] { return b.engine->connectionsAccepted(); }, 12 * kPeriod);
    const auto to = Clock::now();

    // One a period would be 12; one pass through the strangers in turn would take 30 × 1.5 s.
    EXPECT_GE(polls.size(), 6u);
    EXPECT_LE(longestGap(from, polls, to), 4 * kPeriod);
    EXPECT_TRUE(a.peerOf(b)->online);
    // The strangers were asked too, a few at a time, not one after another.
    EXPECT_GE(silent.accepts.size(), 8u);
}

TEST_F(FriendAmongStrangers, AStoppedFriendTurnsOfflineAtOnceAndComesBackWhenRestarted) {
    // b does not say hello to a by itself: a finds it again with its own polls.
    b.stop();
    b.peerOf(a)->port = 0;
    run(b.store->save());
    const auto stopped = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return !a.peerOf(b)->online; }, 6 * kPeriod));
    EXPECT_LE(Clock::now() - stopped, 4 * kPeriod);

    clearHelloLimit();
    b.restart(); // on the port it had
    const auto restarted = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return a.peerOf(b)->online; }, 12 * kPeriod));
    // It missed a poll or two: its first hello comes in the next pass, ahead of the strangers due then.
    EXPECT_LE(Clock::now() - restarted, 4 * kPeriod);

    const auto polls = watch([&] { return b.engine->connectionsAccepted(); }, 6 * kPeriod);
    EXPECT_GE(polls.size(), 3u);
    EXPECT_TRUE(a.peerOf(b)->online);
}

TEST(PollBackoff, AFailingPeerIsTriedLessAndLessOftenButAConnectTriesAtOnce) {
    Device a(0, QStringLiteral("Alpha"));
    a.engine->setPollPeriod(1h); // the passes below are the only ones
    DeadEnd refusing(false);
    addStrangers(a, 1, refusing.port());
    const QString id = strangerId(0);

    std::vector<int> triedIn;
    for (int pass = 1; pass <= 200; ++pass) {
        const size_t before = refusing.accepts.size();
        run(a.engine->tick());
        if (refusing.accepts.size() > before) triedIn.push_back(pass);
    }
    // One pass later, then two, four, … and from then on every 64 passes (256 s at one pass in 4 s).
    EXPECT_EQ(triedIn, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 192}));

    // A connect of one's own tries at once, and again, whatever the passes wait for; the reason is kept.
    for (int i = 0; i < 2; ++i) {
        const size_t before = refusing.accepts.size();
        run(a.engine->connect(QStringLiteral("127.0.0.1"), id, refusing.port()));
        EXPECT_EQ(refusing.accepts.size(), before + 1);
    }
    EXPECT_FALSE(a.engine->connectFailure(id).isEmpty());
    EXPECT_FALSE(a.store->peer(id)->online);
}
