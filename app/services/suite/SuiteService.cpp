/*
 * Fetches the release manifest from the update server, offers a version newer than the running
 * one, and downloads, checks and hands its image to the host over the method channel. initialize
 * must come first: it sets the running version and m_ready, without which request and install
 * fail. checkUpdate fills `available`; install works from a copy of it and calls download, which
 * returns only when size and hash match. The flags checking and installing turn away overlapping
 * runs. The coroutines hold a QPointer to the service and test it after a wait, because the
 * service may be destroyed meanwhile.
 */
#include "SuiteService.h"

#include "core/UserError.h"
#include "core/files/FileWork.h"
#include "core/files/Worker.h"
#include "core/http/Client.h"
#include "core/http/Errors.h"
#include "core/update/ReleaseManifest.h"
#include "embedder/ChannelError.h"
#include "embedder/ChannelTasks.h"
#include "embedder/PackageInfoService.h"
#include "embedder/SystemErrors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <unistd.h>

namespace qn {

namespace {

constexpr char kManifestPath[] = "/updates/quillnest/latest.json";
constexpr char kImagePath[] = "/updates/quillnest/";
// The release build names its update server; a build without one makes no checks of its own.
#ifndef QN_UPDATE_SERVER
#define QN_UPDATE_SERVER ""
#endif
constexpr char kDefaultServer[] = QN_UPDATE_SERVER;

// The caller supplies the error text, so a missing member and one of another type are reported
// alike, in words that fit the place of use.
QString stringMember(const Json &object, const char *key, const char *failure) {
    const Json &value = member(object, key);
    if (!value.is_string()) throw UserError(failure);
    return fromUtf8(value.get<std::string>());
}

// The notes as text: a string as it is, anything else in its JSON form ("null" when missing).
QString notesText(const Json &manifest) {
    const Json &notes = member(manifest, "notes");
    return notes.is_string() ? fromUtf8(notes.get<std::string>()) : fromUtf8(notes.dump());
}

// JSON may carry a size as an unsigned, signed or floating number. 1048576 and 1048576.0 both give
// 1048576; -1, 1.5 and the text "12" give nothing.
std::optional<qint64> wholeNumber(const Json &value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // A larger value would turn negative in the cast, so it falls through to the empty result.
        if (n <= std::uint64_t(std::numeric_limits<qint64>::max())) return qint64(n);
    } else if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0) return n;
    } else if (value.is_number_float()) {
        const double n = value.get<double>();
        // Up to 9e15, which is below 2^53, a double holds whole numbers exactly. NaN fails the
        // first comparison.
        if (n >= 0 && n <= 9e15 && std::floor(n) == n) return qint64(n);
    }
    return std::nullopt;
}

} // namespace

// The first non-empty address wins: environment, then settings, then build. The https test comes
// after that choice and does not fall back, so an http address in the environment leaves the
// server empty even when the settings hold a good one.
UpdateSource UpdateSource::configured() {
    UpdateSource source;
    QString server = qEnvironmentVariable("QUILLNEST_UPDATE_SERVER");
    if (server.isEmpty())
        server = QSettings(QStringLiteral("mossgrid"), QStringLiteral("quillnest"))
                     .value(QStringLiteral("updateServer"))
                     .toString();
    if (server.isEmpty()) server = QString::fromUtf8(kDefaultServer);
    // Only an https origin: anything else leaves the service without a server.
    const QUrl url(server, QUrl::StrictMode);
    if (url.isValid() && url.scheme() == u"https" && !url.host().isEmpty()) source.server = url;
    QFile key(QStringLiteral(":/assets/update-public.pem"));
    if (key.open(QIODevice::ReadOnly)) source.publicKeyPem = key.readAll();
    source.authorities = QSslCertificate::fromPath(QStringLiteral(":/assets/server-ca.pem"), QSsl::Pem);
    source.tempFolder = QDir::tempPath();
    return source;
}

