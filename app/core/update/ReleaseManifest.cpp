/*
 * Checks a signed release envelope and reads the manifest inside it. rawPublicKey() turns PEM text
 * into the 32-byte key that verifiedPayload() needs; the bytes it returns go to readManifest(),
 * and compareVersions() orders version texts. readManifest() checks no signature itself, so it
 * must be given only bytes that verifiedPayload() has returned. Invalid input is reported by
 * throwing UserError, while a manifest of another release series gives an empty result.
 */
#include "core/update/ReleaseManifest.h"

#include "core/UserError.h"

#include <QRegularExpression>
#include <QStringList>

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace qn::update {

namespace {

bool verifyEd25519(const QByteArray &key, const QByteArray &message, const QByteArray &signature) {
    // Ed25519 keys are 32 bytes and signatures 64; other lengths are refused before OpenSSL sees
    // them.
    if (key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                                    size_t(key.size())),
        &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing and takes the whole message in one
    // call. The results are compared with 1, since OpenSSL also reports errors as negative values,
    // which would count as true.
    return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.data()),
                            size_t(message.size())) == 1;
}

int versionPart(const QString &part) {
    bool ok = false;
    const int n = part.toInt(&ok, 10);
    // Also refuses an empty part, as in "1..2", and a number too large for int.
    if (!ok) throw UserError("版本号无效");
    return n;
}

} // namespace

QByteArray rawPublicKey(const QByteArray &pem) {
    QByteArray body;
    for (const QByteArray &line : pem.split('\n'))
        if (!line.startsWith("---")) body += line;
    const auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < 32) throw UserError("更新公钥无效");
    // The DER form of an Ed25519 public key ends with the raw key: of its 44 bytes, the first 12
    // are the header and the last 32 the key.
    return decoded.decoded.right(32);
}

QByteArray verifiedPayload(const Json &envelope, const QByteArray &key) {
    const Json &payload = member(envelope, "payload");
    const Json &signature = member(envelope, "signature");
    if (!payload.is_string() || !signature.is_string()) throw UserError("更新签名校验失败");
    const std::string &text = payload.get_ref<const std::string &>();
    // The signature covers the decoded string's bytes, not the envelope's JSON. These same bytes
    // are verified and returned, so what gets parsed later is exactly what was signed.
    const QByteArray bytes(text.data(), qsizetype(text.size()));
    const std::string &encoded = signature.get_ref<const std::string &>();
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray(encoded.data(), qsizetype(encoded.size())),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !verifyEd25519(key, bytes, decoded.decoded)) throw UserError("更新签名校验失败");
    return bytes;
}

std::optional<Json> readManifest(const QByteArray &payload) {
    static const QRegularExpression versionPattern(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
    const Json manifest = Json::parse(payload.begin(), payload.end(), nullptr, false);
    // Text that does not parse gives a discarded value, which is not an object either, so it ends
    // here too.
    if (!manifest.is_object()) throw UserError("更新清单不匹配");
    // Comes before the other checks, so that a manifest of another series is passed over even when
    // its remaining fields would be refused.
    if (member(manifest, "releaseSeries") != Json(kReleaseSeries)) return std::nullopt;
    const Json &protocol = member(manifest, "installProtocol");
    const Json &version = member(manifest, "version");
    // The integer check is needed beside the comparison, because the JSON library treats 1.0 and 1
    // as equal.
    if (member(manifest, "app") != Json(kAppId) || !protocol.is_number_integer() || protocol != Json(1) ||
        !version.is_string() || !versionPattern.match(fromUtf8(version.get<std::string>())).hasMatch())
        throw UserError("更新清单不匹配");
    return manifest;
}

// Returns -1, 0 or 1. Parts are compared as numbers: for "1.10.0" and "1.9.0" the second parts, 10
// and 9, give 1, where a text comparison would give the opposite.
int compareVersions(const QString &a, const QString &b) {
    const QStringList left = a.split(u'.');
    const QStringList right = b.split(u'.');
    if (left.size() < 3 || right.size() < 3) throw UserError("版本号无效");
    std::vector<int> x, y;
    // Both texts are converted in full first, so an invalid part throws even when an earlier part
    // would have decided the order.
    for (const QString &part : left) x.push_back(versionPart(part));
    for (const QString &part : right) y.push_back(versionPart(part));
    for (int i = 0; i < 3; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

} // namespace qn::update
