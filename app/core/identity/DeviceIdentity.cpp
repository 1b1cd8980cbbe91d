/*
 * Gives the device its long-lived TLS identity, creating it on the first start and reloading it
 * from disk on later ones. DeviceIdentity::load drives everything: it makes the folder, completes
 * a creation that was cut off, and only when neither file exists has one worker generate the PEM
 * texts and a second one write them. New and old files then take the same path, since the
 * certificate is read back from disk, hashed into the id and handed with the key to the server
 * configuration. Worker steps report failures as strings, while the other steps throw UserError.
 * The macro hides OpenSSL's deprecated functions and therefore has to precede every include.
 */
#define OPENSSL_NO_DEPRECATED
#include "core/identity/DeviceIdentity.h"

#include "core/UserError.h"
#include "core/http/PeerTls.h"
#include "core/identity/OpenSsl.h"
#include "embedder/SystemErrors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslKey>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn {

namespace {

using namespace openssl;

// Thrown by load when exactly one of the two files exists. It is UTF-16, as QString::fromUtf16
// expects.
constexpr char16_t kIncomplete[] = u"设备身份文件不完整，请从备份恢复";
// Goes into the certificate as an ASN.1 PrintableString, so it has to stay within ASCII letters,
// digits, spaces and a few punctuation marks.
constexpr char kCommonName[] = "Quillnest Local Device";
// Days, not seconds: 36500 / 365 is 100 years, less the leap days.
constexpr int kValidityDays = 36500;

// "无法创建文件夹“…”：没有权限"; `action` is UTF-8.
QString systemError(const QString &path, const char *action, int error) {
    // One arg() call with all three strings substitutes them in a single pass, so a path that
    // itself contains "%1" or "%3" is left as it is.
    return QStringLiteral("%1“%2”：%3").arg(QString::fromUtf8(action), path, platform::systemErrorText(error));
}

// Creates the folder and any missing parents, each readable by the owner only.
void makeFolder(const QString &folder) {
    // An existing folder keeps its permissions; mode 0700 applies just to folders created below.
    if (QFileInfo(folder).isDir()) return;
    const QString clean = QDir::cleanPath(folder);
    // An absolute path starts at "/", a relative one at the empty prefix. For "/a/b" the loop
    // tries "/a" and then "/a/b".
    QString prefix = clean.startsWith(u'/') ? QStringLiteral("/") : QString();
    for (const QString &part : clean.split(u'/', Qt::SkipEmptyParts)) {
        prefix += part;
        const QByteArray native = QFile::encodeName(prefix);
        if (::mkdir(native.constData(), 0700) != 0) {
            // Saved at once, because the stat call below may overwrite errno.
            const int error = errno;
            struct stat info {};
            // EEXIST is fine if the name leads to a directory, also through a symbolic link, which
            // stat follows. If something else has the name, the user is told "not a directory"
            // instead of "already exists".
            if (error != EEXIST || ::stat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
                throw UserError(systemError(prefix, "无法创建文件夹", error == EEXIST ? ENOTDIR : error));
        }
        prefix += u'/';
    }
}

// Writes a new file that is private from its first byte, then flushes it to disk.
void writePrivateFile(const QString &path, const QByteArray &bytes) {
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL makes the call fail if the name is already taken, even by a symbolic link, so the key
    // never lands in a file that exists with wider permissions. Callers have to remove leftovers
    // first.
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw UserError(systemError(path, "无法创建", errno));
    // The guard holds fd by reference: it closes the file on each throw below and does nothing
    // once fd is -1.
    auto closeOnFailure = qScopeGuard([&fd] {
        if (fd >= 0) ::close(fd);
    });
    // The umask may only have taken bits away; make the mode exactly 0600.
    if (::fchmod(fd, 0600) != 0) throw UserError(systemError(path, "无法设置权限", errno));
    // write may accept fewer bytes than asked. With 1700 bytes and a first result of 1000, the
    // next round starts at offset 1000 and asks for 700. A call interrupted by a signal is
    // repeated from the same offset.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throw UserError(systemError(path, "无法写入", errno));
        done += written;
    }
    // The bytes have to be on disk before the caller renames the file; otherwise a power cut could
    // leave the final name on an empty or partial file.
    if (::fsync(fd) != 0) throw UserError(systemError(path, "无法写入磁盘", errno));
    // close can report a late write error, so its result counts. fd becomes -1 before the throw,
    // which keeps the guard from closing the same number a second time.
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw UserError(systemError(path, "无法关闭", errno));
}

// Flushing a file does not flush its directory entry. This makes the renames in writeIdentityFiles
// themselves last through a power cut.
void syncFolder(const QString &folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw UserError(systemError(folder, "无法打开", errno));
    const int synced = ::fsync(fd);
    // Kept before close, which may change errno.
    const int error = errno;
    ::close(fd);
    if (synced != 0) throw UserError(systemError(folder, "无法写入磁盘", error));
}

QByteArray readWholeFile(const QString &path) {
    QFile file(path);
    // Builds the exception when called, so that it carries the error the file has at that moment.
    const auto fail = [&] {
        return UserError(QStringLiteral("无法读取“%1”：%2").arg(path, platform::systemErrorText(file.errorString())));
    };
    if (!file.open(QIODevice::ReadOnly)) throw fail();
    QByteArray bytes = file.readAll();
    // readAll has no failure result of its own and may return just part of the data, so the error
    // state is checked before the bytes are used.
    if (file.error() != QFileDevice::NoError) throw fail();
    return bytes;
}

// What generateIdentity hands back from its worker. A non-empty error means both PEM texts are
// empty, so load checks it first.
struct GeneratedIdentity {
    QByteArray keyPem;
    QByteArray certificatePem;
    QString error; // set instead of throwing: only QException crosses a QFuture
};

// Makes a 2048-bit RSA key with public exponent 65537. The context has to be initialised for key
// generation before parameters can be set on it.
PKey generateKey() {
    PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0) throw UserError(errorText("RSA key generation"));
    unsigned int bits = 2048;
    unsigned int exponent = 65537;
    // The parameters hold pointers to bits and exponent, so both variables have to live until the
    // set_params call has read them.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_PKEY_CTX_set_params(context.get(), params) <= 0) throw UserError(errorText("RSA key generation"));
    EVP_PKEY *generated = nullptr;
    if (EVP_PKEY_keygen(context.get(), &generated) <= 0) throw UserError(errorText("RSA key generation"));
    // The caller of EVP_PKEY_keygen owns the new key; PKey takes over that ownership here.
    return PKey(generated);
}