// Limits not set here keep the defaults of http::Limits. The manifest is read as one body, the
// image in chunks, hence the different gap limits of the two sets.
http::Limits SuiteService::defaultManifestLimits() {
    http::Limits limits;
    limits.connect = std::chrono::seconds(12);
    limits.open = std::chrono::seconds(15);
    limits.head = std::chrono::seconds(20);
    limits.jsonGap = std::chrono::seconds(20);
    return limits;
}

http::Limits SuiteService::defaultImageLimits() {
    http::Limits limits;
    limits.connect = std::chrono::seconds(12);
    limits.open = std::chrono::hours(24); // the connection time-out alone bounds the opening
    limits.head = std::chrono::seconds(30);
    limits.dataGap = std::chrono::seconds(30);
    return limits;
}

void SuiteService::removeStaleDownloads(const QString &folder, std::chrono::seconds age) {
    // One cut-off in UTC serves for all folders. With an age of 24 hours at Tuesday noon, a folder
    // last changed on Monday at 11:00 goes and one from Monday at 13:00 stays.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-age.count());
    const QFileInfoList found = QDir(folder).entryInfoList({QStringLiteral("quillnest-update-*")},
                                                           QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &item : found) {
        // Folders of this user only, never through a link, untouched for long enough.
        if (item.isSymLink() || item.ownerId() != ::getuid() || item.lastModified().toUTC() > before) continue;
        QDir(item.filePath()).removeRecursively();
    }
}

SuiteService::SuiteService(channel::MethodChannel &channel, UpdateSource source, QObject *parent)
    : QObject(parent), m_channel(channel), m_source(std::move(source)) {}

// Harmless after an explicit dispose, which returns at once the second time.
SuiteService::~SuiteService() { dispose(); }

// Relies on checkUpdate, which stores a manifest only after reading its version as a string; the
// get would throw on another type.
QString SuiteService::offeredVersion() const {
    return available ? fromUtf8(member(*available, "version").get<std::string>()) : QString();
}

void SuiteService::notify() {
    if (!disposed) Q_EMIT changed();
}

// Clients that have been destroyed stay in the list as null pointers until the next newClient, so
// they are left out of the count.
int SuiteService::activeClients() const {
    return int(std::count_if(m_clients.begin(), m_clients.end(), [](const auto &client) { return !client.isNull(); }));
}

// The caller owns the client; m_clients only watches it so that dispose can abort it. Dropping the
// null entries first keeps the list from growing with every periodic check.
std::unique_ptr<http::Client> SuiteService::newClient(const http::Limits &limits) {
    auto client = std::make_unique<http::Client>(m_source.authorities, limits);
    std::erase_if(m_clients, [](const auto &kept) { return kept.isNull(); });
    m_clients.emplace_back(client.get());
    return client;
}

QCoro::Task<> SuiteService::initialize(platform::PackageInfoService *package) {
    // 1, 2. Without the version or the client the service makes no checks of its own.
    try {
        // Thrown into the catch just below: a missing package is logged like a failed read, and
        // m_ready stays false.
        if (!package) throw UserError("无法读取版本信息");
        version = package->version();
    } catch (const std::exception &error) {
        qWarning().noquote() << "update service:" << errorText(error);
        co_return;
    }
    notify();
    // Work folders of downloads that never finished, or of updates nobody cleared away.
    const QPointer<SuiteService> alive(this);
    // The folder is copied into the closure, so the worker thread never touches the service, which
    // may be destroyed while the sweep runs.
    auto sweep = [folder = m_source.tempFolder] { removeStaleDownloads(folder, std::chrono::hours(24)); };
    co_await onWorker(std::move(sweep));
    if (!alive || disposed) co_return;
    // Leaving before m_ready is set also leaves the timer unarmed. A check or install asked for by
    // button then ends with a failure text instead of a connection.
    if (m_source.server.host().isEmpty()) {
        qInfo("update checks are off: no update server is set");
        co_return;
    }
    m_ready = true;

    const QPointer<SuiteService> self(this);
    // 3, 4. A newer version found by the first check is installed at once.
    co_await checkUpdate();
    if (!self || disposed) co_return;
    if (available) co_await install();
    // Only destruction matters here; scheduleUpdate tests disposed itself.
    if (!self) co_return;
    // 5.
    scheduleUpdate();
}

