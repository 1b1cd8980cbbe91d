#include "core/UserError.h"
#include "core/identity/DeviceIdentity.h"
#include "core/identity/OpenSsl.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <ctime>
#include <exception>
#include <optional>
#include <sys/stat.h>

using qn::DeviceIdentity;
using qn::test::readFile;
using qn::test::run;
using qn::test::writeFile;

namespace {

const QString kIncomplete = QStringLiteral("设备身份文件不完整，请从备份恢复");

struct Generated {
    QString folder;
    QString id;
    QByteArray key;
    QByteArray certificate;
};

// Runs a load to its end and rethrows its failure. The failure is caught inside a wrapping task first:
// QCoro 0.8's waitFor never returns when the task it waits for throws.
struct Outcome {
    std::optional<DeviceIdentity> identity;
    std::exception_ptr failure;
};

QCoro::Task<Outcome> settled(QString folder) {
    Outcome outcome;
    try {
        outcome.identity = co_await DeviceIdentity::load(folder);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

DeviceIdentity load(const QString &folder) {
    Outcome outcome = run(settled(folder));
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    return std::move(*outcome.identity);
}

Generated generateIn(const QString &folder) {
    const DeviceIdentity identity = load(folder);
    return {folder, identity.id, readFile(identity.keyFile), readFile(identity.certificateFile)};
}

// Key generation is slow, so the tests share two identities generated once and copy their files around.
struct Shared {
    QTemporaryDir root;
    Generated first = generateIn(root.path() + QStringLiteral("/missing/parents/data"));
    Generated other = generateIn(root.path() + QStringLiteral("/other"));
};

const Shared &shared() {
    static const Shared instance;
    return instance;
}

unsigned modeOf(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return ~0u;
    return info.st_mode & 07777;
}

// What the standard tools make of the certificate file.
QString fingerprintByOpenSslTool(const QString &certificateFile) {
    QProcess openssl, sha256sum;
    openssl.setStandardOutputProcess(&sha256sum);
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"), certificateFile,
                                              QStringLiteral("-outform"), QStringLiteral("der")});
    sha256sum.start(QStringLiteral("sha256sum"), {});
    if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0 || !sha256sum.waitForFinished(10000)) return {};
    return QString::fromLatin1(sha256sum.readAllStandardOutput()).section(u' ', 0, 0);
}

