/*
 * Restricts a TLS configuration to a cipher list that is filtered once from the supported ones and
 * reused by later calls.
 */
#include "PeerTls.h"

#include <QSslCipher>

namespace qn::http {

void useDeviceCiphers(QSslConfiguration &configuration) {
    static const QList<QSslCipher> ciphers = [] {
        QList<QSslCipher> chosen;
        for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers()) {
            const QString name = cipher.name();
            const bool tls13 = cipher.protocol() == QSsl::TlsV1_3;
            const bool aead = name.contains(QLatin1String("-GCM-")) || name.contains(QLatin1String("CHACHA20"));
            // TLS 1.3 suite names carry no key exchange, so the protocol decides there;
            // ECDHE-RSA-AES128-GCM-SHA256 passes by its name.
            if (tls13 || (name.startsWith(QLatin1String("ECDHE-")) && aead)) chosen.append(cipher);
        }
        return chosen;
    }();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setCiphers(ciphers);
}

} // namespace qn::http