// After its first wait this uses only locals, so it can finish or fail even when the service has
// gone. The HTTP status is not judged here but passed on in "_status" for the caller to test.
QCoro::Task<Json> SuiteService::request(QString path) {
    if (!m_ready) throw UserError("网络尚未准备好");
    const std::unique_ptr<http::Client> client = newClient(manifestLimits);
    const QString host = m_source.server.host();
    const int port = m_source.server.port(443);
    const http::ResponseHead head = co_await client->send(host, port, "GET", path.toUtf8());
    QByteArray body;
    try {
        body = co_await client->readBody(kManifestCap);
    } catch (const UserError &error) {
        // The size failure is recognised by its text and reworded; other failures pass through
        // unchanged.
        if (error.text() == QString::fromUtf8(http::kTooLargeText)) throw UserError("响应过大");
        throw;
    }
    Json object = Json::parse(body.begin(), body.end()); // throws on anything that is not UTF-8 JSON
    if (!object.is_object()) throw UserError("响应无效");
    // Written after parsing, so a "_status" sent by the server is replaced by the real one.
    object["_status"] = head.status;
    co_return object;
}

// Failures end in statusText and are not thrown. A failed check keeps an earlier offer; only a
// readable manifest that is not newer clears it.
QCoro::Task<> SuiteService::checkUpdate() {
    // 1, 2.
    if (checking || installing || disposed) co_return;
    checking = true;
    notify();

    const QPointer<SuiteService> self(this);
    bool failed = false;
    try {
        // 3.
        const Json envelope = co_await request(QString::fromLatin1(kManifestPath));
        if (!self) co_return;
        if (member(envelope, "_status") != Json(200)) throw UserError("更新服务暂不可用");
        // 4-7. Another release series is not for us: nothing changes.
        const QByteArray payload = update::verifiedPayload(envelope, update::rawPublicKey(m_source.publicKeyPem));
        // The manifest is read from the payload that verifiedPayload returned, not from the
        // envelope around it.
        if (const std::optional<Json> manifest = update::readManifest(payload)) {
            const Json &offered = member(*manifest, "version");
            // 8.
            const QString newer = fromUtf8(offered.get<std::string>());
            // Strictly newer: at version 1.2.0 an offer of 1.2.0 or 1.1.9 clears `available`.
            if (update::compareVersions(newer, version) > 0) {
                available = *manifest;
                statusText = QStringLiteral("发现新版本 ") + newer + u'\n' + notesText(*manifest);
            } else {
                available.reset();
                statusText = QStringLiteral("已是最新版本");
            }
        }
    } catch (const std::exception &error) {
        failed = true;
        if (self) qInfo().noquote() << "update check failed:" << errorText(error);
    }
    if (!self) co_return;
    if (failed) statusText = QStringLiteral("检查更新失败，请稍后重试");
    // 9.
    checking = false;
    notify();
}

