#pragma once

#include <QByteArrayView>
#include <QString>

#include <memory>

struct evp_md_ctx_st;

namespace qn {

// Incremental SHA-256. Can be fed on one thread and finished on another, one after the other.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 &&) noexcept;
    Sha256 &operator=(Sha256 &&) noexcept;

    void update(QByteArrayView bytes);
    void update(const char *data, qsizetype size);
    // The digest as 64 lowercase hex digits; the hasher is spent afterwards.
    QString hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st *context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
};

} // namespace qn
