/*
 * Walks the bundle folder, verifies one signature over the manifest, then holds the manifest
 * against the files found. The order matters: the manifest is parsed only after its signature has
 * verified, and files are hashed only once both sets of paths agree. Paths are compared as encoded
 * file-name bytes on both sides. A refusal leaves as an InstallationError, so a normal return is
 * the only sign of success.
 */
#include "BundleSignature.h"

#include "InstallationError.h"
#include "TrustedPublicKey.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;

namespace qn::host {
namespace {

// 1,048,576 bytes. A line with a 40-byte path takes 64 + 2 + 40 + 1 = 107 bytes, so about 9,800
// such files fit.
constexpr qint64 manifestCap = 1 << 20;
// A 64-byte signature is 88 characters of base64; the rest leaves room for surrounding whitespace,
// which is trimmed before decoding.
constexpr qint64 signatureCap = 4096;
const QString signatureFolder = u"_signature"_s;
const QString manifestName = u"_signature/manifest"_s;
const QString signatureName = u"_signature/signature"_s;

[[noreturn]] void refuse(const QString &text) { throw InstallationError(text); }
[[noreturn]] void refuseInvalid() { refuse(u"安装包签名无效，已取消安装。"_s); }

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a regular file for reading without following a symlink in its last component.
int openRegular(const QString &path, const QString &relative, struct stat &info) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) refuse(u"无法读取安装包中的文件（%1），已取消安装。"_s.arg(relative));
    // fstat asks about the descriptor, so the type belongs to the file actually opened, whatever
    // the path names by then. The close has to come before refuse, which throws while no Fd owns
    // the descriptor yet.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        refuse(u"安装包中有不支持的文件（%1），已取消安装。"_s.arg(relative));
    }
    return fd;
}

// A small file of the signature folder, whole; none when it does not exist.
std::optional<QByteArray> readSmall(const QString &bundle, const QString &relative, qint64 cap) {
    const QString path = bundle + u'/' + relative;
    struct stat info {};
    // Any lstat failure counts as absent, which verifyBundle reports as a missing signature. A
    // symlink gets past this line and is refused by openRegular.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    Fd file{openRegular(path, relative, info)};
    // openRegular has refilled `info` from the open file, so this size replaces the one lstat
    // gave. Exactly `cap` bytes is still accepted.
    if (info.st_size > cap) refuseInvalid();
    QByteArray bytes(info.st_size, Qt::Uninitialized);
    qint64 done = 0;
    // read may deliver less than asked, so it continues at `done`. A 0 here means the file shrank
    // after fstat; it is refused, because the rest of `bytes` is uninitialized. An empty file
    // skips the loop and gives an empty array, not nullopt.
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) refuse(u"无法读取安装包中的文件（%1），已取消安装。"_s.arg(relative));
        done += n;
    }
    return bytes;
}

// The lowercase hex SHA-256 of a file, read in pieces.
QByteArray sha256Hex(const QString &path, const QString &relative) {
    struct stat info {};
    Fd file{openRegular(path, relative, info)};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) refuseInvalid();
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), static_cast<size_t>(buffer.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse(u"无法读取安装包中的文件（%1），已取消安装。"_s.arg(relative));
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.constData(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) refuseInvalid();
    // Gives 64 lowercase characters, the only digest form parseManifest accepts, so the two can be
    // compared byte for byte.
    return QByteArray(reinterpret_cast<const char *>(digest), length).toHex();
}

bool signatureMatches(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKeyPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_mem_buf(publicKeyPem.constData(), publicKeyPem.size()),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        pem ? PEM_read_bio_PUBKEY(pem.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The key type is checked first, so a PEM key of another algorithm never reaches verification.
    // The digest argument is null because Ed25519 does its own hashing, and it verifies in one
    // call over the whole message, which is why the manifest is held in memory.
    const bool ok = key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 && context &&
                    EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                                     static_cast<size_t>(signature.size()),
                                     reinterpret_cast<const unsigned char *>(message.constData()),
                                     static_cast<size_t>(message.size())) == 1;
    // Failures above leave entries in OpenSSL's per-thread error queue; unrelated OpenSSL calls on
    // this thread could otherwise take them for their own.
    ERR_clear_error();
    return ok;
}