// The entry is a reference into the manifest copy held by install, which waits for this call and
// so keeps it alive. Any failure is thrown to install, which removes the folder.
QCoro::Task<QString> SuiteService::download(const Json &entry, QString imagePath) {
    const QPointer<SuiteService> self(this);
    // 5, 6.
    const QString name = QFileInfo(imagePath).fileName();
    const std::unique_ptr<http::Client> client = newClient(imageLimits);
    const http::ResponseHead head = co_await client->send(m_source.server.host(), m_source.server.port(443), "GET",
                                                          (QString::fromLatin1(kImagePath) + name).toUtf8());
    // Tested before the file is created, so the body of an error reply never reaches the disk.
    if (head.status != 200) throw UserError("下载失败");
    const std::optional<qint64> size = wholeNumber(member(entry, "size"));
    if (!size) throw UserError("安装包名称无效");

    // 7, 8. Streamed to disk; the size bound is tested before each write.
    auto file = std::make_shared<QFile>(imagePath);
    // NewOnly refuses a file that already exists, so nothing is overwritten.
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw UserError(QStringLiteral("无法写入安装包：") + platform::systemErrorText(file->errorString()));
    qint64 total = 0;
    try {
        for (;;) {
            const QByteArray chunk = co_await client->readChunk();
            if (chunk.isEmpty()) break;
            total += chunk.size();
            // With a size of 1000 and chunks of 600 and 500 bytes, the total reaches 1100 and the
            // second chunk is not written.
            if (total > *size) throw UserError("安装包大小无效");
            // The closure shares ownership of the file, so it stays open for the worker whatever
            // happens to this coroutine. A short write counts as a failure.
            auto write = [file, chunk] { return file->write(chunk) == chunk.size(); };
            const bool written = co_await onWorker(std::move(write));
            if (!written)
                throw UserError(QStringLiteral("无法写入安装包：") + platform::systemErrorText(file->errorString()));
        }
    } catch (...) {
        file->close();
        throw;
    }
    // Closing flushes what QFile still buffers. The hash below opens the file by its path and
    // could otherwise miss the tail.
    file->close();

    // 9.
    if (total != *size) throw UserError("安装包校验失败");
    auto hash = [imagePath] { return files::hashFile(imagePath); };
    const std::optional<QString> digest = co_await onWorker(std::move(hash));
    const Json &expected = member(entry, "sha256");
    // A missing digest counts as a mismatch. The comparison is case-sensitive, so the manifest
    // must write the hash as hashFile does.
    if (!digest || !expected.is_string() || fromUtf8(expected.get<std::string>()) != *digest)
        throw UserError("安装包校验失败");
    co_return imagePath;
}

