/*
 * Announces this device through Avahi, browses for others and offers their addresses to
 * connectPeer. start() creates the client, waits until the advertisement is established and only
 * then opens the browser. From there a browse event opens a resolver, its results are gathered per
 * service for a short window, and _resolve() tries the ordered addresses one after another.
 * Avahi's callbacks are static functions that get the object back from userdata. A generation
 * number tells suspended or delayed work that a newer start or stop has replaced it, and
 * _teardown() is the one place where the client is freed.
 */
#include "LanDiscovery.h"

#include "AvahiErrors.h"
#include "core/UserError.h"
#include "core/engine/LanEngine.h"

#include <avahi-common/error.h>

#include <QPointer>
#include <QScopeGuard>

#include <qcoro/qcorosignal.h>

#include <chrono>

namespace qn {

using namespace std::chrono_literals;

namespace {

// How long start waits for the advertisement to be established (Avahi probes the name first).
constexpr auto establishLimit = 10s;
// Services kept for the diagnostics; a LAN can announce any number.
constexpr qsizetype seenLimit = 64;

// The error in Chinese for the user; Avahi's own words go to the log.
QString reported(int error) {
    qWarning("quillnest: Avahi: %s", avahi_strerror(error));
    return avahiText(error);
}

// The control character keeps the fields apart, so that "a" with "bc" and "ab" with "c" give
// different keys. One arg() call with three values replaces them in a single pass, so a "%2"
// inside a service name stays as it is.
QString serviceKey(const QByteArray &name, const QByteArray &type, const QByteArray &domain) {
    return QStringLiteral("%1\x1f%2\x1f%3")
        .arg(QString::fromUtf8(name), QString::fromUtf8(type), QString::fromUtf8(domain));
}

// The first occurrence of a key counts; keys compare without case.
QMap<QString, QString> readTxt(AvahiStringList *txt) {
    QMap<QString, QString> attributes;
    for (AvahiStringList *item = txt; item; item = avahi_string_list_get_next(item)) {
        const QByteArray entry(reinterpret_cast<const char *>(avahi_string_list_get_text(item)),
                               qsizetype(avahi_string_list_get_size(item)));
        // Only the first equals sign splits: "a=b=c" gives key "a" with value "b=c". An entry
        // without one is a key with an empty value, and "=x" is skipped for its empty key.
        const qsizetype equals = entry.indexOf('=');
        const QString key = QString::fromUtf8(equals < 0 ? entry : entry.left(equals)).toLower();
        if (key.isEmpty() || attributes.contains(key)) continue;
        attributes.insert(key, equals < 0 ? QString() : QString::fromUtf8(entry.mid(equals + 1)));
    }
    return attributes;
}

} // namespace

LanDiscovery::LanDiscovery(LanEngine &engine_, QObject *parent) : QObject(parent), engine(engine_) {
    // The lambda looks up engine.connect at each call and holds this, so it must not be called
    // after the discovery is gone.
    connectPeer = [this](const QString &host, const QString &id, int port) { return engine.connect(host, id, port); };
}

// The client is freed here, in the destructor's body, while m_poll still exists; members are
// destroyed only afterwards, and freeing the client calls back into the poll adapter.
LanDiscovery::~LanDiscovery() {
    ++m_generation;
    _teardown();
}

// At most 23 characters: "qn-" and the first 20 of the id, or all of a shorter one. Peers are told
// the full id in the TXT record, so the shortened name need not identify the device.
QString LanDiscovery::instanceName(const QString &id) { return QStringLiteral("qn-") + id.left(20); }

QCoro::Task<> LanDiscovery::start() {
    _teardown(); // whatever still runs is replaced
    const quint64 generation = ++m_generation;
    m_error = 0;
    m_groupError = 0;
    m_starting = true;
    // The object may be destroyed while the coroutine is suspended. The guard below therefore
    // reaches m_starting through this pointer, whichever way the coroutine ends.
    QPointer<LanDiscovery> self(this);
    const auto done = qScopeGuard([&self] {
        if (self) self->m_starting = false;
    });

    int error = 0;
    // Without the NO_FAIL flag a missing daemon is an error right here. Avahi already calls
    // clientCallback inside this call, when m_client and advertisement are still null, so a
    // running state reported then publishes nothing.
    m_client = avahi_client_new(m_poll.api(), AvahiClientFlags(0), &clientCallback, this, &error);
    if (!m_client) {
        m_error = error;
        throw UserError(reported(error));
    }

    // 1. The advertisement; it is filled once the daemon runs (at once, unless its host name is being probed).
    advertisement = avahi_entry_group_new(m_client, &groupCallback, this);
    if (!advertisement) throw UserError(reported(avahi_client_errno(m_client)));
    // Makes up for the running state reported before the group existed. If the daemon is not
    // running yet, _clientState() publishes when it gets there.
    if (avahi_client_get_state(m_client) == AVAHI_CLIENT_S_RUNNING) {
        if (const int failure = _publish(); failure < 0) throw UserError(reported(failure));
    }
    const auto deadline = std::chrono::steady_clock::now() + establishLimit;
    // The signal only wakes the loop; the state is read afresh each time round, before the first
    // wait too. The order of the checks matters: stop() and the delayed teardown in _failed() both
    // set advertisement to null, so the generation and m_error must be looked at before the group
    // is asked for its state.
    for (;;) {
        if (!self || generation != m_generation) co_return; // stopped meanwhile
        if (m_error) throw UserError(reported(m_error));
        if (m_groupError) throw UserError(reported(m_groupError));
        const int state = avahi_entry_group_get_state(advertisement);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) break;
        if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
            throw UserError(reported(AVAHI_ERR_FAILURE));
        // The deadline is fixed before the loop, so repeated wake-ups do not extend the 10
        // seconds. The cast cuts fractions off: with 0.4 ms left this is 0 and the wait has timed
        // out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) throw UserError(reported(AVAHI_ERR_TIMEOUT));
        co_await qCoro(this, &LanDiscovery::avahiChanged, left);
    }