bool isLowerHex(QByteArrayView text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A relative path as the signer writes it: no leading "/", no empty, "." or ".." segments, outside _signature/.
bool isPlainRelative(const QByteArray &path) {
    if (path.isEmpty() || path.startsWith("_signature/")) return false;
    // "a//b" splits into "a", "" and "b" and is refused; a leading or trailing slash gives an
    // empty segment too.
    for (const QByteArray &segment : path.split('/'))
        if (segment.isEmpty() || segment == "." || segment == "..") return false;
    return true;
}

// The manifest's lines as path → digest. Anything but the signer's exact form is refused.
std::map<QByteArray, QByteArray> parseManifest(const QByteArray &manifest) {
    std::map<QByteArray, QByteArray> entries;
    if (manifest.isEmpty()) return entries;
    if (!manifest.endsWith('\n')) refuseInvalid();
    QByteArray previous;
    // Without chopped(1) the final newline would yield an empty last line. A blank line elsewhere
    // still fails the length check.
    for (const QByteArray &line : manifest.chopped(1).split('\n')) {
        // 67 is 64 hex digits, two spaces and at least one path byte. The length test must stay
        // first, since first(64) requires that many bytes.
        if (line.size() < 67 || line.mid(64, 2) != "  " || !isLowerHex(line.first(64))) refuseInvalid();
        const QByteArray path = line.mid(66);
        // Paths must rise strictly by byte value, "B" before "a", so a repeated path is refused as
        // well as a misplaced one.
        if (!isPlainRelative(path) || (!entries.empty() && path <= previous)) refuseInvalid();
        entries.emplace(path, line.first(64));
        previous = path;
    }
    return entries;
}

} // namespace

QByteArray trustedPublicKey() { return QByteArray(qnTrustedPublicKeyPem); }

void verifyBundle(const QString &bundle, const QByteArray &publicKeyPem) {
    const QFileInfo root(bundle);
    if (root.isSymLink()) refuse(u"安装包是符号链接，已取消安装。"_s);
    if (!root.isDir()) refuse(u"找不到安装包，已取消安装。"_s);
    const QString base = QDir::cleanPath(root.absoluteFilePath());

    // Every regular file of the bundle by its path bytes; symlinks and special files end the check at once.
    std::map<QByteArray, QString> files;
    // Hidden and System bring in dot files, special files and broken links, which would otherwise
    // go unseen and unchecked.
    QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // With base "/opt/x.app" (10 characters), "/opt/x.app/bin/a" becomes "bin/a".
        const QString relative = path.mid(base.size() + 1);
        // Must precede isDir and isFile, which follow links and would describe the target.
        if (info.isSymLink()) refuse(u"安装包中有符号链接（%1），已取消安装。"_s.arg(relative));
        if (info.isDir()) continue;
        if (!info.isFile()) refuse(u"安装包中有不支持的文件（%1），已取消安装。"_s.arg(relative));
        // These two cannot list themselves. Anything else in _signature/ is kept and ends up
        // refused as unsigned, since parseManifest admits no path there.
        if (relative == manifestName || relative == signatureName) continue;
        files.emplace(QFile::encodeName(relative), path);
    }

    const auto manifest = readSmall(base, manifestName, manifestCap);
    const auto signatureText = readSmall(base, signatureName, signatureCap);
    if (!manifest || !signatureText) refuse(u"安装包缺少签名，已取消安装。"_s);
    const auto decoded =
        QByteArray::fromBase64Encoding(signatureText->trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 64 || !signatureMatches(*manifest, decoded.decoded, publicKeyPem))
        refuseInvalid();

    const auto entries = parseManifest(*manifest);
    // This loop finds extra files and the next one missing files. Together they prove the sets
    // equal, so files.at below always finds its path.
    for (const auto &[path, file] : files)
        if (!entries.contains(path))
            refuse(u"安装包中有未签名的文件（%1），已取消安装。"_s.arg(QFile::decodeName(path)));
    for (const auto &[path, digest] : entries)
        if (!files.contains(path)) refuse(u"安装包缺少文件（%1），已取消安装。"_s.arg(QFile::decodeName(path)));
    for (const auto &[path, digest] : entries) {
        const QString relative = QFile::decodeName(path);
        if (sha256Hex(files.at(path), relative) != digest)
            refuse(u"安装包中的文件已被改动（%1），已取消安装。"_s.arg(relative));
    }
}

} // namespace qn::host
