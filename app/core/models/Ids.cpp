/*
 * Makes and checks the hexadecimal ids for messages and devices. A DeviceId gets its text either
 * through from, which validates it, or from a SHA-256 hash, whose hex form has the right shape by
 * construction.
 */
#include "Ids.h"

#include <QCryptographicHash>

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace qn {

namespace {
bool isLowerHex(const QString &text, qsizetype length) {
    if (text.size() != length) return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f'))) return false;
    }
    return true;
}
} // namespace

QString newId() {
    std::array<unsigned char, 24> bytes{};
    // A failed random source throws, so the zeroed buffer never becomes an id.
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) throw std::runtime_error("secure random source failed");
    static constexpr char hex[] = "0123456789abcdef";
    // Left uninitialised because the loop writes all 48 characters, two for each of the 24 bytes:
    // 0xAF becomes "a" and "f".
    QString id(qsizetype(bytes.size() * 2), Qt::Uninitialized);
    QChar *out = id.data();
    for (const unsigned char b : bytes) {
        *out++ = QLatin1Char(hex[b >> 4]);
        *out++ = QLatin1Char(hex[b & 15]);
    }
    return id;
}

bool isMessageId(const QString &text) { return isLowerHex(text, 48); }

bool isDeviceId(const QString &text) { return isLowerHex(text, 64); }

std::optional<DeviceId> DeviceId::from(const QString &text) {
    if (!isDeviceId(text)) return std::nullopt;
    return DeviceId(text);
}

DeviceId DeviceId::ofCertificate(const QByteArray &der) {
    return DeviceId(QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex()));
}

} // namespace qn