    // 2.-4. The browser; its events are handled from now on.
    eventSubscription = true;
    // Any interface and any protocol, so one service can be reported several times; _announced()
    // and _gather() bring the reports together.
    browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType, nullptr,
                                        AvahiLookupFlags(0), &browserCallback, this);
    if (!browser) {
        eventSubscription = false;
        throw UserError(reported(avahi_client_errno(m_client)));
    }
}

QCoro::Task<> LanDiscovery::stop() {
    // The generation changes before the teardown and the signal, so a start woken by it sees that
    // it was replaced and returns without an error.
    ++m_generation;
    _teardown();
    Q_EMIT avahiChanged(); // a start still waiting for its advertisement gives up
    co_return;
}

QCoro::Task<> LanDiscovery::refresh() {
    if (refreshing) co_return;
    refreshing = true;
    QPointer<LanDiscovery> self(this);
    // The exception is kept until the flag is cleared; otherwise one failed refresh would block
    // all later ones.
    std::exception_ptr failure;
    try {
        co_await stop();
        co_await start();
        if (self) co_await engine.tick();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) refreshing = false;
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<> LanDiscovery::_resolve(ResolvedService service) {
    const QString id = service.txt.value(QStringLiteral("id"));
    // A service without an id cannot be paired, and browsing also finds this device's own
    // announcement.
    if (id.isEmpty() || engine.identity.id == id) co_return;
    SeenService seen;
    seen.name = service.name;
    seen.id = id;
    seen.port = service.port;
    if (service.txt.value(QStringLiteral("v")) != QLatin1String("1")) {
        seen.outcome = SeenService::Outcome::Incompatible;
        _see(seen);
        co_return;
    }

    // Addresses keep their reported order within each family. Reported as IPv6 A, link-local B,
    // IPv4 C, they are tried as C, A.
    QStringList ipv6;
    for (const QString &address : std::as_const(service.addresses)) {
        if (address.startsWith(QLatin1String("fe80:"))) continue;
        (address.contains(QLatin1Char(':')) ? ipv6 : seen.addresses).append(address);
    }
    seen.addresses += ipv6;
    // Recorded before the first attempt, with the default outcome Connecting, so that the
    // diagnostics show the service while connects are under way.
    _see(seen);

    QPointer<LanDiscovery> self(this);
    const QStringList addresses = seen.addresses;
    for (const QString &address : addresses) {
        co_await connectPeer(address, id, service.port);
        if (!self) co_return;
        // Success is judged by the peer being online, not by the connect returning. The first
        // address that achieves it ends the loop.
        if (const Peer *peer = engine.peer(id); peer && peer->online) {
            seen.outcome = SeenService::Outcome::Paired;
            _see(seen);
            co_return;
        }
    }
    // A connect that did not run (one to that device was already under way) leaves the outcome open.
    seen.failure = engine.connectFailure(id);
    if (!seen.failure.isEmpty()) seen.outcome = SeenService::Outcome::Failed;
    _see(seen);
}

void LanDiscovery::_see(const SeenService &service) {
    // At the limit a 65th name is dropped, while names already listed are still updated.
    if (m_seen.size() >= seenLimit && !m_seen.contains(service.name)) return;
    m_seen.insert(service.name, service);
}

DiscoveryStatus LanDiscovery::status() const {
    DiscoveryStatus status;
    status.running = m_client && !m_error;
    status.daemonError = m_error;
    if (status.running) {
        if (const char *version = avahi_client_get_version_string(m_client))
            status.daemonVersion = QString::fromUtf8(version);
    }
    // A recorded error takes precedence over the group's live state, and it is still reported once
    // the group has been freed.
    if (m_groupError) {
        status.advertisement = m_groupError == AVAHI_ERR_COLLISION ? DiscoveryStatus::Advertisement::Collision
                                                                   : DiscoveryStatus::Advertisement::Failed;
        status.advertisementError = m_groupError;
    } else if (advertisement && status.running) {
        switch (avahi_entry_group_get_state(advertisement)) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: status.advertisement = DiscoveryStatus::Advertisement::Established; break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            status.advertisement = DiscoveryStatus::Advertisement::Collision;
            status.advertisementError = AVAHI_ERR_COLLISION;
            break;
        case AVAHI_ENTRY_GROUP_FAILURE: status.advertisement = DiscoveryStatus::Advertisement::Failed; break;
        default: status.advertisement = DiscoveryStatus::Advertisement::Registering; break;
        }
    }
    status.instanceName = instanceName(engine.identity.id.text());
    status.services = m_seen.values();
    return status;
}

