/*
 * Builds devices for tests that talk over real loopback connections: each has its own folder,
 * store and engine, while its identity is copied from a template made once per program. The
 * constructor leaves the engine running, restart() reads the store again from the same folder, and
 * the destructor closes the engine before the members go. The free functions send requests between
 * such devices and pair them.
 */
#include "Devices.h"

#include "TestSupport.h"
#include "core/http/Client.h"

#include <QFile>
#include <QThread>

#include <array>

namespace qn::test {

namespace {

// Makes the identity on first use. at() throws for an index outside 0 to 2 before the unchecked []
// is reached.
const QString &identityTemplate(int index) {
    static QTemporaryDir root;
    static std::array<QString, 3> folders;
    if (folders.at(index).isEmpty()) {
        folders[index] = root.path() + QStringLiteral("/identity%1").arg(index);
        run(DeviceIdentity::load(folders[index]));
    }
    return folders[index];
}

} // namespace

Device::Device(int identityIndex, const QString &name, http::Limits engineLimits) : limits(engineLimits) {
    // In place before load() below, so that the device takes the template's identity.
    for (const char *file : {"identity.key", "identity.crt"}) {
        const QString to = dir.path() + u'/' + QLatin1String(file);
        QFile::copy(identityTemplate(identityIndex) + u'/' + QLatin1String(file), to);
        QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
    }
    store = std::make_unique<LocalStore>(dir.path());
    store->recover();
    store->name = name;
    store->saveDirectory = saveFolder();
    identity = run(DeviceIdentity::load(dir.path()));
    startEngine();
}

Device::~Device() { stop(); }

void Device::startEngine() {
    engine = std::make_unique<LanEngine>(*store, identity, QStringLiteral("Test PC · Linux"), limits);
    engine->start();
}

void Device::restart() {
    stop();
    store = std::make_unique<LocalStore>(dir.path());
    store->recover();
    startEngine();
}

void Device::stop() {
    // close() is run to its end before the engine is destroyed; after an earlier stop() there is
    // nothing to do.
    if (engine) run(engine->close());
    engine.reset();
}

Answer request(const Device &to, const QByteArray &method, const QByteArray &path, const http::Headers &headers,
               const QByteArray &body, const QString &host) {
    http::Client client(to.identity.id);
    const http::ResponseHead head = run(client.send(host, to.port(), method, path, headers, body));
    const QByteArray bytes = run(client.readBody(8 << 20));
    // An empty body is not parsed and gives a default Json.
    return {head.status, bytes.isEmpty() ? Json() : Json::parse(bytes.toStdString())};
}

http::Headers credentials(const Device &from, const Device &to) {
    http::Headers headers;
    headers.add("X-Quillnest-Device", from.identity.id.text().toUtf8());
    // `to` must already know `from`, as the result of peerOf() is dereferenced.
    headers.add("authorization", "Bearer " + to.peerOf(from)->receiveToken.toUtf8());
    return headers;
}

void pair(Device &a, Device &b, const QString &host) {
    run(a.engine->connect(host, b.identity.id.text(), b.port()));
    // b reaches a back as soon as it has answered a's hello; its pass does when that was refused (hello limit).
    const auto paired = [&] {
        const Peer *back = b.peerOf(a);
        return back && back->online && !back->sendToken.isEmpty();
    };
    if (waitUntil(paired, std::chrono::seconds(3))) return;
    clearHelloLimit();
    run(b.engine->tick());
}

void clearHelloLimit() { QThread::msleep(220); }

} // namespace qn::test
