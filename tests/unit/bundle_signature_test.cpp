// The real signer (scripts/sign-bundle) against the real verifier.
#include "host/install/BundleSignature.h"
#include "host/install/InstallationError.h"

#include "TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using namespace qn::host;
using namespace Qt::StringLiterals;
using qn::test::readFile;
using qn::test::runProgram;
using qn::test::writeFile;

namespace {

// Runs the signing script on the bundle folder with the path of a private key. The result is the
// script's exit status, where 0 means signed. QN_SOURCE_DIR is joined to the path while compiling,
// so it has to be defined as a quoted string.
int sign(const QString &bundle, const QString &key) {
    return runProgram(QStringLiteral(QN_SOURCE_DIR "/scripts/sign-bundle"), {bundle, key});
}

// The text verifyBundle refused with, or "" when it accepted.
std::string refusal(const QString &bundle, const QByteArray &publicKey) {
    // Only an InstallationError becomes text. Any other exception leaves this helper and fails the
    // test, so it can't pass for an ordinary refusal.
    try {
        verifyBundle(bundle, publicKey);
        return {};
    } catch (const InstallationError &error) {
        return error.message().toStdString();
    }
}

// Shares two key pairs across the suite, while each test gets its own temporary folder and builds
// its bundle there.
class BundleSignatureTest : public ::testing::Test {
protected:
    static inline QTemporaryDir *keys = nullptr;
    static inline QByteArray publicKey, otherPublicKey;

    // Has openssl write an Ed25519 private key under the given name, then derives the public half
    // beside it: "key.pem" gives "key.pem.pub". The checks are EXPECT because ASSERT can't be used
    // in a function that returns a value.
    static QByteArray makeKey(const QString &name) {
        const QString path = keys->filePath(name);
        EXPECT_EQ(runProgram(u"openssl"_s, {u"genpkey"_s, u"-algorithm"_s, u"ed25519"_s, u"-out"_s, path}), 0);
        EXPECT_EQ(runProgram(u"openssl"_s, {u"pkey"_s, u"-in"_s, path, u"-pubout"_s, u"-out"_s, path + u".pub"_s}), 0);
        return readFile(path + u".pub"_s);
    }
    static void SetUpTestSuite() {
        // The folder must exist before makeKey runs, since makeKey takes its paths from it.
        keys = new QTemporaryDir;
        publicKey = makeKey(u"key.pem"_s);
        otherPublicKey = makeKey(u"other.pem"_s);
    }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }

    QTemporaryDir folder;
    // Must stay declared after folder, whose path it uses while the members are initialised. The
    // space and the Chinese characters make the signer and the verifier handle such paths in every
    // test that builds here.
    QString bundle = folder.filePath(u"my apps/栗舟.app"_s);

    // A small bundle, signed with key.pem. The library is larger than the verifier's read buffer.
    void makeSignedBundle() {
        // 614400 bytes in a pattern that repeats every 251, starting 0, 7, 14, so the content is
        // the same on each run.
        QByteArray library(600 * 1024, '\0');
        for (qsizetype i = 0; i < library.size(); ++i) library[i] = char(i * 7 % 251);
        writeFile(bundle + u"/bin/quillnest"_s, "#!host\n");
        writeFile(bundle + u"/lib/libquillnest-app.so"_s, library);
        writeFile(bundle + u"/bundle.json"_s, R"({"identifier":"com.mossgrid.quillnest"})");
        writeFile(bundle + u"/share/icons/hicolor/48x48/apps/图 标.png"_s, "png");
        writeFile(bundle + u"/.hidden"_s, "");
        ASSERT_EQ(sign(bundle, keys->filePath(u"key.pem"_s)), 0);
    }
};

TEST_F(BundleSignatureTest, AcceptsAnIntactBundleSignedWithTheKey) {
    makeSignedBundle();
    EXPECT_EQ(refusal(bundle, publicKey), "");
    // The manifest lists every file outside _signature/ in byte order, with its SHA-256.
    const QByteArray manifest = readFile(bundle + u"/_signature/manifest"_s);
    // trimmed() takes off the final newline, which would otherwise give an empty sixth entry.
    const QList<QByteArray> lines = manifest.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[0].endsWith("  .hidden"));
    // A manifest line is 64 hex digits, two spaces and the path. This digest is the SHA-256 of
    // empty input, because .hidden is written with no content.
    EXPECT_EQ(lines[0].first(64), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(lines[4].endsWith("  share/icons/hicolor/48x48/apps/图 标.png"));
}