// An unknown id changes nothing. The peer is only marked offline here, not removed.
void LanDiscovery::_lost(const QString &id) {
    if (Peer *peer = engine.peer(id)) {
        peer->online = false;
        engine.changed();
    }
}

int LanDiscovery::_publish() {
    const QString id = engine.identity.id.text();
    const QByteArray name = instanceName(id).toUtf8();
    // The list is ours and is freed below whether or not the add succeeded; Avahi has put its
    // contents into the request by then.
    AvahiStringList *txt = avahi_string_list_new(("id=" + id.toUtf8()).constData(), "v=1", nullptr);
    int result = avahi_entry_group_add_service_strlst(advertisement, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      AvahiPublishFlags(0), name.constData(), serviceType, nullptr,
                                                      nullptr, uint16_t(engine.port()), txt);
    avahi_string_list_free(txt);
    // Added services are announced only with the commit. A negative result is an Avahi error code,
    // from whichever of the two steps failed.
    if (result >= 0) result = avahi_entry_group_commit(advertisement);
    return result;
}

void LanDiscovery::clientCallback(AvahiClient *client, AvahiClientState state, void *userdata) {
    static_cast<LanDiscovery *>(userdata)->_clientState(client, state);
}

void LanDiscovery::_clientState(AvahiClient *client, AvahiClientState state) {
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        // The daemon's host name is (again) established: fill an empty advertisement.
        if (advertisement && avahi_entry_group_is_empty(advertisement)) {
            if (const int failure = _publish(); failure < 0) {
                m_groupError = failure;
                // During a start no notice is sent, because start() throws the same error to its
                // caller.
                if (!m_starting) engine.notice(QString::fromUtf8(eventErrorPrefix) + reported(failure));
            }
        }
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes; the services are announced again once it is settled.
        if (advertisement) avahi_entry_group_reset(advertisement);
        break;
    case AVAHI_CLIENT_FAILURE: _failed(avahi_client_errno(client)); break;
    case AVAHI_CLIENT_CONNECTING: break;
    }
    Q_EMIT avahiChanged();
}