// Builds a PKCS#10 request that carries the subject and public key to selfSign; it is not stored.
// The chain of conditions stops at the first failing call, and signing stands last because the
// signature covers the fields set before it.
X509Request buildRequest(EVP_PKEY *key) {
    X509Request request(X509_REQ_new());
    X509Name subject(X509_NAME_new());
    // Version 0 encodes PKCS#10 version 1. In the name entry, length -1 means "up to the
    // terminating zero", and position -1 with set 0 appends the entry as a component of its own.
    if (!request || !subject || X509_REQ_set_version(request.get(), 0) != 1 ||
        X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char *>(kCommonName), -1, -1, 0) != 1 ||
        X509_REQ_set_subject_name(request.get(), subject.get()) != 1 || X509_REQ_set_pubkey(request.get(), key) != 1 ||
        X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0)
        throw UserError(errorText("certificate signing request"));
    return request;
}

// Subject and issuer are the same name, and the key that signs belongs to the public key inside,
// which makes the certificate self-signed. As in buildRequest, signing comes last: a field changed
// afterwards would invalidate the signature.
Certificate selfSign(X509_REQ *request, EVP_PKEY *key) {
    Certificate certificate(X509_new());
    // Both pointers are borrowed from the request and must not be freed here. The certificate
    // setters take their own copy or reference, so the request may go before the certificate does.
    X509_NAME *subject = X509_REQ_get_subject_name(request);
    EVP_PKEY *publicKey = X509_REQ_get0_pubkey(request);
    if (!certificate || !subject || !publicKey || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) != 1 ||
        X509_set_subject_name(certificate.get(), subject) != 1 ||
        X509_set_issuer_name(certificate.get(), subject) != 1 || X509_set_pubkey(certificate.get(), publicKey) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidityDays, 0, nullptr) ||
        X509_sign(certificate.get(), key, EVP_sha256()) <= 0)
        throw UserError(errorText("self-signed certificate"));
    return certificate;
}

