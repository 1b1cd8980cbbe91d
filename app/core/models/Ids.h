#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace qn {

// 24 bytes from the system's secure random source as 48 lowercase hex digits: message ids and tokens.
QString newId();

// ^[a-f0-9]{48}$
bool isMessageId(const QString &text);

// ^[0-9a-f]{64}$ (the SHA-256 of a device certificate)
bool isDeviceId(const QString &text);

// A device's id: the SHA-256 of its certificate's DER bytes as 64 lowercase hex digits, by which peers know,
// address and pin it. Only a valid id or the empty one (no device) can be made.
class DeviceId {
public:
    DeviceId() = default;
    // nullopt unless `text` is a device id.
    static std::optional<DeviceId> from(const QString &text);
    static DeviceId ofCertificate(const QByteArray &der);

    const QString &text() const { return m_text; }
    // Wherever text is wanted, an id is its text; the other way round goes through from().
    operator const QString &() const { return m_text; }
    bool isNull() const { return m_text.isEmpty(); }
    friend bool operator==(const DeviceId &, const DeviceId &) = default;
    friend bool operator==(const DeviceId &id, const QString &text) { return id.m_text == text; }

private:
    explicit DeviceId(QString text) : m_text(std::move(text)) {}
    QString m_text;
};

} // namespace qn
