/*
 * Serves a web page and a small JSON API through which browsers exchange texts and files with the
 * desktop app, under a token that forms the first path segment. start() makes the token and the
 * server; each request passes serve(), which checks the token, then route(), which finds the
 * visitor by its hashed secret and picks a handler. Handlers that add messages append them to the
 * engine's store and await commit() before answering. m_seen records when a visitor last asked and
 * drives the online flags; m_sent collects the byte ranges sent of a file until it is whole.
 */
#include "WebShare.h"

#include "core/Clock.h"
#include "core/Json.h"
#include "core/UserError.h"
#include "core/engine/DeviceAddresses.h"
#include "core/engine/LanEngine.h"
#include "core/engine/PortFile.h"
#include "core/files/Sha256.h"
#include "core/files/Worker.h"
#include "core/http/HeadParser.h"
#include "core/models/Ids.h"
#include "core/models/JsonRead.h"
#include "core/models/Paths.h"
#include "core/models/Time.h"
#include "embedder/SystemErrors.h"
#include "ZipStream.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

#include <algorithm>

#include <openssl/crypto.h>

namespace qn {

namespace {

const QByteArray htmlType = "text/html; charset=utf-8";
const QByteArray jsonType = "application/json; charset=utf-8";
const QByteArray textType = "text/plain; charset=utf-8";

// Whether the path's first segment is the token, in time that depends on neither's content.
bool carriesToken(QByteArrayView path, const QByteArray &token) {
    // start() sets the token and stop() clears it, so an empty token means nothing is shared and
    // every path must be refused; without this test "//" would match it.
    if (token.isEmpty() || !path.startsWith('/')) return false;
    qsizetype end = path.indexOf('/', 1);
    if (end < 0) end = path.size();
    const QByteArrayView given = path.sliced(1, end - 1);
    // The given segment is copied into a buffer of the token's length, cut or filled with zeros,
    // so that the comparison below covers the same number of bytes whatever was sent. The sizes
    // are compared as well, because a longer segment that begins with the token would pass after
    // the cut. The two results are joined with & rather than &&, so both are always worked out.
    QByteArray padded(token.size(), '\0');
    std::memcpy(padded.data(), given.data(), size_t(std::min(given.size(), token.size())));
    return (CRYPTO_memcmp(padded.constData(), token.constData(), size_t(token.size())) == 0) &
           (given.size() == token.size());
}

const QByteArray binaryType = "application/octet-stream";

// dump() throws on a string that is not valid UTF-8, so texts are put into the JSON through
// toUtf8().
QByteArray jsonBody(const Json &json) { return QByteArray::fromStdString(json.dump()); }

Json errorJson(const QString &text) {
    Json body = Json::object();
    body["error"] = toUtf8(text);
    return body;
}

// The form a visitor's secret must have: 48 lowercase hexadecimal digits. Upper case is refused
// rather than converted, since the record is found by the hash of the exact bytes.
bool isSecret(QByteArrayView text) {
    if (text.size() != 48) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// attachment; filename="ascii"; filename*=UTF-8''percent-encoded
QByteArray disposition(const QString &name) {
    // Quotes and backslashes would break the quoted form, and control characters such as line ends
    // could begin another header line, so each becomes "_". The loop runs over UTF-16 units:
    // "图a.txt" gives "_a.txt", and a character outside the basic plane gives two underscores. The
    // full name travels in the percent-encoded part.
    QByteArray ascii;
    for (const QChar c : name) ascii += (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != u'"' && c != u'\\')
                                            ? char(c.unicode())
                                            : '_';
    return "Content-Disposition: attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" +
           QUrl::toPercentEncoding(name) + "\r\n";
}

QByteArray page() {
    QFile file(QStringLiteral(":/web/index.html"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

WebShare::WebShare(LanEngine &engine, QObject *parent) : QObject(parent), m_engine(engine) {
    m_sweep.setInterval(std::chrono::seconds(2));
    connect(&m_sweep, &QTimer::timeout, this, &WebShare::sweep);
    m_idle.setSingleShot(true);
    m_idle.setInterval(defaultIdleLimit);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        // A QCoro task starts running at the call and goes on after its Task object is dropped, so
        // the slot need not wait for it.
        auto stopping = idleStop();
        Q_UNUSED(stopping);
    });
}

// The server aborts every connection. The engine may be gone already: its visitors' presence is left as it is
// (it is not stored, and stop() clears it).
WebShare::~WebShare() = default;

QString WebShare::portFile() const { return m_engine.store.folder() + QStringLiteral("/web-port"); }

void WebShare::start(bool plain) {
    // A second call in the same mode keeps the server, the token and the links already given out.
    // A change of mode replaces all three, so the earlier links stop working.
    if (m_server && plain == m_plain) return;
    m_server.reset();
    m_plain = plain;
    m_token = newId();
    m_server = std::make_unique<http::Server>(plain ? QSslConfiguration() : m_engine.identity.serverConfiguration,
                                              [this](http::Exchange &request) { return serve(request); });
    // The port of the last sharing is tried first, so an address keeps its port across restarts
    // when it is still free. Port 0 in listen() lets the system choose one; a remembered 0 counts
    // as none and goes straight to that.
    const quint16 lastPort = rememberedPort(portFile());
    if ((lastPort == 0 || !m_server->listen(m_engine.address, lastPort)) && !m_server->listen(m_engine.address, 0)) {
        // The error text must be read before the server is dropped. With the server and token
        // cleared, address() returns an empty text and a later start() tries afresh.
        const QString why = m_server->errorString();
        m_server.reset();
        m_token.clear();
        throw UserError(QStringLiteral("网页互传无法启动：") + platform::systemErrorText(why));
    }
    m_port = m_server->port();
    rememberPort(portFile(), m_port);
    m_idle.start();
    m_sweep.start();
    // Copies kept for visitors of an earlier sharing (one that ended with the app) go now.
    auto releasing = m_engine.releaseFetched();
    Q_UNUSED(releasing);
    Q_EMIT changed();
}

QCoro::Task<> WebShare::stop() {
    // Everything that marks sharing as running is cleared before the first suspension: a second
    // stop() during the close finds no server and returns, address() is already empty, and a
    // request that still arrives fails the token check. The server itself lives on in this
    // coroutine until its close() has finished.
    m_idle.stop();
    m_sweep.stop();
    m_token.clear();
    std::unique_ptr<http::Server> server = std::move(m_server);
    if (!server) co_return;
    // The object may be destroyed while the coroutine is suspended, so members are touched after a
    // co_await only once this pointer has been checked. The other coroutines here use it the same
    // way.
    QPointer self(this);
    Q_EMIT changed();
    co_await server->close();
    if (!self) co_return;
    // With m_seen empty, sweep() finds no visitor present and marks every online one offline.
    m_seen.clear();
    m_sent.clear();
    sweep();
    // Files the visitors have are theirs now: their copies were kept only while they could fetch them again.
    if (!m_engine.isClosed()) co_await m_engine.releaseFetched();
}

QStringList WebShare::visitorsPresent() const { return m_seen.keys(); }

// Notes that the visitor asked just now. The engine is told only on the step from offline to
// online, so repeated polls refresh the time without a change signal each.
void WebShare::present(Peer &visitor) {
    m_seen.insert(visitor.id, std::chrono::steady_clock::now());
    if (visitor.online) return;
    visitor.online = true;
    m_engine.changed();
}

// Works in two steps: it drops the visitors whose last request is older than the time-out, then
// marks offline each online visitor that m_seen no longer holds. The second step also serves
// callers that took entries out themselves, as the bye request and stop() do. However many went
// offline, the engine is told once.
void WebShare::sweep() {
    const auto now = std::chrono::steady_clock::now();
    for (auto seen = m_seen.begin(); seen != m_seen.end();)
        seen = now - seen.value() > m_visitorTimeout ? m_seen.erase(seen) : std::next(seen);
    bool any = false;
    for (Peer *peer : m_engine.store.peerList())
        if (peer->visitor && peer->online && !m_seen.contains(peer->id)) {
            peer->online = false;
            any = true;
        }
    if (any && !m_engine.isClosed()) m_engine.changed();
}

QCoro::Task<> WebShare::idleStop() {
    QPointer self(this);
    co_await stop();
    if (self) Q_EMIT stopped(true);
}

QString WebShare::address(const QString &host) const {
    if (!m_server) return {};
    return (m_plain ? QStringLiteral("http://") : QStringLiteral("https://")) + hostAndPort(host, m_port) +
           QLatin1Char('/') + m_token + QLatin1Char('/');
}

QStringList WebShare::addresses() const {
    QStringList result;
    if (!m_server) return result;
    for (const QString &hostPort : usableAddresses(m_port))
        result << (m_plain ? QStringLiteral("http://") : QStringLiteral("https://")) + hostPort + QLatin1Char('/') +
                      m_token + QLatin1Char('/');
    return result;
}

QCoro::Task<> WebShare::serve(http::Exchange &request) {
    // The token is copied because stop() may clear m_token while the request is being handled.
    const QByteArray token = m_token.toLatin1();
    if (!carriesToken(request.path(), token)) {
        co_await request.respond(401, textType, "401");
        co_return;
    }
    request.trust();
    // Of the requests, only those that carry the token get this far and restart the idle
    // countdown.
    m_idle.start();
    // What follows the token, with its slash: "/<token>/api/info" gives "/api/info". It is a copy
    // held in this frame because route() receives only a view of it and keeps using it across
    // suspensions.
    const QByteArray rest = request.path().sliced(1 + token.size()).toByteArray();
    bool failed = false;
    QString why;
    try {
        co_await route(request, rest);
    } catch (const std::exception &e) {
        // C++ allows no co_await inside a catch handler, so the failure is only noted here and
        // answered below. This is where a UserError thrown by a handler becomes a 400 with its
        // text. If an answer has already begun, nothing more can be sent.
        failed = true;
        why = errorText(e);
    }
    if (failed && !request.responded()) {
        try {
            co_await request.respond(400, jsonType, jsonBody(errorJson(why)));
        } catch (...) {
            // the connection is gone
        }
    }
}

// The order of the checks matters. The page and /api/info need neither a visitor nor a place in
// the rate limit; hello comes before visitorOf() because it is what creates the record visitorOf()
// looks for. Everything after that runs for a known visitor, who has just been marked present.
QCoro::Task<> WebShare::route(http::Exchange &request, QByteArrayView rest) {
    const QByteArrayView method = request.method();
    if (rest.isEmpty() || rest == "/") {
        if (method != "GET") co_return co_await request.respond(405, textType, "405");
        co_return co_await request.respond(200, htmlType, page(), "Cache-Control: no-store\r\n");
    }
    if (rest == "/api/info" && method == "GET") {
        Json info = Json::object();
        info["name"] = toUtf8(m_engine.store.name);
        info["number"] = toUtf8(deviceNumber(m_engine.identity.id.text()));
        info["secure"] = !m_plain;
        co_return co_await request.respond(200, jsonType, jsonBody(info));
    }
    if (!rest.startsWith("/api/")) co_return co_await request.respond(404, textType, "404");
    // The page asks every second or two; a flood from one address is turned away.
    if (!m_rates.admit(request.remoteAddress()))
        co_return co_await request.respond(429, jsonType, jsonBody(errorJson(QStringLiteral("请求过于频繁，请稍后再试"))));
    if (rest == "/api/hello" && method == "POST") co_return co_await hello(request);

    bool full = false;
    // A null result has two meanings, told apart by `full`: no room for another visitor (429), or
    // no record for the secret (403).
    Peer *visitor = visitorOf(request, full);
    if (full)
        co_return co_await request.respond(
            429, jsonType, jsonBody(errorJson(QStringLiteral("访客已满（最多 %1 位），请稍后再试").arg(maxVisitors))));
    if (!visitor)
        co_return co_await request.respond(403, jsonType, jsonBody(errorJson(QStringLiteral("请刷新网页后重试"))));
    if (rest == "/api/items" && method == "GET") co_return co_await items(request, *visitor);
    if (rest == "/api/bye" && method == "POST") {
        // The page is closing: gone now, not after the time-out.
        m_seen.remove(visitor->id);
        // Sweeping right away turns the visitor offline now; visitorOf() had just marked it
        // present for this very request.
        sweep();
        co_return co_await request.respond(204, textType, {});
    }
    if (rest == "/api/text" && method == "POST") co_return co_await text(request, *visitor);
    if (rest == "/api/offer" && method == "POST") co_return co_await offer(request, *visitor);

    // /api/upload/<message> and /api/file/<message>
    const QByteArrayView tail = rest.sliced(5);
    const qsizetype slash = tail.indexOf('/');
    const QByteArrayView kind = slash < 0 ? tail : tail.first(slash);
    const QByteArrayView messageId = slash < 0 ? QByteArrayView() : tail.sliced(slash + 1);
    // The id is looked up among this visitor's own messages only, so one visitor cannot reach
    // another's files by id.
    ChatMessage *message = messageId.size() == 48 ? visitor->message(QString::fromLatin1(messageId)) : nullptr;
    if (!message || message->isText()) co_return co_await request.respond(404, jsonType, jsonBody(errorJson(QStringLiteral("没有这个文件"))));
    if (kind == "upload" && method == "PUT") co_return co_await upload(request, *visitor, *message);
    if (kind == "upload" && method == "GET") {
        Json answer = Json::object();
        answer["state"] = toUtf8(stateName(message->state));
        answer["offset"] = m_engine.uploadOffset(*message);
        co_return co_await request.respond(200, jsonType, jsonBody(answer));
    }
    if (kind == "file" && (method == "GET" || method == "HEAD")) co_return co_await fetch(request, *visitor, *message);
    if (kind == "cancel" && method == "POST") {
        // The visitor takes back what it offered; what the desk sent is the desk's to cancel.
        if (message->mine) co_return co_await request.respond(403, jsonType, jsonBody(errorJson(QStringLiteral("只能取消自己发出的文件"))));
        QPointer self(this);
        co_await m_engine.withdrawUpload(*message);
        if (!self) co_return;
        co_return co_await request.respond(200, jsonType, jsonBody(stateAnswer(message->state)));
    }
    co_await request.respond(404, textType, "404");
}

// The visitor's secret: its header, or for a download link, the cookie its page set.
static QByteArray secretOf(const http::Exchange &request) {
    // The header wins when both are present. With neither, the result is empty, which isSecret()
    // refuses.
    if (auto header = request.header(WebShare::visitorHeader)) return *header;
    const QByteArray cookies = request.header("Cookie").value_or(QByteArray());
    for (const QByteArray &cookie : cookies.split(';')) {
        const QByteArray pair = cookie.trimmed();
        if (pair.startsWith("qnv=")) return pair.mid(4);
    }
    return {};
}

bool WebShare::admit(Peer &visitor) {
    // A visitor already counted is let in even when the places are full. For a newcomer the
    // timed-out ones are swept first, so their places are free before the count is taken.
    if (!m_seen.contains(visitor.id)) {
        sweep();
        if (m_seen.size() >= maxVisitors) return false;
    }
    present(visitor);
    return true;
}

Peer *WebShare::visitorOf(http::Exchange &request, bool &full) {
    full = false;
    const QByteArray secret = secretOf(request);
    if (!isSecret(secret)) return nullptr;
    // A visitor's record carries the SHA-256 of the secret as its id, the same value hello()
    // computes when it creates the record.
    Sha256 hash;
    hash.update(secret);
    Peer *peer = m_engine.peer(hash.hex());
    if (!peer || !peer->visitor) return nullptr;
    if (!admit(*peer)) {
        full = true;
        return nullptr;
    }
    return peer;
}

// Adds the bytes [first, end) to those already sent and tells whether they now cover the file. For
// a file of 100 bytes, 0–50 then 50–100 touch and merge into 0–100, which is whole; 0–50 and
// 60–100 stay two ranges, which is not. An empty file is whole at once with 0–0.
bool WebShare::sentWhole(const QString &messageId, qint64 first, qint64 end, qint64 size) {
    auto &ranges = m_sent[messageId];
    ranges.emplace_back(first, end);
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<qint64, qint64>> merged;
    for (const auto &range : ranges) {
        // The ranges are sorted by start, so each one can only join the last merged range. The
        // larger end is kept because a range may lie wholly inside the one before it.
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    ranges = merged;
    if (ranges.size() > 256) ranges.erase(ranges.begin()); // scattered pieces: the map stays small
    const bool whole = ranges.size() == 1 && ranges.front().first == 0 && ranges.front().second >= size;
    // Forgetting the ranges makes a repeated download count from nothing again. `ranges` refers
    // into m_sent and must not be used after this.
    if (whole) m_sent.remove(messageId);
    return whole;
}

QCoro::Task<> WebShare::hello(http::Exchange &request) {
    const QByteArray secret = request.header(visitorHeader).value_or(QByteArray());
    if (!isSecret(secret))
        co_return co_await request.respond(400, jsonType, jsonBody(errorJson(QStringLiteral("访客标识无效"))));
    Sha256 hash;
    hash.update(secret);
    const QString id = hash.hex();
    Peer *visitor = m_engine.peer(id);
    if (visitor && !visitor->visitor) visitor = nullptr; // never a device's record
    // The same test as in admit(), made here because there may be no record yet to pass to it. It
    // comes before a record is created, so a visitor turned away leaves none behind.
    if (!m_seen.contains(id)) {
        sweep();
        if (m_seen.size() >= maxVisitors)
            co_return co_await request.respond(
                429, jsonType, jsonBody(errorJson(QStringLiteral("访客已满（最多 %1 位），请稍后再试").arg(maxVisitors))));
    }
    if (!visitor) {
        if (m_engine.peer(id))
            co_return co_await request.respond(400, jsonType, jsonBody(errorJson(QStringLiteral("访客标识无效"))));
        // This limit counts the visitor records in the store, online or not, unlike maxVisitors,
        // which counts those present.
        int stored = 0;
        for (const Peer *peer : m_engine.store.peerList()) stored += peer->visitor ? 1 : 0;
        if (stored >= maxStoredVisitors)
            co_return co_await request.respond(429, jsonType, jsonBody(errorJson(QStringLiteral("访客记录已满"))));
        const QString agent = QString::fromUtf8(request.header("User-Agent").value_or(QByteArray()));
        // Two browsers of the same kind are told apart by a number: "网页访客 · Chrome, Android 2".
        const QString kind = visitorName(agent);
        // The first of a kind has no number, the next gets 2, then 3: the loop takes the lowest
        // number not in use among the visitors' names.
        QString name = kind;
        for (int n = 2; std::ranges::any_of(m_engine.store.peerList(),
                                            [&](const Peer *peer) { return peer->visitor && peer->name == name; });
             ++n)
            name = kind + u' ' + QString::number(n);
        auto made = Peer::create(id, name, QString(), 0, QStringLiteral("网页"));
        made->visitor = true;
        visitor = &m_engine.store.append(std::move(made));
        present(*visitor);
        QPointer self(this);
        co_await m_engine.commit();
        if (!self) co_return;
    } else {
        present(*visitor);
    }
    Json answer = Json::object();
    answer["id"] = toUtf8(visitor->id);
    answer["name"] = toUtf8(visitor->name);
    co_await request.respond(200, jsonType, jsonBody(answer));
}

QCoro::Task<> WebShare::items(http::Exchange &request, Peer &visitor) {
    Json list = Json::array();
    bool seenNow = false;
    const auto messages = visitor.messageList();
    // Only the newest `listed` messages are sent. The sizes are compared before subtracting
    // because the unsigned difference would wrap round for a shorter list.
    const size_t from = messages.size() > size_t(listed) ? messages.size() - size_t(listed) : 0;
    for (size_t i = from; i < messages.size(); ++i) {
        ChatMessage &message = *messages[i];
        // The page shows it now: a text is delivered, a file offered.
        if (message.mine && message.state == MessageState::queued) {
            message.state = message.isText() ? MessageState::delivered : MessageState::pending;
            message.announced = true;
            seenNow = true;
        }
        Json item = Json::object();
        item["id"] = toUtf8(message.id);
        item["fromDesktop"] = message.mine;
        item["kind"] = message.isText() ? "text" : message.folder ? "folder" : "file";
        item["text"] = toUtf8(message.text);
        item["name"] = toUtf8(message.name);
        item["size"] = message.size();
        item["count"] = message.count();
        item["state"] = toUtf8(stateName(message.state));
        // What the records say (kept in step with the part file), not a look at the disk on every poll.
        item["transferred"] = message.transferred;
        // The digest is given for a single file once it is known; texts, folders and files still
        // without one get an empty text.
        const bool known = !message.folder && message.entries.size() == 1 &&
                           message.entries.front().digest != ManifestEntry::unknownDigest();
        item["digest"] = known ? toUtf8(message.entries.front().digest) : "";
        item["createdAt"] = toUtf8(formatInstant(message.createdAt));
        list.push_back(std::move(item));
    }
    Json answer = Json::object();
    // The name it goes by, never the desk's own note about it (the alias).
    answer["name"] = toUtf8(visitor.name);
    answer["items"] = std::move(list);
    // The body is encoded before the commit is awaited, so the answer shows the list as it was
    // read above. The commit runs only when a queued message changed state, so an ordinary poll
    // causes none.
    const QByteArray body = jsonBody(answer);
    if (seenNow) {
        QPointer self(this);
        co_await m_engine.commit();
        if (!self) co_return;
    }
    co_await request.respond(200, jsonType, body);
}

QCoro::Task<> WebShare::text(http::Exchange &request, Peer &visitor) {
    QPointer self(this);
    // The id is copied before the body is awaited and the record looked up again afterwards; if it
    // is gone by then, the request ends with an error.
    const QString visitorId = visitor.id;
    const Json body = co_await LanEngine::parseJson(co_await request.readBody(64 * 1024));
    if (!self) co_return;
    const Json *value = json::member(body, "text");
    if (!value || !value->is_string()) throw UserError("消息格式无效");
    auto message = std::make_unique<ChatMessage>();
    message->id = newId();
    message->createdAt = Clock::now();
    message->text = fromUtf8(value->get_ref<const std::string &>());
    message->state = MessageState::delivered;
    // Trimming serves only the test for emptiness: the text is stored with its spaces. The length
    // is counted in UTF-16 units.
    if (message->text.trimmed().isEmpty() || message->text.size() > ChatMessage::maxText)
        throw UserError("消息为空或超过 5000 字");
    Peer *owner = m_engine.peer(visitorId);
    if (!owner) throw UserError("请刷新网页后重试");
    ChatMessage &stored = owner->append(std::move(message));
    Q_EMIT m_engine.arrived(owner->id, stored.id);
    // Copied before the commit suspends, so the answer does not depend on the stored record.
    const QString id = stored.id;
    co_await m_engine.commit();
    if (!self) co_return;
    Json answer = Json::object();
    answer["id"] = toUtf8(id);
    co_await request.respond(200, jsonType, jsonBody(answer));
}

QCoro::Task<> WebShare::offer(http::Exchange &request, Peer &visitor) {
    QPointer self(this);
    const QString visitorId = visitor.id;
    const Json body = co_await LanEngine::parseJson(co_await request.readBody(4 * 1024 * 1024));
    if (!self) co_return;
    const Json *files = json::member(body, "files");
    if (!files || !files->is_array() || files->empty() || files->size() > ChatMessage::maxEntries)
        throw UserError("文件清单无效");
    Peer *owner = m_engine.peer(visitorId);
    if (!owner) throw UserError("请刷新网页后重试");
    // Counts the visitor's own files that still wait for a decision; the new ones are added to it,
    // so 3 waiting and 5 offered need a limit of at least 8. Nothing suspends between this count
    // and the appends below, so a second offer cannot pass on the same count.
    qsizetype undecided = 0;
    for (const auto &message : owner->messages)
        if (!message->mine && message->state == MessageState::pending) ++undecided;
    if (undecided + qsizetype(files->size()) > maxUndecided)
        co_return co_await request.respond(
            429, jsonType, jsonBody(errorJson(QStringLiteral("等待接收的文件过多，请等桌面端处理后再发"))));

    // Every file is checked before any is stored: a bad name refuses the whole announcement.
    std::vector<std::unique_ptr<ChatMessage>> made;
    QSet<QString> names;
    for (const Json &file : *files) made.push_back(announcedFile(file));
    // The ids are in the order of the announced files, so the page can match them by position.
    Json ids = Json::array();
    for (auto &message : made) {
        ChatMessage &stored = owner->append(std::move(message));
        ids.push_back(toUtf8(stored.id));
        Q_EMIT m_engine.arrived(owner->id, stored.id);
    }
    co_await m_engine.commit();
    if (!self) co_return;
    Json answer = Json::object();
    answer["ids"] = std::move(ids);
    co_await request.respond(200, jsonType, jsonBody(answer));
}

QCoro::Task<> WebShare::upload(http::Exchange &request, Peer &visitor, ChatMessage &message) {
    const auto offset = decimalCount(request.query("offset").value_or(QByteArrayLiteral("0")));
    if (!offset) throw UserError("偏移量无效");
    QPointer self(this);
    int status = 200;
    Json answer = Json::object();
    try {
        // A refusal is caught here rather than in serve() so that its own status and offset reach
        // the page. Other exceptions go on to serve() and become a 400.
        co_await m_engine.takeUpload(visitor, message, request, *offset);
    } catch (const UploadRefused &refused) {
        status = refused.status;
        answer = errorJson(refused.text());
        answer["offset"] = refused.offset;
    }
    if (!self) co_return;
    answer["state"] = toUtf8(stateName(message.state));
    if (status == 200) answer["digest"] = toUtf8(message.entries.front().digest);
    co_await request.respond(status, jsonType, jsonBody(answer));
}

QCoro::Task<> WebShare::fetch(http::Exchange &request, Peer &visitor, ChatMessage &message) {
    // A completed message is terminal yet may still be fetched; any other terminal state is
    // answered with 410, as is a message from the visitor itself or one without a cache path.
    const bool again = message.state == MessageState::completed; // fetched before, kept while sharing lasts
    if (!message.mine || (message.terminal() && !again) || !message.cachePath ||
        (!message.folder && message.entries.size() != 1))
        co_return co_await request.respond(410, jsonType, jsonBody(errorJson(QStringLiteral("文件已失效"))));
    QPointer self(this);
    const QString visitorId = visitor.id, messageId = message.id;
    QString file;
    qint64 size = 0;
    std::vector<web::ZipItem> items;
    // The entries and this time go both into the measuring and into the stream. They must be the
    // same in both, and in each later request, or the announced length and the ranges would not
    // fit the bytes produced.
    const qint64 modified = std::chrono::duration_cast<std::chrono::seconds>(message.createdAt.time_since_epoch()).count();
    if (message.folder) {
        // The folder as one zip, its entries under the folder's name.
        items.reserve(message.entries.size() + 1);
        items.push_back({message.name, {}, 0, true});
        for (const ManifestEntry &entry : message.entries)
            items.push_back({message.name + u'/' + entry.path,
                             entry.directory ? QString() : localPath(*message.cachePath, entry.path), entry.size,
                             entry.directory});
        auto measure = [items, modified] { return web::ZipStream::length(items, modified); };
        // The zip's length is needed before the first byte goes out, for the length header and for
        // ranges. It is worked out on a worker from a copy of the entries, since the originals are
        // moved into the stream later.
        size = co_await onWorker(std::move(measure));
        if (!self) co_return;
    } else {
        const ManifestEntry &entry = message.entries.front();
        file = localPath(*message.cachePath, entry.path);
        // The cached file must still have the size that was offered, because the length and ranges
        // below are worked out from that size.
        const QFileInfo info(file);
        if (!info.isFile() || info.size() != entry.size)
            co_return co_await request.respond(410, jsonType, jsonBody(errorJson(QStringLiteral("文件已失效"))));
        size = entry.size;
    }
    QByteArray extra = "Accept-Ranges: bytes\r\n" +
                       disposition(message.folder ? message.name + QStringLiteral(".zip") : message.name);
    int status = 200;
    // `last` is inclusive. For 1000 bytes and "bytes=200-299" the range is 200 to 299, the length
    // 100, and sentWhole() gets the half-open 200 to 300. For an empty file `last` is -1, hence
    // the separate case for the length.
    qint64 first = 0, last = size - 1;
    if (const auto range = request.header("Range")) {
        // No value from byteRange() leaves the status at 200 and the whole file is sent; a
        // negative start means the range cannot be met.
        if (const auto wanted = byteRange(*range, size)) {
            if (wanted->first < 0)
                co_return co_await request.respond(416, textType, "416",
                                                   "Content-Range: bytes */" + QByteArray::number(size) + "\r\n");
            status = 206;
            std::tie(first, last) = *wanted;
            extra += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
                     QByteArray::number(size) + "\r\n";
        }
    }
    const qint64 length = size == 0 ? 0 : last - first + 1;
    const QByteArray type = message.folder ? QByteArrayLiteral("application/zip") : binaryType;
    // Answered before any sending, so a HEAD request never counts towards a download.
    if (request.method() == "HEAD") co_return co_await request.respondHead(status, type, length, extra);
    if (message.folder) {
        auto zip = std::make_shared<web::ZipStream>(std::move(items), modified, first);
        // A range short of the end stops there.
        auto left = std::make_shared<qint64>(length);
        // `left` is shared between the calls: each takes its piece off it, the last piece is cut
        // to fit, and at zero an empty piece is returned without asking the zip again.
        auto next = [zip, left]() -> QCoro::Task<QByteArray> {
            if (*left == 0) co_return QByteArray();
            auto produce = [zip] { return zip->produce(); };
            QByteArray piece = co_await onWorker(std::move(produce));
            if (piece.size() > *left) piece.truncate(*left);
            *left -= piece.size();
            co_return piece;
        };
        co_await request.respondStream(status, type, length, extra, std::move(next));
    } else {
        co_await request.respondFile(status, binaryType, file, first, length, extra);
    }
    // Downloaded once every byte of it has gone out, in one answer or in ranges.
    if (!self || !sentWhole(messageId, first, first + length, size)) co_return;
    // Sending may have taken long, so the records are looked up again by the ids copied at the
    // start.
    Peer *owner = m_engine.peer(visitorId);
    if (ChatMessage *sent = owner ? owner->message(messageId) : nullptr) co_await m_engine.visitorFetched(*sent);
}

} // namespace qn
