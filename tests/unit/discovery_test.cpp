/*
 * Drives LanDiscovery by calling its announcement, resolution and withdrawal steps directly, so
 * the tests need no Avahi daemon and no second device. A resolved record leads to connectPeer,
 * which the fixture replaces with a recorder, and the results are read from the recorded calls,
 * the stored peers, the engine's signals and status(). Refreshing is tested with a subclass whose
 * start is slow or fails, and a real start is tested against a bus that does not exist. The last
 * two tests exercise AvahiPollAdapter through the AvahiPoll function table, with a pipe and short
 * timers.
 */
#include "core/UserError.h"
#include "core/engine/LanEngine.h"
#include "core/identity/DeviceIdentity.h"
#include "core/store/LocalStore.h"
#include "services/discovery/AvahiErrors.h"
#include "services/discovery/AvahiPollAdapter.h"
#include "services/discovery/LanDiscovery.h"

#include "TestSupport.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <avahi-common/error.h>

#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using qn::LanDiscovery;
using qn::ResolvedService;
using qn::test::run;
using qn::test::waitUntil;

namespace {

const QString kPeerId = QString(64, QLatin1Char('b'));

// One recorded connection attempt. The defaulted comparison lets a test compare whole vectors,
// which checks the order and number of attempts as well as their contents.
struct Call {
    QString host;
    QString id;
    int port;
    bool operator==(const Call &) const = default;
};

// GoogleTest finds this operator when it prints a mismatch; four characters of the 64-character id
// are enough to tell the test devices apart.
std::ostream &operator<<(std::ostream &out, const Call &call) {
    return out << call.host.toStdString() << ' ' << call.id.left(4).toStdString() << ' ' << call.port;
}

// Builds a record as if it had already been resolved, so a test states only the addresses and TXT
// entries it cares about. The name is a placeholder that tests matching announcements by name must
// replace.
ResolvedService service(QStringList addresses, QMap<QString, QString> txt, int port = 4242) {
    ResolvedService s;
    s.name = QStringLiteral("qn-peer");
    s.addresses = std::move(addresses);
    s.port = port;
    s.txt = std::move(txt);
    return s;
}

// An engine that is never started (nothing listens, nothing is sent) and a discovery whose connect only
// records its calls; the RSA identity is made once for all tests.
class DiscoveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        identityFolder = new QTemporaryDir;
        identity = new qn::DeviceIdentity(run(qn::DeviceIdentity::load(identityFolder->path())));
    }
    // The identity goes first, while the folder it was loaded from still exists; deleting the
    // QTemporaryDir removes that folder.
    static void TearDownTestSuite() {
        delete identity;
        delete identityFolder;
    }

    // Built from the bottom up: the engine is given the store and the identity, and the discovery
    // is given the engine. Each test gets a new set, so peers, calls and counters do not carry
    // over.
    void SetUp() override {
        store = std::make_unique<qn::LocalStore>(dataFolder.path());
        engine = std::make_unique<qn::LanEngine>(*store, *identity, QStringLiteral("Test · Linux"));
        discovery = std::make_unique<LanDiscovery>(*engine);
        // Stands in for the network. While pairsAt is empty no address matches it, so attempts are
        // recorded and the peer stays as it was. The lookup can give null, since a record may name
        // a device that is not stored.
        discovery->connectPeer = [this](const QString &host, const QString &id, int port) -> QCoro::Task<> {
            calls.push_back({host, id, port});
            if (host == pairsAt)
                if (qn::Peer *peer = engine->peer(id)) peer->online = true;
            co_return;
        };
        // Connected before a test acts, so that a change or notice sent during the test is
        // counted.
        QObject::connect(engine.get(), &qn::LanEngine::changes, [this] { ++changes; });
        QObject::connect(engine.get(), &qn::LanEngine::notices, [this](const QString &text) { notices << text; });
    }

    // Returns the stored peer itself, not a copy, so a test sees what the discovery does to it.
    // One test holds this reference while it appends a second peer, and so relies on the store not
    // moving its peers.
    qn::Peer &knownPeer(bool online) {
        qn::Peer &peer = store->append(qn::Peer::create(kPeerId, QStringLiteral("Peer"), QString(), 0));
        peer.online = online;
        return peer;
    }

    // Static because the suite-wide setup has no fixture object to work on; the tests only borrow
    // this folder and identity.
    static inline QTemporaryDir *identityFolder = nullptr;
    static inline qn::DeviceIdentity *identity = nullptr;
    // The order of these members matters. They are destroyed from the last to the first, so the
    // discovery goes before the engine, the engine before the store, and the data folder after all
    // three.
    QTemporaryDir dataFolder;
    std::unique_ptr<qn::LocalStore> store;
    std::unique_ptr<qn::LanEngine> engine;
    std::unique_ptr<LanDiscovery> discovery;
    std::vector<Call> calls;
    QString pairsAt; // the fake connect marks the stored peer online when called with this host
    int changes = 0;
    QStringList notices;
};