// The daemon or the bus went away. The client is freed on the next loop turn (never inside its own
// callback); discovery then stays stopped until a refresh, while known peers are still polled.
void LanDiscovery::_failed(int error) {
    // The first error counts; later reports cause neither a second notice nor another teardown.
    if (m_error) return;
    m_error = error;
    if (!m_starting) engine.notice(QString::fromUtf8(eventErrorPrefix) + reported(error));
    const quint64 generation = m_generation;
    // The generation check protects a client made by a start that ran before this timer fired.
    // With this as context object, the call is dropped when the discovery is destroyed.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation == m_generation && m_error) _teardown();
    });
}

void LanDiscovery::groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) {
    auto *self = static_cast<LanDiscovery *>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
        // A collision is a state of the group and gets its fixed code; for a failure the client
        // holds the actual error.
        const int error = state == AVAHI_ENTRY_GROUP_COLLISION
                              ? AVAHI_ERR_COLLISION
                              : avahi_client_errno(avahi_entry_group_get_client(group));
        self->m_groupError = error;
        if (!self->m_starting) self->engine.notice(QString::fromUtf8(eventErrorPrefix) + reported(error));
    }
    Q_EMIT self->avahiChanged();
}

void LanDiscovery::browserCallback(AvahiServiceBrowser *browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                   AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                                   AvahiLookupResultFlags, void *userdata) {
    auto *self = static_cast<LanDiscovery *>(userdata);
    if (!self->eventSubscription) return;
    switch (event) {
    // The C strings become QByteArray copies here, so the handlers do not depend on Avahi's
    // buffers.
    case AVAHI_BROWSER_NEW: self->_announced(interface, protocol, name, type, domain); break;
    case AVAHI_BROWSER_REMOVE: self->_withdrawn(interface, protocol, name, type, domain); break;
    case AVAHI_BROWSER_FAILURE:
        self->engine.notice(QString::fromUtf8(eventErrorPrefix) +
                            reported(avahi_client_errno(avahi_service_browser_get_client(browser))));
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW: break;
    }
}

void LanDiscovery::resolverCallback(AvahiServiceResolver *resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiResolverEvent event, const char *name, const char *type, const char *domain,
                                    const char *, const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                                    AvahiLookupResultFlags, void *userdata) {
    auto *self = static_cast<LanDiscovery *>(userdata);
    if (event != AVAHI_RESOLVER_FOUND) {
        // This announcement could not be resolved (it timed out, say); it may be resolved again when found anew.
        const auto service = self->m_services.find(serviceKey(name, type, domain));
        if (service != self->m_services.end()) {
            // The pointer is cleared only if it is still this resolver, so that a newer one for
            // the same announcement is kept. Without the clearing, _withdrawn() or _teardown()
            // would free the resolver a second time.
            const auto announcement = service->second.announcements.find({interface, protocol});
            if (announcement != service->second.announcements.end() && announcement->second == resolver)
                announcement->second = nullptr;
        }
        avahi_service_resolver_free(resolver);
        return;
    }
    if (!self->eventSubscription) return;
    ResolvedService service;
    service.name = QString::fromUtf8(name);
    service.port = port;
    service.txt = readTxt(txt);
    if (address) {
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        service.addresses.append(QString::fromUtf8(text));
    }
    // The resolver is not freed on success: it stays in its announcement and may call back again
    // with changed data.
    self->_resolved(name, type, domain, std::move(service));
}

