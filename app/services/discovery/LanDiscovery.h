#pragma once

#include "AvahiPollAdapter.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>

namespace qn {

class LanEngine;

// One device as a DNS-SD resolution reported it.
struct ResolvedService {
    QString name;
    QStringList addresses; // numeric IPv4/IPv6 texts, in the order they were reported
    int port = 0;
    QMap<QString, QString> txt; // keys in lower case (DNS-SD keys ignore case); "key" alone maps to ""
};

// What the discovery saw of one service of our type, for the network diagnostics.
struct SeenService {
    enum class Outcome { Connecting, Paired, Failed, Incompatible };
    QString name; // the instance name
    QString id;   // TXT "id"
    QStringList addresses; // in the order they are tried: IPv4 first, link-local left out
    int port = 0;
    Outcome outcome = Outcome::Connecting;
    QString failure; // why the last connect failed, when it did
};

// The discovery's own state, for the network diagnostics.
struct DiscoveryStatus {
    enum class Advertisement { None, Registering, Established, Collision, Failed };
    bool running = false;   // connected to the Avahi daemon
    int daemonError = 0;    // the Avahi error that ended (or prevented) the connection, else 0
    QString daemonVersion;  // "avahi 0.8" while connected
    Advertisement advertisement = Advertisement::None;
    int advertisementError = 0;
    QString instanceName; // what this device announces
    QList<SeenService> services;
};

// Announces this device by DNS-SD and finds the others, handing every resolved address to the engine's
// connect. Runs on Avahi (avahi-daemon over D-Bus), with every callback on the Qt event loop.
//
// Avahi reports a service once per interface and protocol (an announcement), with one address per
// resolution. The resolutions of one service that arrive within a short window are gathered into one
// ResolvedService, so that its addresses can be ordered (IPv4 first) before they are tried. Resolvers stay
// open while the announcement is seen: Avahi reports changed service data (a new port, say) through them
// again. A device is lost only when the last of its announcements is withdrawn.
class LanDiscovery : public QObject {
    Q_OBJECT
public:
    static constexpr const char *serviceType = "_quillnest._tcp";
    static constexpr const char *eventErrorPrefix = "设备发现暂不可用，请检查局域网权限：";

    explicit LanDiscovery(LanEngine &engine, QObject *parent = nullptr);
    ~LanDiscovery() override;

    LanEngine &engine;
    // Pairs with a device at one address; the engine's connect unless replaced (tests).
    std::function<QCoro::Task<>(const QString &host, const QString &id, int port)> connectPeer;
    bool refreshing = false;

    // Announces and browses; throws UserError with Avahi's text when that is impossible (no daemon, say).
    virtual QCoro::Task<> start();
    // Ends browsing and announcing; never throws.
    virtual QCoro::Task<> stop();
    // Restarts announcing and browsing, then probes the known peers; one refresh at a time. Throws.
    QCoro::Task<> refresh();

    // Handles one resolved service: runs its address loop to the end. Internal; public for tests.
    QCoro::Task<> _resolve(ResolvedService service);
    // The device with that id is no longer announced anywhere. Internal; public for tests.
    void _lost(const QString &id);

    // Browse and resolver events of one announcement (interface and protocol) of a service, as Avahi
    // reports them; without a running Avahi client no resolver is opened. Internal; public for tests.
    void _announced(AvahiIfIndex interface, AvahiProtocol protocol, const QByteArray &name, const QByteArray &type,
                    const QByteArray &domain);
    void _withdrawn(AvahiIfIndex interface, AvahiProtocol protocol, const QByteArray &name, const QByteArray &type,
                    const QByteArray &domain);
    void _resolved(const QByteArray &name, const QByteArray &type, const QByteArray &domain, ResolvedService service);

    DiscoveryStatus status() const;

    static QString instanceName(const QString &id);
    // How long resolutions of one service are gathered before its addresses are tried.
    static constexpr int gatherMilliseconds = 250;

Q_SIGNALS:
    // A state of the Avahi client or of the advertisement changed (start waits on it).
    void avahiChanged();

private:
    static void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata);
    static void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata);
    static void browserCallback(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                                AvahiLookupResultFlags flags, void *userdata);
    static void resolverCallback(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                                 const char *hostName, const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                                 AvahiLookupResultFlags flags, void *userdata);

    void _clientState(AvahiClient *client, AvahiClientState state);
    void _failed(int error);
    int _publish();
    void _gather(const QString &key, ResolvedService service);
    void _teardown();
    void _see(const SeenService &service);

    AvahiPollAdapter m_poll; // declared first: outlives the client
    AvahiClient *m_client = nullptr;
    AvahiEntryGroup *advertisement = nullptr;
    AvahiServiceBrowser *browser = nullptr;
    bool eventSubscription = false; // browse events are handled only while set

    int m_error = 0;      // the Avahi error that ended the client, 0 while it works
    int m_groupError = 0; // the Avahi error that ended the advertisement
    bool m_starting = false;
    quint64 m_generation = 0; // bumped by stop: a start still waiting then gives up quietly

    using Announcement = std::pair<AvahiIfIndex, AvahiProtocol>;
    struct Service {
        QString id; // TXT "id" of its last resolution: a remove event carries no TXT
        std::map<Announcement, AvahiServiceResolver *> announcements; // null once its resolver gave up
    };
    std::map<QString, Service> m_services; // per instance name, type and domain
    struct Gathering {
        ResolvedService service;
        std::unique_ptr<QTimer> timer;
    };
    std::map<QString, Gathering> m_gathering; // per service
    QMap<QString, SeenService> m_seen;        // per instance name, while announced; a bounded few
};

} // namespace qn
