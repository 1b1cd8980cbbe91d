#pragma once

#include <QString>

namespace qn {

// 24 bytes from the system's secure random source as 48 lowercase hex digits: message ids and tokens.
QString newId();

// ^[a-f0-9]{48}$
bool isMessageId(const QString &text);

// ^[0-9a-f]{64}$ (the SHA-256 of a device certificate)
bool isDeviceId(const QString &text);

} // namespace qn
