#pragma once

#include <QSslConfiguration>

namespace qn::http {

// What devices speak with each other: TLS 1.3, or TLS 1.2 with an ephemeral (ECDHE) key exchange and an AEAD
// cipher (GCM or ChaCha20-Poly1305). Static-RSA key exchange and CBC suites are not offered or accepted.
void useDeviceCiphers(QSslConfiguration &configuration);

} // namespace qn::http
