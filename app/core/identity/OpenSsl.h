#pragma once

// Owning handles for the OpenSSL objects the identity code uses, and the conversion of OpenSSL's
// error queue into a failure text.

#include <QString>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace qn::openssl {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T *object) const noexcept {
        Free(object);
    }
};

using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using X509Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using X509Request = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;

// "<what>: <every queued OpenSSL error>", emptying this thread's error queue.
QString errorText(const char *what);

// Everything written to a memory BIO so far.
QByteArray contents(BIO *memory);

// A private key read from PEM text (never asking for a passphrase). Throws UserError.
PKey readPrivateKey(const QByteArray &pem);

// A certificate read from DER bytes that must hold exactly one certificate. Throws UserError.
Certificate readCertificate(const QByteArray &der);

} // namespace qn::openssl