TEST_F(DiscoveryTest, TriesUsableAddressesIpv4FirstInReportedOrder) {
    struct Case {
        const char *what;
        QStringList addresses;
        std::vector<QString> expected;
    };
    const std::vector<Case> cases = {
        {"link-local dropped, IPv4 first", {"fe80::1", "192.168.1.5", "fd00::5"}, {"192.168.1.5", "fd00::5"}},
        {"order kept within each family",
         {"fd00::6", "10.0.0.2", "fe80::7", "fd00::5", "10.0.0.1"},
         {"10.0.0.2", "10.0.0.1", "fd00::6", "fd00::5"}},
        {"only link-local", {"fe80::1", "fe80::2"}, {}},
    };
    // The peer stays offline throughout, because pairsAt is empty. Nothing ends the attempts
    // early, and each case shows the full list of addresses tried.
    knownPeer(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        run(discovery->_resolve(service(c.addresses, {{"id", kPeerId}, {"v", "1"}})));
        std::vector<Call> expected;
        for (const QString &host : c.expected) expected.push_back({host, kPeerId, 4242});
        EXPECT_EQ(calls, expected);
    }
}

TEST_F(DiscoveryTest, StopsAtTheFirstAddressAfterWhichThePeerIsOnline) {
    knownPeer(false);
    pairsAt = QStringLiteral("192.168.1.5");
    run(discovery->_resolve(service({"fe80::1", "fd00::5", "192.168.1.5", "10.1.1.1"}, {{"id", kPeerId}, {"v", "1"}})));
    EXPECT_EQ(calls, (std::vector<Call>{{"192.168.1.5", kPeerId, 4242}}));

    // A peer that was online before is still paired again over its first working address.
    calls.clear();
    pairsAt = QStringLiteral("fd00::5");
    run(discovery->_resolve(service({"10.9.9.9", "fd00::5", "fd00::6"}, {{"id", kPeerId}, {"v", "1"}})));
    EXPECT_EQ(calls, (std::vector<Call>{{"10.9.9.9", kPeerId, 4242}}));
}

TEST_F(DiscoveryTest, IgnoresRecordsWithoutIdWithOwnIdOrAnotherVersion) {
    const QStringList addresses = {"192.168.1.5"};
    // The version is compared as text: 1.0 is not accepted as 1, and a missing version is not
    // taken to be 1. The last entry is this device hearing its own announcement, which must not
    // lead to a connection to itself.
    const std::vector<std::pair<const char *, QMap<QString, QString>>> cases = {
        {"v=2", {{"id", kPeerId}, {"v", "2"}}},     {"no v", {{"id", kPeerId}}},
        {"v=1.0", {{"id", kPeerId}, {"v", "1.0"}}}, {"no id", {{"v", "1"}}},
        {"empty id", {{"id", ""}, {"v", "1"}}},     {"own id", {{"id", identity->id}, {"v", "1"}}},
    };
    for (const auto &[what, txt] : cases) {
        SCOPED_TRACE(what);
        run(discovery->_resolve(service(addresses, txt)));
        EXPECT_TRUE(calls.empty());
    }
}

