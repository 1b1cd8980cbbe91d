/*
 * Turns OpenSSL results into Qt values and owning handles, and its failures into UserError. Both
 * readers empty the thread's error queue before they parse, so that errorText reports just the
 * errors of that attempt.
 */
#define OPENSSL_NO_DEPRECATED
#include "core/identity/OpenSsl.h"

#include "core/UserError.h"

#include <QStringList>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace qn::openssl {

QString errorText(const char *what) {
    QString text = QString::fromUtf8(what);
    QStringList reasons;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends the
    // loop.
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        reasons << QString::fromUtf8(buffer);
    }
    if (reasons.isEmpty()) reasons << QStringLiteral("unknown OpenSSL error");
    return text + QStringLiteral(": ") + reasons.join(QStringLiteral("; "));
}

QByteArray contents(BIO *memory) {
    char *data = nullptr;
    // data points into the BIO's own buffer; the QByteArray below copies it, so the result
    // outlives the BIO.
    const long size = BIO_get_mem_data(memory, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

PKey readPrivateKey(const QByteArray &pem) {
    ERR_clear_error();
    // The BIO reads pem in place without copying it.
    Bio input(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!input) throw UserError(errorText("BIO_new_mem_buf"));
    // An encrypted key must fail here instead of prompting on the terminal.
    auto noPassphrase = [](char *, int, int, void *) -> int { return -1; };
    PKey key(PEM_read_bio_PrivateKey(input.get(), nullptr, noPassphrase, nullptr));
    if (!key) throw UserError(errorText("cannot read the private key"));
    return key;
}

Certificate readCertificate(const QByteArray &der) {
    ERR_clear_error();
    // d2i_X509 moves cursor past what it parsed. If 900 of 910 bytes form the certificate, cursor
    // stops 10 short of end and the input is rejected.
    auto *cursor = reinterpret_cast<const unsigned char *>(der.constData());
    const auto *end = cursor + der.size();
    Certificate certificate(d2i_X509(nullptr, &cursor, long(der.size())));
    if (!certificate) throw UserError(errorText("cannot read the certificate"));
    if (cursor != end) throw UserError("cannot read the certificate: trailing data after the certificate");
    return certificate;
}

} // namespace qn::openssl