QCoro::Task<> SuiteService::install() {
    // 1, 2.
    if (!available || installing) co_return;
    installing = true;
    notify();

    const QPointer<SuiteService> self(this);
    // The references below point into this copy and stay valid across the waits, even if
    // `available` is reset.
    const Json manifest = *available;
    QString imagePath;
    QString failure;
    try {
        if (!m_ready) throw UserError("网络尚未准备好");
        // 3. The name is checked before anything is written or fetched.
        const Json &files = member(manifest, "files");
        // The entry is looked up by platform key. When "files" is no object, it is passed on
        // itself and refused by the next test.
        const Json &entry = files.is_object() ? member(files, m_source.platformKey.toUtf8().constData()) : files;
        if (!entry.is_object()) throw UserError("安装包名称无效");
        const QString name = stringMember(entry, "name", "安装包名称无效");
        // For linux-x86_64 this accepts "Quillnest-1.4.0-linux-x86_64.sqfs". The name becomes part
        // of a local path and of the request, so one with a folder in it must not pass.
        const QRegularExpression namePattern(QStringLiteral("^Quillnest-\\d+\\.\\d+\\.\\d+-%1\\.sqfs$")
                                                        .arg(QRegularExpression::escape(m_source.platformKey)));
        if (!namePattern.match(name).hasMatch()) throw UserError("安装包名称无效");
        // 4. A fresh folder of our own in the temporary directory.
        QByteArray folder = QDir(m_source.tempFolder).filePath(QStringLiteral("quillnest-update-XXXXXX")).toLocal8Bit();
        // mkdtemp replaces the X's in this buffer and makes the folder for this user alone. The
        // prefix must stay the one removeStaleDownloads searches for.
        if (!mkdtemp(folder.data()))
            throw UserError(QStringLiteral("无法创建下载文件夹：") + platform::systemErrorText(errno));
        m_downloadFolder = QString::fromLocal8Bit(folder);
        m_installAsked = false;
        imagePath = m_downloadFolder + u'/' + name;
        // 5-9.
        co_await download(entry, imagePath);
        if (!self) co_return;
        // 10.
        m_installAsked = true;
        try {
            co_await channel::call(m_channel, QStringLiteral("install"), channel::Value(imagePath));
        } catch (const channel::ChannelError &error) {
            throw UserError(error.code() + QStringLiteral("：") + error.message());
        }
        if (!self) co_return;
        // 11.
        statusText = QStringLiteral("正在重新启动…");
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (!self) co_return;
    if (!failure.isEmpty()) {
        statusText = QStringLiteral("更新未完成：") + failure;
        qInfo().noquote() << "update:" << statusText;
        // The download's folder goes with whatever it holds; the offer stays for another try.
        if (!m_downloadFolder.isEmpty()) QDir(m_downloadFolder).removeRecursively();
    }
    // 12.
    installing = false;
    notify();
}

// Each call replaces the timer by a new object. periodicCheck relies on that identity to tell
// whether it has been superseded.
void SuiteService::scheduleUpdate() {
    // 1, 2.
    if (m_updateTimer) {
        m_updateTimer->stop();
        // This can run inside the old timer's own timeout signal, where deleting it directly would
        // destroy the sender.
        m_updateTimer->deleteLater();
        m_updateTimer = nullptr;
    }
    if (disposed) return;
    // 3.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(std::chrono::minutes(checkMinutes));
    m_updateTimer = timer;
    connect(timer, &QTimer::timeout, this, [this, timer] {
        auto running = periodicCheck(timer);
        Q_UNUSED(running);
    });
    timer->start();
}

QCoro::Task<> SuiteService::periodicCheck(QTimer *timer) {
    // 4. The next period counts from the end of this check.
    const QPointer<SuiteService> self(this);
    co_await checkUpdate();
    // If setCheckMinutes re-armed during the check, the pointers differ and this chain ends,
    // leaving a single timer. After dispose the member is null and nothing is armed.
    if (self && m_updateTimer == timer) scheduleUpdate();
}

// The type is tested as well because QVariant would also convert the text "15" or round 2.6 to 3.
void SuiteService::setCheckMinutes(const QVariant &minutes) {
    bool whole = false;
    const qlonglong value = minutes.toLongLong(&whole);
    const bool integral = minutes.typeId() == QMetaType::Int || minutes.typeId() == QMetaType::LongLong ||
                          minutes.typeId() == QMetaType::UInt || minutes.typeId() == QMetaType::ULongLong;
    if (!integral || !whole || value < 1 || value > 1440 || value == checkMinutes) return;
    checkMinutes = int(value);
    if (m_updateTimer) scheduleUpdate(); // armed: the next check is one new period away
}

void SuiteService::dispose() {
    if (disposed) return;
    // Set first, so that coroutines woken by the aborts below find notify silent and arm no new
    // timer.
    disposed = true;
    if (m_updateTimer) {
        m_updateTimer->stop();
        m_updateTimer->deleteLater();
        m_updateTimer = nullptr;
    }
    // Transfers in flight end at once, as failures nobody hears of.
    for (const auto &client : m_clients)
        if (client) client->abort();
    m_clients.clear();
    // A download cut off by quitting leaves nothing in the temporary folder; one handed to the installer is its.
    if (installing && !m_installAsked && !m_downloadFolder.isEmpty()) QDir(m_downloadFolder).removeRecursively();
    disconnect(this, &SuiteService::changed, nullptr, nullptr);
}

// The task starts at the call and goes on after its handle is dropped. Its failures end in
// statusText, so nobody needs to wait for it; the same holds for installTool.
void SuiteService::checkTool() {
    auto running = checkUpdate();
    Q_UNUSED(running);
}

void SuiteService::installTool() {
    auto running = install();
    Q_UNUSED(running);
}

} // namespace qn