// Every device announced is kept with its addresses and what became of connecting to it, until it is withdrawn.
TEST_F(DiscoveryTest, KeepsWhatBecameOfEachServiceUntilItIsWithdrawn) {
    using Outcome = qn::SeenService::Outcome;
    const QString unreachableId = QString(64, QLatin1Char('c'));
    const QString oldId = QString(64, QLatin1Char('d'));
    QTcpServer closed; // a port where nothing listens
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const int closedPort = closed.serverPort();
    closed.close();
    // The real connect for the unreachable device, the recording one for the others.
    auto fake = discovery->connectPeer;
    // The recorder was copied before this assignment and is held by the new function; calling
    // discovery->connectPeer from in here would call this function again.
    discovery->connectPeer = [this, fake, unreachableId](const QString &host, const QString &id, int port) {
        return id == unreachableId ? engine->connect(host, id, port) : fake(host, id, port);
    };
    knownPeer(false);
    pairsAt = QStringLiteral("192.168.1.5");

    const QByteArray type = LanDiscovery::serviceType, domain = "local";
    // Follows the order of real events: the service is announced, then resolved. The record must
    // carry the announced name, since that is what ties the outcome to the entry. Waiting for
    // _resolve means the outcome is settled before the next device is announced.
    const auto announce = [&](const QString &name, QStringList addresses, QMap<QString, QString> txt, int port) {
        discovery->_announced(2, AVAHI_PROTO_INET, name.toUtf8(), type, domain);
        ResolvedService resolved = service(std::move(addresses), std::move(txt), port);
        resolved.name = name;
        run(discovery->_resolve(resolved));
    };
    announce("qn-paired", {"fe80::1", "fd00::5", "192.168.1.5"}, {{"id", kPeerId}, {"v", "1"}}, 4242);
    announce("qn-unreachable", {"127.0.0.1"}, {{"id", unreachableId}, {"v", "1"}}, closedPort);
    announce("qn-old", {"192.168.1.9"}, {{"id", oldId}, {"v", "2"}}, 4243);
    announce("qn-self", {"192.168.1.2"}, {{"id", identity->id}, {"v", "1"}}, 4244);

    // Sorting by name in a map makes the comparison independent of the order in which status()
    // lists the services.
    QMap<QString, qn::SeenService> seen;
    for (const qn::SeenService &service : discovery->status().services) seen.insert(service.name, service);
    EXPECT_EQ(seen.keys(), (QStringList{"qn-old", "qn-paired", "qn-unreachable"})); // not this device itself

    EXPECT_EQ(seen["qn-paired"].outcome, Outcome::Paired);
    // These are the addresses in the order of trying, without the link-local one. fd00::5 is kept
    // although pairing had already succeeded before its turn.
    EXPECT_EQ(seen["qn-paired"].addresses, (QStringList{"192.168.1.5", "fd00::5"}));
    EXPECT_EQ(seen["qn-unreachable"].outcome, Outcome::Failed);
    EXPECT_FALSE(seen["qn-unreachable"].failure.isEmpty());
    // The service shows the same reason that the engine keeps for this device, so the two cannot
    // tell the user different things.
    EXPECT_EQ(seen["qn-unreachable"].failure, engine->connectFailure(unreachableId));
    EXPECT_EQ(seen["qn-unreachable"].port, closedPort);
    EXPECT_EQ(engine->peer(unreachableId), nullptr); // a failed connect stores nobody
    EXPECT_EQ(seen["qn-old"].outcome, Outcome::Incompatible);

    // Interface, protocol, name, type and domain are the same as in the announcement. It was the
    // only one for this service, so the entry disappears.
    discovery->_withdrawn(2, AVAHI_PROTO_INET, "qn-unreachable", type, domain);
    QStringList left;
    for (const qn::SeenService &service : discovery->status().services) left << service.name;
    // No map is used here, so this also fixes the order of status(): qn-old comes before qn-paired
    // although it was announced later.
    EXPECT_EQ(left, (QStringList{"qn-old", "qn-paired"}));
}

TEST_F(DiscoveryTest, LostServiceTurnsOnlyAKnownPeerOffline) {
    // A device that was never stored, and a service whose id is not known, must pass without a
    // change signal.
    discovery->_lost(QString(64, QLatin1Char('c')));
    discovery->_lost(QString());
    EXPECT_EQ(changes, 0);

    qn::Peer &peer = knownPeer(true);
    discovery->_lost(kPeerId);
    EXPECT_FALSE(peer.online);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(store->peerList().size(), 1u); // nothing is forgotten
}

