#pragma once

// The signature check of an app bundle: `_signature/manifest` lists the SHA-256 of every regular file of the bundle
// (outside `_signature/`), one "<hex>  <relative path>" line each in byte order of the paths, and
// `_signature/signature` holds the base64 Ed25519 signature of the manifest's bytes (scripts/sign-bundle writes both).

#include <QByteArray>
#include <QString>

namespace qn::host {

// The public key built into this program (PEM).
QByteArray trustedPublicKey();

// Throws InstallationError("安装包签名无效，已取消安装。") (or a more specific text naming what is wrong: missing
// signature, a file changed, added or missing) unless the bundle's files match its manifest exactly and the
// manifest's signature verifies with `publicKeyPem`. Symlinks and special files in the bundle are refused.
void verifyBundle(const QString &bundle, const QByteArray &publicKeyPem);

} // namespace qn::host