// Runs on a worker: the new key pair and its certificate, both as PEM text.
GeneratedIdentity generateIdentity() {
    // OpenSSL's error queue belongs to the thread and pool threads are reused, so errors left by
    // an earlier task would otherwise show up in this one's text.
    ERR_clear_error();
    try {
        const PKey key = generateKey();
        const X509Request request = buildRequest(key.get());
        const Certificate certificate = selfSign(request.get(), key.get());

        // The traditional format gives an RSA key its own PKCS#1 PEM block. The null cipher leaves
        // it unencrypted, so the file mode is what keeps it private.
        Bio keyText(BIO_new(BIO_s_mem()));
        if (!keyText ||
            PEM_write_bio_PrivateKey_traditional(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw UserError(errorText("PEM encoding of the private key"));
        Bio certificateText(BIO_new(BIO_s_mem()));
        if (!certificateText || PEM_write_bio_X509(certificateText.get(), certificate.get()) != 1)
            throw UserError(errorText("PEM encoding of the certificate"));
        return {contents(keyText.get()), contents(certificateText.get()), {}};
    } catch (const std::exception &error) {
        // The qualified name selects the function that takes an exception, not openssl::errorText,
        // which reads the error queue.
        return {{}, {}, qn::errorText(error)};
    }
}

// Runs on a worker: writes both new files. A failure removes what this call created, so that a failed
// first start does not leave a single file behind that would block every later start.
QString writeIdentityFiles(const GeneratedIdentity &generated, const QString &folder, const QString &keyFile,
                           const QString &certificateFile) {
    // Both are written in full under their ".new" names first, then put in place, the certificate last: a start
    // cut off in between leaves a key and a finished certificate beside it, which the next load puts in place.
    const QString newKey = keyFile + QStringLiteral(".new");
    const QString newCertificate = certificateFile + QStringLiteral(".new");
    try {
        // Leftovers of an earlier attempt have to go, since writePrivateFile refuses a name that
        // exists.
        QFile::remove(newKey);
        QFile::remove(newCertificate);
        writePrivateFile(newKey, generated.keyPem);
        writePrivateFile(newCertificate, generated.certificatePem);
        // rename replaces the name in one step, so no reader sees a half-written key under the
        // final name.
        if (::rename(QFile::encodeName(newKey).constData(), QFile::encodeName(keyFile).constData()) != 0)
            throw UserError(systemError(keyFile, "无法创建", errno));
        if (::rename(QFile::encodeName(newCertificate).constData(), QFile::encodeName(certificateFile).constData()) !=
            0)
            throw UserError(systemError(certificateFile, "无法创建", errno));
        syncFolder(folder);
        return {};
    } catch (const std::exception &error) {
        for (const QString &path : {newKey, newCertificate}) QFile::remove(path);
        // A key without its certificate would make every later load fail. If just syncFolder
        // failed, the certificate is already in place, so the pair stays for the next load to use.
        if (!QFileInfo::exists(certificateFile)) QFile::remove(keyFile);
        return qn::errorText(error);
    }
}

// A first start cut off between putting the key and the certificate in place: the certificate, written in full
// before the key was moved, goes in place now. Leftovers of a creation cut off earlier go.
void finishInterruptedCreation(const QString &keyFile, const QString &certificateFile) {
    const QString newKey = keyFile + QStringLiteral(".new");
    const QString newCertificate = certificateFile + QStringLiteral(".new");
    const bool hasKey = QFileInfo::exists(keyFile);
    const bool hasCertificate = QFileInfo::exists(certificateFile);
    // A failed rename needs no handling here: load looks at both files again and reports the
    // identity as incomplete. A certificate without a key is left untouched for the same report.
    if (hasKey && !hasCertificate && QFileInfo::exists(newCertificate))
        ::rename(QFile::encodeName(newCertificate).constData(), QFile::encodeName(certificateFile).constData());
    else if (!hasKey && !hasCertificate)
        for (const QString &path : {newKey, newCertificate}) QFile::remove(path);
}

// The DER bytes of the certificate file: PEM labels and all white space removed, the rest Base64.
QByteArray certificateDer(const QString &certificateFile) {
    static const QRegularExpression labelsAndSpace(QStringLiteral("-----[^-]+-----|\\s"));
    const QString text = QString::fromUtf8(readWholeFile(certificateFile)).remove(labelsAndSpace);
    // toLatin1 turns characters outside Latin-1 into "?", which is not Base64, so such a file is
    // rejected here instead of being decoded around the bad character.
    auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        throw UserError(certificateFile + QStringLiteral(": the certificate is not valid Base64"));
    return std::move(decoded.decoded);
}

// Runs a step that reads a file and names the file in its failure.
template <typename Step>
auto readingFile(const QString &path, Step step) {
    try {
        return step();
    } catch (const UserError &error) {
        // A message that already starts with the path goes on unchanged, so the path is not put in
        // front twice. Exceptions other than UserError pass through.
        if (error.text().startsWith(path)) throw;
        throw UserError(path + QStringLiteral(": ") + error.text());
    }
}

// Takes the same DER bytes that load hashed, so the certificate shown to peers is the one the
// device id was computed from.
QSslConfiguration makeServerConfiguration(const QString &keyFile, const QString &certificateFile,
                                          const QByteArray &der) {
    const Certificate certificate = readingFile(certificateFile, [&] { return readCertificate(der); });
    const PKey key = readingFile(keyFile, [&] { return readPrivateKey(readWholeFile(keyFile)); });
    ERR_clear_error();
    // Compares the public key in the certificate with the one in the key file, which catches a
    // pair mixed from two backups.
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        throw UserError(errorText("the private key does not match the certificate"));
    // QSslKey is told below that the key is RSA, so a matching pair of another type has to stop
    // here.
    if (!EVP_PKEY_is_a(key.get(), "RSA")) throw UserError(keyFile + QStringLiteral(": not an RSA private key"));

    // Hand Qt the key OpenSSL just checked, in the encoding it reads for RSA keys.
    Bio keyText(BIO_new(BIO_s_mem()));
    if (!keyText ||
        PEM_write_bio_PrivateKey_traditional(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw UserError(errorText("PEM encoding of the private key"));
    const QSslKey qtKey(contents(keyText.get()), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    const QSslCertificate qtCertificate(der, QSsl::Der);
    // Qt's constructors do not throw on data they cannot read; they yield null objects, which
    // would otherwise surface as failed handshakes later.
    if (qtKey.isNull() || qtCertificate.isNull())
        throw UserError(QStringLiteral("the TLS backend cannot use the identity's key or certificate"));

    // A copy, so the changes below do not affect the application's default configuration.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({});
    configuration.setLocalCertificate(qtCertificate);
    configuration.setPrivateKey(qtKey);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificate is asked
    http::useDeviceCiphers(configuration);
    return configuration;
}

} // namespace

// `folder` is a reference that is used again after the first co_await, so the caller's string has
// to outlive the task.
QCoro::Task<DeviceIdentity> DeviceIdentity::load(const QString &folder) {
    makeFolder(folder);
    DeviceIdentity identity;
    identity.keyFile = folder + QStringLiteral("/identity.key");
    identity.certificateFile = folder + QStringLiteral("/identity.crt");

    finishInterruptedCreation(identity.keyFile, identity.certificateFile);
    // Checked after the repair step, which may just have put the certificate in place.
    const bool hasKey = QFileInfo::exists(identity.keyFile);
    const bool hasCertificate = QFileInfo::exists(identity.certificateFile);
    // With one file gone, generating a new pair would give the device another id, and peers that
    // pinned the old one would no longer recognise it. Load therefore stops and leaves the
    // remaining file alone.
    if (hasKey != hasCertificate) throw UserError(QString::fromUtf16(kIncomplete));

    // Both flags are equal from here on, so no key also means no certificate, as
    // writeIdentityFiles needs for its cleanup.
    if (!hasKey) {
        const GeneratedIdentity generated = co_await QtConcurrent::run(&generateIdentity);
        if (!generated.error.isEmpty()) throw UserError(generated.error);
        // QtConcurrent::run copies its arguments, so the worker does not depend on this
        // coroutine's variables.
        const QString failure = co_await QtConcurrent::run(&writeIdentityFiles, generated, folder, identity.keyFile,
                                                           identity.certificateFile);
        if (!failure.isEmpty()) throw UserError(failure);
    }

    const QByteArray der = certificateDer(identity.certificateFile);
    identity.id = DeviceId::ofCertificate(der);
    identity.serverConfiguration = makeServerConfiguration(identity.keyFile, identity.certificateFile, der);
    co_return identity;
}

} // namespace qn
