#pragma once

#include "core/Json.h"

#include <QByteArray>

#include <optional>

namespace qn::update {

inline constexpr char kReleaseSeries[] = "20261205-public-1";
inline constexpr char kAppId[] = "com.mossgrid.quillnest";

// The raw Ed25519 key of a PEM public key: the lines starting with "---" dropped, the rest joined and
// base64-decoded, the last 32 bytes. Throws UserError when that is impossible.
QByteArray rawPublicKey(const QByteArray &pem);

// The payload of a manifest envelope ({"payload": text, "signature": base64}) as sent, once its Ed25519 signature
// verifies with `key` (raw, 32 bytes). Throws UserError("更新签名校验失败") otherwise.
QByteArray verifiedPayload(const Json &envelope, const QByteArray &key);

// The manifest in a verified payload: none for another release series (not meant for this build); throws
// UserError("更新清单不匹配") when it is not an object for this app and install protocol 1 with an x.y.z version.
std::optional<Json> readManifest(const QByteArray &payload);

// Negative, zero or positive as version a is lower than, equal to or higher than b. Each of the first three parts
// separated by "." is compared as a decimal number; later parts are ignored. Throws UserError when either has
// fewer than three parts or a part that is not a number.
int compareVersions(const QString &a, const QString &b);

} // namespace qn::update
