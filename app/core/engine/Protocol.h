#pragma once

// What two devices say to each other: the paths and header names of the peer protocol, its limits, and the
// device profile a device describes itself with (in its identity and in hellos).

#include "core/Json.h"
#include "core/models/Ids.h"

#include <QByteArray>
#include <QString>

namespace qn::protocol {

inline constexpr int version = 1;

// Paths.
inline constexpr char identityPath[] = "/v1/identity";
inline constexpr char helloPath[] = "/v1/hello";
inline constexpr char messagesPath[] = "/v1/messages";
// "/v1/messages/<id>": the sender's view of one message; "/state" below it changes its state.
QString messagePath(const QString &messageId);
QString statePath(const QString &messageId);
// One file of a message, from a byte offset on.
QByteArray filePath(const QString &messageId, size_t index, qint64 offset);

// Headers of authenticated requests: the caller's device id and the token the callee gave it.
inline constexpr char deviceHeader[] = "X-Quillnest-Device";
inline constexpr char authorizationHeader[] = "authorization";
QByteArray bearer(const QString &token);

// Limits.
inline constexpr qint64 maxJsonBody = 4194304;
// A hello is a device's profile: a few hundred bytes. Anything much larger is refused unread.
inline constexpr qint64 maxHelloBody = 8192;
// Real messages nest three levels deep; parsing stops well before a hostile depth costs anything.
inline constexpr int maxJsonDepth = 8;
inline constexpr qsizetype maxNameLength = 64;
inline constexpr qsizetype maxModelLength = 128;

// A device as it describes itself: {"version": 1, "id", "name", "model", "port"}.
struct DeviceProfile {
    DeviceId id;
    QString name;
    QString model;
    int port = 0; // 0 when the profile named none

    Json toJson() const;
    // Reads a profile another device sent. A wrong version, an id that is not a device id or a port out of range
    // throws UserError(protocolError); a missing, empty, too long or control-character name or model throws
    // UserError("设备信息无效").
    static DeviceProfile fromJson(const Json &json, const QString &protocolError);
};

} // namespace qn::protocol