// Avahi reports a device once per interface and protocol; the device is lost only with its last report.
TEST_F(DiscoveryTest, PeerIsLostOnlyWhenItsLastAnnouncementIsWithdrawn) {
    const QString otherId = QString(64, QLatin1Char('c'));
    qn::Peer &peerB = knownPeer(true);
    qn::Peer &peerC = store->append(qn::Peer::create(otherId, QStringLiteral("Other"), QString(), 0));
    const QByteArray type = LanDiscovery::serviceType, domain = "local";
    // A withdrawal carries only the service name and no device id. The two names must differ, and
    // the discovery has to remember from the resolution which device a name belongs to.
    const QByteArray nameB = LanDiscovery::instanceName(kPeerId).toUtf8();
    const QByteArray nameC = LanDiscovery::instanceName(otherId).toUtf8();
    // These are just numbers that tell announcements apart; no such interfaces have to exist on
    // the machine.
    constexpr AvahiIfIndex eth0 = 2, wlan0 = 3;
    constexpr AvahiProtocol v4 = AVAHI_PROTO_INET, v6 = AVAHI_PROTO_INET6;

    // One event and the single device, if any, that it may turn offline.
    struct Step {
        const char *what;
        bool announce; // else withdraw
        char device;   // 'B' or 'C'
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        char lost; // the device that turns offline with this step, 0 for none
    };
    // B ends up with three pairs: eth0 IPv4, eth0 IPv6 and wlan0 IPv4; the repeated report adds
    // none. Withdrawing eth0 IPv4 and then wlan0 IPv4 leaves eth0 IPv6, so B stays online until
    // that goes too. C uses the same interface and protocol as B, which shows that pairs are kept
    // per service. Withdrawing something that is not held must do nothing, even when no pair is
    // left.
    const std::vector<Step> steps = {
        {"B on eth0 IPv4", true, 'B', eth0, v4, 0},
        {"B on eth0 IPv6", true, 'B', eth0, v6, 0},
        {"B on eth0 IPv4 reported twice", true, 'B', eth0, v4, 0},
        {"B on wlan0 IPv4", true, 'B', wlan0, v4, 0},
        {"C on eth0 IPv4, the same pair as B's", true, 'C', eth0, v4, 0},
        {"B leaves eth0 IPv4", false, 'B', eth0, v4, 0},
        {"B leaves eth0 IPv4 again", false, 'B', eth0, v4, 0},
        {"B leaves wlan0 IPv4", false, 'B', wlan0, v4, 0},
        {"C leaves its only announcement", false, 'C', eth0, v4, 'C'},
        {"B leaves its last announcement", false, 'B', eth0, v6, 'B'},
        {"B leaves it again", false, 'B', eth0, v6, 0},
        {"B back on wlan0 IPv6", true, 'B', wlan0, v6, 0},
        {"B leaves wlan0 IPv6", false, 'B', wlan0, v6, 'B'},
        {"a pair never announced", false, 'B', wlan0, v4, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // Both peers are put back online before each step. A device lost earlier would otherwise
        // stay offline, and a later step that wrongly turned it offline again would go unnoticed.
        peerB.online = peerC.online = true;
        changes = 0;
        const QByteArray &name = step.device == 'B' ? nameB : nameC;
        if (step.announce) {
            discovery->_announced(step.interface, step.protocol, name, type, domain);
            // Each announcement is resolved; only the resolution names the device.
            const QString id = step.device == 'B' ? kPeerId : otherId;
            discovery->_resolved(name, type, domain, service({"192.168.1.5"}, {{"id", id}, {"v", "1"}}));
        } else {
            discovery->_withdrawn(step.interface, step.protocol, name, type, domain);
        }
        EXPECT_EQ(peerB.online, step.lost != 'B');
        EXPECT_EQ(peerC.online, step.lost != 'C');
        // Exactly one signal for a lost device and none otherwise; announcing a device again must
        // not signal a change either.
        EXPECT_EQ(changes, step.lost ? 1 : 0);
    }
    EXPECT_EQ(store->peerList().size(), 2u);
}

// Counts starts and lets each take a moment, so that a second refresh can arrive while one runs.
class SlowStartDiscovery : public LanDiscovery {
public:
    using LanDiscovery::LanDiscovery;
    // The start is counted before the pause, so the number is right as soon as refresh has been
    // called. The failure comes after the pause and therefore reaches refresh while it is waiting.
    QCoro::Task<> start() override {
        ++starts;
        co_await QCoro::sleepFor(50ms);
        if (fail) throw qn::UserError("Daemon not running");
    }
    int starts = 0;
    bool fail = false;
};

TEST_F(DiscoveryTest, QuickSecondRefreshReturnsAtOnceAndFailuresClearTheGuard) {
    SlowStartDiscovery slow(*engine);
    // The first refresh runs up to the pause inside start and stays there, because the event loop
    // has not turned yet. The second finds the guard set and is finished at once, without a start
    // of its own.
    auto first = slow.refresh();
    auto second = slow.refresh();
    EXPECT_TRUE(slow.refreshing);
    EXPECT_TRUE(second.isReady());
    run(std::move(second));
    run(std::move(first));
    EXPECT_EQ(slow.starts, 1);
    EXPECT_FALSE(slow.refreshing);

    // If the guard stayed set after an exception, each later refresh would return at once and
    // discovery could not be restarted. The count of two below shows that this refresh did reach
    // start.
    slow.fail = true;
    try {
        run(slow.refresh());
        ADD_FAILURE() << "refresh should pass the start failure on";
    } catch (const qn::UserError &error) {
        EXPECT_EQ(error.text(), QStringLiteral("Daemon not running"));
    }
    EXPECT_EQ(slow.starts, 2);
    EXPECT_FALSE(slow.refreshing);
}

// With no reachable bus (hence no avahi-daemon) start fails at once, saying so in Chinese, leaves nothing
// running, and the discovery can be stopped, started and refreshed again without harm.
TEST_F(DiscoveryTest, StartWithoutDaemonFailsCleanly) {
    const QByteArray saved = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The path lies in this test's own empty folder, so no socket can be there, even on a machine
    // where avahi-daemon is running. It has to be set before start, which looks for the bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QByteArray(dataFolder.path().toUtf8()) + "/no-such-bus");
    // Runs however the test ends, so later tests in this process see the earlier environment. A
    // null value means the variable was not set; it is then removed, because setting it to an
    // empty string would not be the same.
    const auto restore = qScopeGuard([&] {
        if (saved.isNull())
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", saved);
    });

    QString first;
    // The second attempt must fail with the same text as the first. Something left over from a
    // failed start could change the error or make start appear to succeed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            run(discovery->start());
            ADD_FAILURE() << "start should fail without a daemon";
        } catch (const qn::UserError &error) {
            if (attempt == 0) first = error.text();
            EXPECT_EQ(error.text(), first);
        }
    }
    const qn::DiscoveryStatus status = discovery->status();
    EXPECT_FALSE(status.running);
    EXPECT_NE(status.daemonError, 0); // what the diagnostics explain
    // The daemon or the bus is named in Chinese; Avahi's own words are left to the log and the diagnosis.
    EXPECT_TRUE(qn::avahiProblem(status.daemonError).known) << first.toStdString();
    // The message comes from the same table that the diagnostics use, looked up by the error code
    // kept in the status, so the code must survive the failed start.
    EXPECT_EQ(first, qn::avahiProblem(status.daemonError).what);
    EXPECT_FALSE(first.contains(QString::fromUtf8(avahi_strerror(status.daemonError)))) << first.toStdString();
    EXPECT_EQ(status.advertisement, qn::DiscoveryStatus::Advertisement::None);
    run(discovery->stop());
    // Stopping something that never ran must leave the discovery usable: refresh reaches start
    // again and passes on its error.
    EXPECT_THROW(run(discovery->refresh()), qn::UserError);
    EXPECT_FALSE(discovery->refreshing);
    EXPECT_TRUE(notices.isEmpty()); // a failed start is the caller's to report
    EXPECT_TRUE(calls.empty());
}