qn::openssl::Certificate certificateFromPem(const QByteArray &pem) {
    qn::openssl::Bio input(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    return qn::openssl::Certificate(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
}

QString nameText(const X509_NAME *name) {
    char buffer[256];
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

class DeviceIdentityTest : public ::testing::Test {
protected:
    QTemporaryDir temp;

    // A fresh data folder holding the given files; a null array leaves that file out.
    QString folderWith(const QByteArray &key, const QByteArray &certificate,
                       const QString &name = QStringLiteral("data")) {
        const QString folder = temp.path() + u'/' + name;
        QDir().mkpath(folder);
        if (!key.isNull()) writeFile(folder + QStringLiteral("/identity.key"), key);
        if (!certificate.isNull()) writeFile(folder + QStringLiteral("/identity.crt"), certificate);
        return folder;
    }

    // Runs a load that must fail and returns its text.
    static QString failureOf(const QString &folder) {
        try {
            load(folder);
        } catch (const qn::UserError &error) {
            return error.text();
        }
        ADD_FAILURE() << "the load did not fail";
        return {};
    }
};

TEST(DeviceId, OnlyDeviceIdsAreMade) {
    const QString valid = qn::DeviceId::ofCertificate("abc").text();
    const std::vector<std::pair<QString, bool>> cases{
        {valid, true},
        {valid.toUpper(), false},
        {valid.left(63), false},
        {valid + u'0', false},
        {valid.left(63) + u'g', false},
        {QString(), false},
        {QString(64, u'0'), true},
    };
    for (const auto &[text, made] : cases) {
        const std::optional<qn::DeviceId> id = qn::DeviceId::from(text);
        EXPECT_EQ(id.has_value(), made) << text.toStdString();
        if (id) {
            EXPECT_EQ(id->text(), text);
        }
    }
    EXPECT_TRUE(qn::DeviceId().isNull());
}

TEST(CertificateId, IsTheLowercaseHexSha256OfTheBytes) {
    EXPECT_EQ(qn::DeviceId::ofCertificate({}),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(qn::DeviceId::ofCertificate("abc"),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(DeviceIdentityTest, FirstLoadCreatesPrivateFilesWhoseIdStaysTheSame) {
    const Generated &first = shared().first;
    EXPECT_EQ(modeOf(first.folder), 0700u);
    EXPECT_EQ(modeOf(QFileInfo(first.folder).path()), 0700u); // missing parents too
    EXPECT_EQ(modeOf(first.folder + QStringLiteral("/identity.key")), 0600u);
    EXPECT_EQ(modeOf(first.folder + QStringLiteral("/identity.crt")), 0600u);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(first.id).hasMatch())
        << first.id.toStdString();
    EXPECT_TRUE(first.key.startsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_TRUE(first.certificate.startsWith("-----BEGIN CERTIFICATE-----\n"));
    const QList<QByteArray> lines = first.certificate.trimmed().split('\n');
    for (qsizetype i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64) << "line " << i;

    EXPECT_EQ(fingerprintByOpenSslTool(first.folder + QStringLiteral("/identity.crt")), first.id);
    EXPECT_NE(shared().other.id, first.id);

    // A restart loads the same files unchanged.
    const DeviceIdentity again = load(first.folder);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(readFile(again.keyFile), first.key);
    EXPECT_EQ(readFile(again.certificateFile), first.certificate);
}

TEST_F(DeviceIdentityTest, CertificateIsSelfSignedWithTheFixedFields) {
    const auto certificate = certificateFromPem(shared().first.certificate);
    ASSERT_TRUE(certificate);
    X509 *x = certificate.get();
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_get_ext_count(x), 0);

    const X509_NAME *subject = X509_get_subject_name(x);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_PRINTABLESTRING);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
              QByteArray("Quillnest Local Device"));
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), subject), 0) << nameText(X509_get_issuer_name(x)).toStdString();

    EVP_PKEY *publicKey = X509_get0_pubkey(x);
    ASSERT_NE(publicKey, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(publicKey, "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(publicKey), 2048);
    BIGNUM *exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);
    EXPECT_EQ(X509_verify(x, publicKey), 1); // signed by its own key

    const auto key = qn::openssl::readPrivateKey(shared().first.key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), publicKey), 1);

    int days = -1, seconds = -1;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 36500);
    EXPECT_EQ(seconds, 0);
    time_t hourAgo = std::time(nullptr) - 3600, inAMinute = std::time(nullptr) + 60;
    EXPECT_GT(X509_cmp_time(X509_get0_notBefore(x), &hourAgo), 0);
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &inAMinute), 0);
}

TEST_F(DeviceIdentityTest, LineBreaksInTheCertificateFileDoNotChangeTheId) {
    const Generated &first = shared().first;
    QByteArray crlf = first.certificate;
    crlf.replace("\n", "\r\n");
    QByteArray oneLine = first.certificate;
    oneLine.replace("\n", "");
    for (const QByteArray &text : {first.certificate, crlf, oneLine}) {
        const QString folder = folderWith(first.key, text, QString::number(qHash(text)));
        const DeviceIdentity identity = load(folder);
        EXPECT_EQ(identity.id, first.id) << text.left(40).toStdString();
    }
}

TEST_F(DeviceIdentityTest, OneFileWithoutTheOtherFailsAndIsNotRepaired) {
    const Generated &first = shared().first;
    for (const bool keepKey : {true, false}) {
        SCOPED_TRACE(keepKey ? "key only" : "certificate only");
        const QString folder =
            folderWith(keepKey ? first.key : QByteArray(), keepKey ? QByteArray() : first.certificate,
                       keepKey ? QStringLiteral("key") : QStringLiteral("crt"));
        EXPECT_EQ(failureOf(folder), kIncomplete);
        EXPECT_EQ(QFile::exists(folder + QStringLiteral("/identity.key")), keepKey);
        EXPECT_EQ(QFile::exists(folder + QStringLiteral("/identity.crt")), !keepKey);
    }
}

