#include "LocalStore.h"

#include "CompactJson.h"
#include "StateCache.h"
#include "StateFile.h"
#include "core/Json.h"
#include "core/UserError.h"
#include "embedder/SystemErrors.h"

#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <malloc.h>

#include <qcoro/qcorofuture.h>

#include <cmath>

namespace qn {

namespace {

QString stringOr(const Json &root, const char *key) {
    const auto it = root.find(key);
    if (it == root.end() || !it->is_string()) return {};
    return fromUtf8(it->get_ref<const std::string &>());
}

bool exactlyTrue(const Json &root, const char *key) {
    const auto it = root.find(key);
    return it != root.end() && it->is_boolean() && it->get<bool>();
}

// False only when the key holds exactly false.
bool unlessFalse(const Json &root, const char *key) {
    const auto it = root.find(key);
    return !(it != root.end() && it->is_boolean() && !it->get<bool>());
}

// What a record read from the file becomes: no download survives a restart, the user resumes it.
void settleLoaded(Peer &peer) {
    for (const auto &message : peer.messages)
        if (message->state == MessageState::transferring) message->state = MessageState::paused;
}

} // namespace

LocalStore::LocalStore(QString dataFolder)
    : m_folder(std::move(dataFolder)), m_cache(std::make_unique<StateCache>()),
      m_writer(std::make_unique<QThreadPool>()) {
    // One writer thread: queued writes run strictly one after another, in the order they were queued.
    m_writer->setMaxThreadCount(1);
}

LocalStore::~LocalStore() { m_writer->waitForDone(); }

const QString &LocalStore::folder() const { return m_folder; }

QString LocalStore::file() const { return m_folder + QStringLiteral("/state.json"); }

void LocalStore::recover() {
    m_writer->waitForDone();
    const QString path = file();
    const QString backup = path + QStringLiteral(".backup");
    if (!QFileInfo::exists(path) && QFileInfo::exists(backup)) {
        QFile source(backup);
        if (!source.open(QIODevice::ReadOnly))
            throw UserError(
                QStringLiteral("无法读取本地记录备份：%1").arg(platform::systemErrorText(source.errorString())));
        const QByteArray bytes = source.readAll();
        if (source.error() != QFileDevice::NoError)
            throw UserError(
                QStringLiteral("无法读取本地记录备份：%1").arg(platform::systemErrorText(source.errorString())));
        const QString error = restoreStateFile(path, bytes);
        if (!error.isEmpty()) throw UserError(error);
    }
    load();
}

void LocalStore::load() {
    makeDataFolder(m_folder);
    const QString path = file();
    if (!QFileInfo::exists(path)) return;

    QFile input(path);
    if (!input.open(QIODevice::ReadOnly))
        throw UserError(QStringLiteral("无法读取本地记录：%1").arg(platform::systemErrorText(input.errorString())));
    const QByteArray bytes = input.readAll();
    if (input.error() != QFileDevice::NoError)
        throw UserError(QStringLiteral("无法读取本地记录：%1").arg(platform::systemErrorText(input.errorString())));
    read(bytes);
}

void LocalStore::read(const QByteArray &bytes) {
    Json root = parseState(bytes);
    if (root.is_discarded() || !root.is_object()) throw UserError("本地记录损坏");

    const auto version = root.find("version");
    if (version == root.end() || !version->is_number() || *version != 1) throw UserError("本地记录版本不支持");

    const auto list = root.find("peers");
    if (list == root.end() || !list->is_array()) throw UserError("本地记录无效");
    std::vector<std::unique_ptr<Peer>> loaded;
    loaded.reserve(list->size());
    for (const Json &item : *list) {
        if (!item.is_object()) throw UserError("本地记录无效");
        loaded.push_back(Peer::fromJson(item));
    }

    int days = 0;
    if (const auto it = root.find("expiryDays"); it != root.end() && it->is_number()) {
        for (const int allowed : {0, 1, 7, 30})
            if (*it == allowed) days = allowed;
    }

    QString close = stringOr(root, "closeBehavior");
    if (close != QLatin1String("background") && close != QLatin1String("quit")) close = QStringLiteral("ask");

    std::optional<std::array<double, 4>> anchor = collapseAnchor;
    if (const auto it = root.find("collapseAnchor"); it != root.end() && it->is_array() && it->size() == 4) {
        std::array<double, 4> values{};
        bool valid = true;
        for (std::size_t i = 0; i < 4 && valid; ++i) {
            const Json &value = (*it)[i];
            valid = value.is_number() && std::isfinite(value.get<double>());
            if (valid) values[i] = value.get<double>();
        }
        if (valid) anchor = values;
    }

    for (const auto &peer : loaded) settleLoaded(*peer);

    // Everything was read; only now replace the state in memory.
    peers = std::move(loaded);
    // The records' text is made on the writer thread, before any write: the first save encodes only what changed
    // since. The parsed tree goes with it (and is freed there).
    primeCache(); // a load before this one primes first
    auto priming = m_cache->prime(peers);
    auto tree = std::make_shared<Json>(std::move(root[std::string("peers")]));
    // Queued by primeCache() (the window calls it once it has drawn its first frame) or by the first save, whichever
    // comes first: writes queued later run after it (one writer thread, in order).
    m_priming = [priming = std::move(priming), tree = std::move(tree)]() mutable {
        try {
            priming->run(*tree, settleLoaded);
        } catch (...) {
            // A slot left empty fails the write that needs it (StateSnapshot::join); the cache is then rebuilt.
        }
        tree.reset();
        // The parsed tree was many small blocks, tens of MiB for a long history: their pages go back to the system
        // instead of staying with the process.
        ::malloc_trim(0);
    };
    name = stringOr(root, "name");
    nameCustomized = exactlyTrue(root, "nameCustomized");
    expiryDays = days;
    saveDirectory = stringOr(root, "saveDirectory");
    autoFold = unlessFalse(root, "autoFold");
    closeBehavior = close;
    pinned = unlessFalse(root, "pinned");
    collapseAnchor = anchor;
    notifications = unlessFalse(root, "notifications");
}

void LocalStore::primeCache() {
    if (!m_priming) return;
    auto encoding = QtConcurrent::run(m_writer.get(), std::exchange(m_priming, {}));
    Q_UNUSED(encoding);
}

QCoro::Task<> LocalStore::save() {
    primeCache();
    // Everything up to the first co_await runs at the call: the pieces of text are chosen (the changed records
    // encoded) and the write queued now. The writer joins the pieces.
    auto write = [path = file(), state = m_cache->snapshot(encodeSettings(), peers), hook = writeHook]() -> QString {
        try {
            if (hook) hook();
            return writeStateFile(path, state.join());
        } catch (const std::exception &error) {
            return QStringLiteral("无法保存本地记录：%1").arg(errorText(error));
        } catch (...) {
            return QStringLiteral("无法保存本地记录");
        }
    };
    const QString error = co_await QtConcurrent::run(m_writer.get(), std::move(write));
    if (!error.isEmpty()) {
        m_cache->clear(); // the next save encodes every record anew
        throw UserError(error);
    }
}

QCoro::Task<> LocalStore::setCloseBehavior(const QString &value) {
    const QString previous = closeBehavior;
    closeBehavior = value;
    try {
        co_await save();
    } catch (...) {
        closeBehavior = previous;
        throw;
    }
}

std::vector<Peer *> LocalStore::peerList() const {
    std::vector<Peer *> list;
    list.reserve(peers.size());
    for (const auto &peer : peers) list.push_back(peer.get());
    return list;
}

Peer *LocalStore::peer(const QString &id) const {
    for (const auto &peer : peers)
        if (peer->id == id) return peer.get();
    return nullptr;
}

Peer &LocalStore::append(std::unique_ptr<Peer> peer) {
    peers.push_back(std::move(peer));
    return *peers.back();
}

std::uint64_t LocalStore::messageEncodes() const { return m_cache->messageEncodes(); }

// The settings, up to and including the opening of "peers".
std::string LocalStore::encodeSettings() const {
    Json head = Json::object();
    head["version"] = 1;
    head["name"] = toUtf8(name);
    head["nameCustomized"] = nameCustomized;
    head["expiryDays"] = expiryDays;
    head["saveDirectory"] = toUtf8(saveDirectory);
    head["autoFold"] = autoFold;
    head["closeBehavior"] = toUtf8(closeBehavior);
    head["pinned"] = pinned;
    head["collapseAnchor"] =
        collapseAnchor
            ? Json::array({(*collapseAnchor)[0], (*collapseAnchor)[1], (*collapseAnchor)[2], (*collapseAnchor)[3]})
            : Json(nullptr);
    head["notifications"] = notifications;
    std::string text;
    appendCompactJson(text, head);
    text.back() = ',';
    text += R"("peers":[)";
    return text;
}

std::string LocalStore::encode() const {
    // The peers go last, one at a time, so the whole tree never exists at once.
    std::string text = encodeSettings();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i > 0) text += ',';
        appendCompactJson(text, peers[i]->toJson());
    }
    text += "]}";
    return text;
}

} // namespace qn