TEST(AvahiPollAdapter, WatchReportsReadableDescriptorAndMayBeFreedInsideItsCallback) {
    qn::AvahiPollAdapter adapter;
    const AvahiPoll *api = adapter.api();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Avahi callbacks are plain function pointers, so the lambda below may not capture anything.
    // It reaches this state through the userdata pointer instead.
    struct State {
        const AvahiPoll *api;
        int calls = 0;
        AvahiWatchEvent seen{};
        bool freeInCallback = false;
    } state{api};
    auto callback = [](AvahiWatch *watch, int fd, AvahiWatchEvent, void *userdata) {
        auto *s = static_cast<State *>(userdata);
        ++s->calls;
        // Asks the adapter for the events during the callback, the only time they describe what
        // has just happened on the descriptor.
        s->seen = s->api->watch_get_events(watch);
        char byte;
        // The byte has to be taken out. While it stays in the pipe the descriptor remains
        // readable, and the callback would be called again and again, spoiling the counts.
        EXPECT_EQ(read(fd, &byte, 1), 1);
        if (s->freeInCallback) s->api->watch_free(watch);
    };
    AvahiWatch *watch = api->watch_new(api, fds[0], AVAHI_WATCH_IN, callback, &state);
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    ASSERT_TRUE(waitUntil([&] { return state.calls == 1; }, 2s));
    EXPECT_EQ(state.seen, AVAHI_WATCH_IN);

    // Not watching for input: a readable descriptor is not reported.
    api->watch_update(watch, AvahiWatchEvent(0));
    // This byte is not read while input is ignored, so it waits in the pipe. Turning input back on
    // below is enough for the second call, with no new write.
    ASSERT_EQ(write(fds[1], "b", 1), 1);
    EXPECT_FALSE(waitUntil([&] { return state.calls > 1; }, 100ms));
    api->watch_update(watch, AVAHI_WATCH_IN);
    // The next callback frees the watch from inside itself, so the adapter must not touch it after
    // the callback returns, and the test must not use the pointer again.
    state.freeInCallback = true;
    ASSERT_TRUE(waitUntil([&] { return state.calls == 2; }, 2s));
    ASSERT_EQ(write(fds[1], "c", 1), 1);
    EXPECT_FALSE(waitUntil([&] { return state.calls > 2; }, 100ms)); // freed: never called again
    close(fds[0]);
    close(fds[1]);
}