void LanDiscovery::_announced(AvahiIfIndex interface, AvahiProtocol protocol, const QByteArray &name,
                              const QByteArray &type, const QByteArray &domain) {
    // A device seen on two interfaces over IPv4 and IPv6 has four announcements under one service,
    // each with its own resolver.
    Service &service = m_services[serviceKey(name, type, domain)];
    const auto [announcement, added] = service.announcements.try_emplace({interface, protocol}, nullptr);
    if (!added) return; // already known: it counts once
    // The address of an announcement's own family: with any family Avahi may answer an IPv4 announcement with the
    // host's link-local IPv6 address alone (published over IPv4 too), which no connect can use.
    if (m_client)
        announcement->second =
            avahi_service_resolver_new(m_client, interface, protocol, name.constData(), type.constData(),
                                       domain.constData(), protocol, AvahiLookupFlags(0), &resolverCallback, this);
}

void LanDiscovery::_withdrawn(AvahiIfIndex interface, AvahiProtocol protocol, const QByteArray &name,
                              const QByteArray &type, const QByteArray &domain) {
    const auto service = m_services.find(serviceKey(name, type, domain));
    if (service == m_services.end()) return;
    auto &announcements = service->second.announcements;
    const auto announcement = announcements.find({interface, protocol});
    if (announcement == announcements.end()) return;
    // Null means the resolver gave up or was never opened. A live one has to be freed before the
    // erase drops the only pointer to it.
    if (announcement->second) avahi_service_resolver_free(announcement->second);
    announcements.erase(announcement);
    if (!announcements.empty()) return; // still announced on another interface or protocol
    // Copied because the erase destroys the service. It is empty if no resolution ever arrived.
    const QString id = service->second.id;
    m_services.erase(service);
    m_seen.remove(QString::fromUtf8(name));
    _lost(id);
}

void LanDiscovery::_resolved(const QByteArray &name, const QByteArray &type, const QByteArray &domain,
                             ResolvedService service) {
    const QString key = serviceKey(name, type, domain);
    // A resolution does not create a service entry, but it is gathered even when none is known.
    if (const auto known = m_services.find(key); known != m_services.end())
        known->second.id = service.txt.value(QStringLiteral("id"));
    _gather(key, std::move(service));
}

// The first resolution opens a window of 250 ms and later ones do not prolong it. Reports at 0,
// 100 and 240 ms are tried together; one at 300 ms opens a window of its own. An address reported
// twice is kept once.
void LanDiscovery::_gather(const QString &key, ResolvedService service) {
    auto found = m_gathering.find(key);
    if (found != m_gathering.end()) {
        Gathering &gathering = found->second;
        for (const QString &address : std::as_const(service.addresses))
            if (!gathering.service.addresses.contains(address)) gathering.service.addresses.append(address);
        gathering.service.port = service.port; // the latest report wins
        gathering.service.txt = service.txt;
        return;
    }
    Gathering &gathering = m_gathering[key];
    gathering.service = std::move(service);
    gathering.timer = std::make_unique<QTimer>();
    gathering.timer->setSingleShot(true);
    QObject::connect(gathering.timer.get(), &QTimer::timeout, this, [this, key] {
        // Taking the entry out before resolving means that a report arriving during the connects
        // starts a new window instead of changing this one.
        auto node = m_gathering.extract(key);
        if (node.empty()) return;
        node.mapped().timer.release()->deleteLater(); // this very timer is signalling
        _resolve(std::move(node.mapped().service));   // runs on its own; the handler returns at once
    });
    gathering.timer->start(gatherMilliseconds);
}

// Objects made from the client go before the client itself: avahi_client_free also frees whatever
// still belongs to it, and the pointers kept here would then dangle. Pointers are reset and
// containers emptied, so a repeated call does nothing more. Error codes stay set for status(), and
// peers are not marked offline.
void LanDiscovery::_teardown() {
    eventSubscription = false;
    // Destroys the running timers too, so no gathered service is resolved after a stop.
    m_gathering.clear();
    m_seen.clear();
    for (const auto &[key, service] : m_services)
        for (const auto &[announcement, resolver] : service.announcements)
            if (resolver) avahi_service_resolver_free(resolver);
    m_services.clear();
    if (browser) avahi_service_browser_free(browser);
    browser = nullptr;
    if (advertisement) avahi_entry_group_free(advertisement);
    advertisement = nullptr;
    if (m_client) avahi_client_free(m_client);
    m_client = nullptr;
}

} // namespace qn
