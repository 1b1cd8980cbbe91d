/*
 * Builds the request paths and the bearer value, and turns a device profile into JSON and back.
 * Reading throws at the first field that breaks a rule, so a caller gets a fully checked profile
 * or none. Text crosses between QString and the JSON's UTF-8 strings in both directions.
 */
#include "Protocol.h"

#include "core/UserError.h"
#include "core/models/Ids.h"

namespace qn::protocol {

namespace {

// The length is counted in UTF-16 units after decoding, so a character outside the basic plane,
// such as an emoji, uses two of the maximum.
QString shortText(const Json &json, const char *key, qsizetype maximum) {
    const auto value = json.find(key);
    if (value == json.end() || !value->is_string()) throw UserError("设备信息无效");
    const QString text = fromUtf8(value->get_ref<const std::string &>());
    if (text.isEmpty() || text.size() > maximum) throw UserError("设备信息无效");
    for (QChar c : text)
        if (c.unicode() < 0x20) throw UserError("设备信息无效");
    return text;
}

} // namespace

QString messagePath(const QString &messageId) { return QLatin1String(messagesPath) + u'/' + messageId; }

QString statePath(const QString &messageId) { return messagePath(messageId) + QStringLiteral("/state"); }

// Index 2 at offset 4096 gives "/v1/messages/<id>/files/2?offset=4096".
QByteArray filePath(const QString &messageId, size_t index, qint64 offset) {
    return (messagePath(messageId) + QStringLiteral("/files/") + QString::number(index) + QStringLiteral("?offset=") +
            QString::number(offset))
        .toUtf8();
}

QByteArray bearer(const QString &token) { return QByteArrayLiteral("Bearer ") + token.toUtf8(); }

Json DeviceProfile::toJson() const {
    Json profile = Json::object();
    profile["version"] = version;
    profile["id"] = toUtf8(id.text());
    profile["name"] = toUtf8(name);
    profile["model"] = toUtf8(model);
    profile["port"] = port;
    return profile;
}

DeviceProfile DeviceProfile::fromJson(const Json &json, const QString &protocolError) {
    if (!json.is_object()) throw UserError(protocolError);
    const auto announcedVersion = json.find("version");
    const auto announcedId = json.find("id");
    const auto announcedPort = json.find("port");
    // Each presence test comes before the value is read, since an end iterator must not be
    // dereferenced.
    if (announcedVersion == json.end() || !announcedVersion->is_number_integer() ||
        announcedVersion->get<qint64>() != version || announcedId == json.end() || !announcedId->is_string())
        throw UserError(protocolError);
    DeviceProfile profile;
    const std::optional<DeviceId> id = DeviceId::from(fromUtf8(announcedId->get_ref<const std::string &>()));
    if (!id) throw UserError(protocolError);
    profile.id = *id;
    // An absent port leaves the default 0, but a port sent as 0 is refused.
    if (announcedPort != json.end()) {
        if (!announcedPort->is_number_integer()) throw UserError(protocolError);
        const qint64 port = announcedPort->get<qint64>();
        // The range is checked in 64 bits before narrowing; otherwise 4294967376 could pass as
        // port 80.
        if (port < 1 || port > 65535) throw UserError(protocolError);
        profile.port = int(port);
    }
    profile.name = shortText(json, "name", maxNameLength);
    profile.model = shortText(json, "model", maxModelLength);
    return profile;
}

} // namespace qn::protocol
