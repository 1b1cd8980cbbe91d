/*
 * Wraps one OpenSSL digest context: the constructor starts a SHA-256, each update feeds it, and
 * hex finalises it and writes the result as text.
 */
#include "Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qn {

// Defined here so that the header needs only a forward declaration of the context type.
void Sha256::Free::operator()(evp_md_ctx_st *context) const noexcept { EVP_MD_CTX_free(context); }

namespace {

// Fetched once: looking the algorithm up for every digest costs more than hashing a small file.
const EVP_MD *algorithm() {
    static EVP_MD *const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched;
}

} // namespace

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
    // The order matters: a null context or algorithm stops the check before either reaches the
    // init call.
    if (!m_context || !algorithm() || EVP_DigestInit_ex2(m_context.get(), algorithm(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;
// The moved-from hasher holds a null context and must not be fed or finished.
Sha256::Sha256(Sha256 &&) noexcept = default;
Sha256 &Sha256::operator=(Sha256 &&) noexcept = default;

void Sha256::update(const char *data, qsizetype size) {
    if (size > 0) EVP_DigestUpdate(m_context.get(), data, static_cast<size_t>(size));
}

void Sha256::update(QByteArrayView bytes) { update(bytes.data(), bytes.size()); }

QString Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context.get(), digest, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), length).toHex());
}

} // namespace qn