// Each case names a change, the function that makes it and the exact text expected, so a refusal
// for a different reason fails too.
TEST_F(BundleSignatureTest, RefusesEveryChangeAfterSigning) {
    const auto append = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(bytes);
    };
    struct Case {
        const char *name;
        std::function<void(const QString &)> spoil;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one byte of a file changed",
         [](const QString &b) {
             // ReadWrite keeps the existing content, so exactly one byte changes and the size
             // stays the same. At offset 512000 the pattern holds 512000 * 7 % 251 = 222, which
             // differs from 'x' (120).
             QFile file(b + u"/lib/libquillnest-app.so"_s);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.seek(500 * 1024);
             file.write("x");
         },
         "安装包中的文件已被改动（lib/libquillnest-app.so），已取消安装。"},
        {"a file added", [](const QString &b) { writeFile(b + u"/lib/libextra.so"_s, "extra"); },
         "安装包中有未签名的文件（lib/libextra.so），已取消安装。"},
        {"a file added in the signature folder", [](const QString &b) { writeFile(b + u"/_signature/x"_s, ""); },
         "安装包中有未签名的文件（_signature/x），已取消安装。"},
        {"a file removed", [](const QString &b) { QFile::remove(b + u"/bundle.json"_s); },
         "安装包缺少文件（bundle.json），已取消安装。"},
        {"a file changed and the manifest edited to match",
         [&](const QString &b) {
             append(b + u"/bin/quillnest"_s, "evil");
             QByteArray manifest = readFile(b + u"/_signature/manifest"_s);
             const QByteArray digest =
                 QCryptographicHash::hash(readFile(b + u"/bin/quillnest"_s), QCryptographicHash::Sha256).toHex();
             // The two leading spaces belong to the separator, so the digest is the 64 characters
             // just before the match. The new digest is equally long and the other lines keep
             // their place. With file and manifest in agreement again, only the signature over the
             // manifest can reveal the change.
             const qsizetype line = manifest.indexOf("  bin/quillnest\n") - 64;
             manifest.replace(line, 64, digest);
             writeFile(b + u"/_signature/manifest"_s, manifest);
         },
         "安装包签名无效，已取消安装。"},
        {"signed with another key", [](const QString &b) { ASSERT_EQ(sign(b, keys->filePath(u"other.pem"_s)), 0); },
         "安装包签名无效，已取消安装。"},
        {"signature not base64", [](const QString &b) { writeFile(b + u"/_signature/signature"_s, "@@@\n"); },
         "安装包签名无效，已取消安装。"},
        {"signature missing", [](const QString &b) { QFile::remove(b + u"/_signature/signature"_s); },
         "安装包缺少签名，已取消安装。"},
        {"signature folder missing", [](const QString &b) { QDir(b + u"/_signature"_s).removeRecursively(); },
         "安装包缺少签名，已取消安装。"},
        {"a symlink to a signed file",
         [](const QString &b) { QFile::link(u"quillnest"_s, b + u"/bin/quillnest-link"_s); },
         "安装包中有符号链接（bin/quillnest-link），已取消安装。"},
        {"a signed file replaced by a symlink",
         [](const QString &b) {
             // The file moves first, then a relative link takes its old name, so reading
             // bundle.json still gives the signed bytes. The link itself has to be refused, and
             // the message names it rather than the moved file.
             QFile::rename(b + u"/bundle.json"_s, b + u"/lib/bundle.json"_s);
             QFile::link(u"lib/bundle.json"_s, b + u"/bundle.json"_s);
         },
         "安装包中有符号链接（bundle.json），已取消安装。"},
        {"a FIFO", [](const QString &b) { ASSERT_EQ(::mkfifo(QFile::encodeName(b + u"/bin/pipe"_s), 0600), 0); },
         "安装包中有不支持的文件（bin/pipe），已取消安装。"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from an empty place, as files, links or the FIFO left by the previous case would
        // otherwise get into the next bundle.
        QDir(bundle).removeRecursively();
        makeSignedBundle();
        // The bundle must be accepted before it is spoiled, or the refusal below would prove
        // nothing about the change.
        ASSERT_EQ(refusal(bundle, publicKey), "");
        c.spoil(bundle);
        EXPECT_EQ(refusal(bundle, publicKey), c.expected);
    }
    // The last case left a FIFO in the bundle. It is rebuilt so that the wrong key is the only
    // reason to refuse.
    QDir(bundle).removeRecursively();
    makeSignedBundle();
    EXPECT_EQ(refusal(bundle, otherPublicKey), "安装包签名无效，已取消安装。");
    EXPECT_EQ(refusal(folder.filePath(u"nothing.app"_s), publicKey), "找不到安装包，已取消安装。");
}

TEST_F(BundleSignatureTest, TheSignerRefusesSymlinks) {
    writeFile(bundle + u"/bin/quillnest"_s, "#!host\n");
    ASSERT_TRUE(QFile::link(u"quillnest"_s, bundle + u"/bin/link"_s));
    EXPECT_NE(sign(bundle, keys->filePath(u"key.pem"_s)), 0);
    // A refused bundle must not be left with a signature file.
    EXPECT_FALSE(QFile::exists(bundle + u"/_signature/signature"_s));
}

// The key compiled into the program is the build's: a bundle signed with the build's development key verifies.
TEST_F(BundleSignatureTest, TrustsTheBuildsKey) {
    const QString devKey = QStringLiteral(QN_BINARY_DIR "/signing/dev-key.pem");
    EXPECT_EQ(trustedPublicKey(), readFile(QStringLiteral(QN_BINARY_DIR "/signing/trusted-public-key.pem")));
    const QString devPublicKey = QStringLiteral(QN_BINARY_DIR "/signing/dev-key.pub.pem");
    // The development key is of use only when its public half is byte for byte the trusted key.
    // Otherwise the bundle signed below could not verify, so the test is skipped.
    if (!QFile::exists(devKey) || !QFile::exists(devPublicKey) || readFile(devPublicKey) != trustedPublicKey())
        GTEST_SKIP() << "this build trusts a release key; no development key to sign with";
    writeFile(bundle + u"/bin/quillnest"_s, "#!host\n");
    ASSERT_EQ(sign(bundle, devKey), 0);
    EXPECT_EQ(refusal(bundle, trustedPublicKey()), "");
    // The same bundle under another key is refused, which shows that the acceptance above depended
    // on the key.
    EXPECT_EQ(refusal(bundle, otherPublicKey), "安装包签名无效，已取消安装。");
}

} // namespace