TEST(AvahiPollAdapter, TimeoutFiresOnceAtItsTimeAndCanBeRearmedDisabledAndFreedInside) {
    qn::AvahiPollAdapter adapter;
    const AvahiPoll *api = adapter.api();
    struct State {
        const AvahiPoll *api;
        int calls = 0;
        timeval firedAt{};
        bool freeInCallback = false;
    } state{api};
    auto callback = [](AvahiTimeout *timeout, void *userdata) {
        auto *s = static_cast<State *>(userdata);
        ++s->calls;
        gettimeofday(&s->firedAt, nullptr);
        if (s->freeInCallback) s->api->timeout_free(timeout);
    };
    // Adds to the wall clock and carries full seconds over: 980000 microseconds plus 60 ms make
    // 1040000, which becomes one more second and 40000 microseconds.
    auto after = [](int millis) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        const long long micros = tv.tv_usec + millis * 1000LL;
        tv.tv_sec += micros / 1000000;
        tv.tv_usec = micros % 1000000;
        return tv;
    };
    const timeval due = after(60);
    AvahiTimeout *timeout = api->timeout_new(api, &due, callback, &state);
    ASSERT_TRUE(waitUntil([&] { return state.calls == 1; }, 2s));
    // Compares seconds first and microseconds only if they are equal. Firing late is allowed, but
    // firing even slightly before the requested time is not.
    EXPECT_TRUE(state.firedAt.tv_sec > due.tv_sec ||
                (state.firedAt.tv_sec == due.tv_sec && state.firedAt.tv_usec >= due.tv_usec));
    EXPECT_FALSE(waitUntil([&] { return state.calls > 1; }, 150ms)); // once only

    const timeval soon = after(30);
    api->timeout_update(timeout, &soon);
    // A null time disarms the timeout but does not free it, so it can be armed again below. The
    // wait of 150 ms is well past the 30 ms it was first given.
    api->timeout_update(timeout, nullptr); // disabled again before it is due
    EXPECT_FALSE(waitUntil([&] { return state.calls > 1; }, 150ms));

    const timeval past = after(-1000); // a time already past fires on the next turn of the loop
    state.freeInCallback = true;
    api->timeout_update(timeout, &past);
    // Shows that a timeout that has fired and been disarmed can still be armed again. This call
    // also frees it, so only the idle one below is left to free.
    ASSERT_TRUE(waitUntil([&] { return state.calls == 2; }, 2s));
    EXPECT_FALSE(waitUntil([&] { return state.calls > 2; }, 100ms));

    // A timeout made without a time never fires.
    AvahiTimeout *idle = api->timeout_new(api, nullptr, callback, &state);
    EXPECT_FALSE(waitUntil([&] { return state.calls > 2; }, 100ms));
    // It never fired, so its callback had no chance to free it.
    api->timeout_free(idle);
}

} // namespace
