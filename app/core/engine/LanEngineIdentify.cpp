// Asking a device found by address who it is, before it is added.
#include "LanEngine.h"

#include "DeviceAddresses.h"
#include "core/UserError.h"

#include <QScopeGuard>

namespace qn {

QCoro::Task<protocol::DeviceProfile> LanEngine::identify(QString host, int port) {
    auto token = track();
    const DeviceAddress address = checkedAddress(host, port);
    host = address.host;
    port = address.port;
    const UserError unreachable(QStringLiteral("无法连接到 ") + hostAndPort(host, port) +
                                QStringLiteral("，请检查地址、端口与防火墙"));
    const UserError foreign("对方不是栗舟设备");
    if (m_closed) throw unreachable;

    // Not pinned: the id is not known yet. Its certificate is checked against the answer below instead.
    const auto client = std::make_unique<http::Client>(http::Client::AcceptAnyCertificate(), m_limits);
    m_inflight.insert(client.get());
    const auto forget = qScopeGuard([&] { m_inflight.remove(client.get()); });
    Json answer;
    bool failed = false;
    try {
        const http::ResponseHead head = co_await client->send(host, port, "GET", protocol::identityPath);
        if (head.status != 200) throw foreign;
        answer = co_await _readJson(*client);
    } catch (const std::exception &) {
        failed = true;
    }
    const DeviceId certificate = client->serverCertificateId();
    // Whatever completed a TLS handshake there answers, but not as one of ours would.
    if (failed) throw certificate.isNull() ? unreachable : foreign;

    protocol::DeviceProfile profile;
    try {
        profile = protocol::DeviceProfile::fromJson(answer, foreign.text());
    } catch (const UserError &) {
        throw foreign;
    }
    if (profile.port == 0 || profile.id != certificate) throw foreign;
    if (profile.id == identity.id) throw UserError("这是本机");
    if (const Peer *known = peer(profile.id); known && !known->sendToken.isEmpty()) throw AlreadyFriend(profile);
    co_return profile;
}

} // namespace qn
