#pragma once

// Test devices: a store, an identity and a running engine each, talking over loopback.

#include "core/Json.h"
#include "core/engine/LanEngine.h"
#include "core/http/Headers.h"
#include "core/http/Limits.h"
#include "core/identity/DeviceIdentity.h"
#include "core/store/LocalStore.h"

#include <QHostAddress>
#include <QTemporaryDir>

#include <memory>

namespace qn::test {

struct Device {
    // `identity` picks one of three identities made once per test program (RSA generation is slow).
    Device(int identity, const QString &name, http::Limits limits = {});
    ~Device();

    void startEngine();
    // A new run: the state file is read again, so every peer starts offline.
    void restart();
    void stop();

    Peer *peerOf(const Device &other) const { return store->peer(other.identity.id.text()); }
    int port() const { return engine->port(); }
    QString saveFolder() const { return dir.path() + QStringLiteral("/save"); }
    QString outbox() const { return dir.path() + QStringLiteral("/outbox"); }

    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store;
    DeviceIdentity identity;
    std::unique_ptr<LanEngine> engine;
    http::Limits limits; // the engine's, on every start
};

struct Answer {
    int status = 0;
    Json body;
};

// A raw request to a device, pinned to its id.
Answer request(const Device &to, const QByteArray &method, const QByteArray &path, const http::Headers &headers = {},
               const QByteArray &body = {}, const QString &host = QStringLiteral("127.0.0.1"));

// The headers `from` authenticates with at `to`.
http::Headers credentials(const Device &from, const Device &to);

// Pairs both ways: a says hello to b, and b reaches a back.
void pair(Device &a, Device &b, const QString &host = QStringLiteral("127.0.0.1"));

// Sleeps past the hello rate limit: every test device shares the loopback address.
void clearHelloLimit();

} // namespace qn::test