// A first start cut off while it put the new files in place (killed, power lost): the certificate written in full
// beside the key is put in place and the identity is the one made; leftovers of an earlier cut go.
TEST_F(DeviceIdentityTest, AFirstStartCutOffMidWayIsFinishedByTheNext) {
    const Generated &first = shared().first;
    const QString folder = folderWith(first.key, QByteArray(), QStringLiteral("cut"));
    writeFile(folder + QStringLiteral("/identity.crt.new"), first.certificate);
    EXPECT_EQ(load(folder).id, first.id);
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/identity.crt.new")));

    const QString earlier = folderWith(QByteArray(), QByteArray(), QStringLiteral("earlier"));
    writeFile(earlier + QStringLiteral("/identity.key.new"), first.key);
    const DeviceIdentity made = load(earlier);
    EXPECT_NE(made.id, first.id);
    EXPECT_FALSE(QFile::exists(earlier + QStringLiteral("/identity.key.new")));
}

TEST_F(DeviceIdentityTest, DeletingBothFilesCreatesANewIdentity) {
    const Generated &first = shared().first;
    const QString folder = folderWith(first.key, first.certificate);
    EXPECT_EQ(load(folder).id, first.id);
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/identity.key")));
    ASSERT_TRUE(QFile::remove(folder + QStringLiteral("/identity.crt")));

    const DeviceIdentity renewed = load(folder);
    EXPECT_NE(renewed.id, first.id);
    EXPECT_EQ(renewed.id, qn::DeviceId::ofCertificate(renewed.serverConfiguration.localCertificate().toDer()));
    EXPECT_EQ(fingerprintByOpenSslTool(renewed.certificateFile), renewed.id);
}

TEST_F(DeviceIdentityTest, BrokenFilesFailTheLoadAndAreLeftAlone) {
    const Generated &first = shared().first;
    const Generated &other = shared().other;

    // The first key again, under a passphrase: it must fail instead of asking for one.
    const auto key = qn::openssl::readPrivateKey(first.key);
    qn::openssl::Bio encrypted(BIO_new(BIO_s_mem()));
    char passphrase[] = "secret";
    ASSERT_EQ(PEM_write_bio_PrivateKey(encrypted.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr, passphrase),
              1);

    const struct {
        const char *name;
        QByteArray key, certificate;
        const char *expected; // a part of the failure text
    } cases[] = {
        {"key of another identity", other.key, first.certificate, "does not match"},
        {"garbage certificate", first.key,
         "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n", "Base64"},
        {"empty certificate", first.key, "", "Base64"},
        {"Base64 that is no certificate", first.key, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         "certificate"},
        {"two certificates", first.key, first.certificate + other.certificate, "certificate"},
        {"garbage key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", first.certificate,
         "private key"},
        {"encrypted key", qn::openssl::contents(encrypted.get()), first.certificate, "private key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = folderWith(c.key, c.certificate, QString::fromUtf8(c.name));
        const QString text = failureOf(folder);
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.expected))) << text.toStdString();
        EXPECT_EQ(readFile(folder + QStringLiteral("/identity.key")), c.key);
        EXPECT_EQ(readFile(folder + QStringLiteral("/identity.crt")), c.certificate);
    }

    // A data folder that cannot be created.
    writeFile(temp.path() + QStringLiteral("/file"), "x");
    EXPECT_EQ(failureOf(temp.path() + QStringLiteral("/file/data")),
              QStringLiteral("无法创建文件夹“%1/file”：不是文件夹").arg(temp.path()));
}

TEST_F(DeviceIdentityTest, ServerConfigurationServesTheIdentityOverTls) {
    const Generated &first = shared().first;
    const DeviceIdentity identity = load(folderWith(first.key, first.certificate));
    const QSslConfiguration &configuration = identity.serverConfiguration;
    EXPECT_TRUE(configuration.caCertificates().isEmpty());
    EXPECT_EQ(configuration.peerVerifyMode(), QSslSocket::VerifyNone);
    EXPECT_EQ(qn::DeviceId::ofCertificate(configuration.localCertificate().toDer()), first.id);
    EXPECT_EQ(configuration.privateKey(), QSslKey(first.key, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey));

    QSslServer server;
    server.setSslConfiguration(configuration);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QSslSocket client;
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    ASSERT_TRUE(qn::test::waitUntil(
        [&] { return client.isEncrypted() || client.state() == QAbstractSocket::UnconnectedState; }));
    ASSERT_TRUE(client.isEncrypted()) << client.errorString().toStdString();
    EXPECT_EQ(qn::DeviceId::ofCertificate(client.peerCertificate().toDer()), first.id);
    const QSsl::SslProtocol protocol = client.sessionProtocol();
    EXPECT_TRUE(protocol == QSsl::TlsV1_2 || protocol == QSsl::TlsV1_3) << int(protocol);
}

} // namespace
