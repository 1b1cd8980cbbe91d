// Fetching the files of a download: a few connections at once, each taking the next file of the manifest.
#include "LanEngine.h"

#include "core/UserError.h"
#include "core/files/FileWork.h"
#include "core/files/PartWriter.h"
#include "core/files/Sha256.h"
#include "core/files/Worker.h"
#include "core/models/Paths.h"
#include "embedder/SystemErrors.h"
#include "TransferPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qn {

using namespace std::chrono_literals;
using namespace transfer;

namespace {

// While a download runs, finished files are recorded in the state file at most this often (and at the end).
constexpr auto progressSaveInterval = 1s;
// A folder's file up to this size is read whole into memory, then checked and written on a worker while the
// connection asks for the next one; larger files (and resumed ones) stream through a part file.
constexpr qint64 wholeFileLimit = 256 << 10;
// Small files are handed to the worker in batches of up to this many files or bytes (fewer thread hand-offs), and
// at most this many batches of one connection wait there.
constexpr size_t batchFiles = 16;
constexpr qint64 batchBytes = 512 << 10;
constexpr size_t batchesAhead = 4;
// Connections beyond the first of each download from one friend, at most, in all its downloads together.
constexpr int kExtraConnectionsPerFriend = 8;

// The next piece of the answer body, appended to `into`: its size (0 at the body's end), or nullopt when the
// connection was cut (what arrived before stays in `into`).
QCoro::Task<std::optional<qint64>> readOrCut(http::Client &client, QByteArray &into) {
    try {
        co_return co_await client.readChunkInto(into);
    } catch (...) {}
    co_return std::nullopt;
}

// Writes a small file in one go: its failure as the card shows it ("磁盘空间不足：<path>"), or empty.
QString writeWhole(const QString &path, const QByteArray &bytes) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int error = fd < 0 ? errno : 0;
    for (qsizetype done = 0; error == 0 && done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote < 0 && errno != EINTR) error = errno;
        if (wrote > 0) done += wrote;
    }
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    return error == 0 ? QString() : platform::systemErrorText(error) + QStringLiteral("：") + path;
}

} // namespace

struct LanEngine::Placing {
    struct File {
        QByteArray body;
        QString target, digest;
    };
    std::vector<File> batch; // not handed over yet
    qint64 bytes = 0;
    std::deque<QFuture<QString>> running; // each batch's first failure, empty once all is written

    // Hands the batch to a worker: each file is checked against its digest, then written.
    void handOver() {
        if (batch.empty()) return;
        auto place = [files = std::exchange(batch, {})]() -> QString {
            for (const File &file : files) {
                Sha256 hasher;
                hasher.update(file.body);
                if (hasher.hex() != file.digest) return QStringLiteral("文件校验失败，请重新接收");
                if (QString error = writeWhole(file.target, file.body); !error.isEmpty()) return error;
            }
            return QString();
        };
        bytes = 0;
        running.push_back(QtConcurrent::run(std::move(place)));
    }
};

struct LanEngine::Fetch {
    struct Item {
        size_t index;  // in the manifest
        qint64 offset; // bytes of it already in its part file
    };
    QString staging, payload;
    std::vector<Item> items; // still to fetch, in the manifest's order
    size_t next = 0;         // the next one a connection takes
    qint64 here = 0;         // bytes in place before: finished files and part files
    qint64 arrived = 0;      // bytes read since, by every connection
    std::exception_ptr failure;
    std::chrono::steady_clock::time_point lastProgress, lastSave = std::chrono::steady_clock::now();
};

QCoro::Task<> LanEngine::_fetchAll(Peer &peer, ChatMessage &message, const QString &staging) {
    // What a resume finds in place counts; the rest is fetched over a few connections at once. The staging
    // folder's folders are made first.
    auto look = [entries = message.entries, staging] {
        Fetch fetch;
        fetch.staging = staging;
        fetch.payload = staging + QStringLiteral("/payload");
        makeFolder(fetch.payload);
        makeFolder(staging + QStringLiteral("/parts"));
        // A first start finds nothing to look at; a resume keeps each finished file (by size and digest) and
        // goes on from each part file's length.
        const bool fresh = QDir(fetch.payload).isEmpty() && QDir(staging + QStringLiteral("/parts")).isEmpty();
        QSet<QString> made;
        const auto folder = [&made](const QString &path) {
            if (made.contains(path)) return;
            makeFolder(path);
            made.insert(path);
        };
        for (size_t index = 0; index < entries.size(); ++index) {
            const ManifestEntry &entry = entries[index];
            const QString target = localPath(fetch.payload, entry.path);
            if (entry.directory) {
                folder(target);
                continue;
            }
            folder(QFileInfo(target).path());
            if (fresh) {
                fetch.items.push_back({index, 0});
                continue;
            }
            const QFileInfo done(target);
            if (done.isFile() && done.size() == entry.size && files::hashFile(target) == entry.digest) {
                fetch.here += entry.size;
                continue;
            }
            const QString part = partOf(staging, index);
            const QFileInfo kept(part);
            qint64 offset = kept.isFile() ? kept.size() : 0;
            if (offset > entry.size) {
                QFile::remove(part);
                offset = 0;
            }
            fetch.here += offset;
            fetch.items.push_back({index, offset});
        }
        return fetch;
    };
    Fetch fetch = co_await onWorker(std::move(look));
    message.transferred = fetch.here;
    // Every download has a connection; the further ones of folders come out of a budget per friend, so that many
    // downloads at once stay well within what its server takes from one address.
    int lanes = 0;
    if (!fetch.items.empty()) {
        const int wanted = message.folder ? std::min<int>(int(fetch.items.size()), std::max(1, folderConnections)) : 1;
        int &used = m_extraConnections[peer.id];
        const int extra = std::clamp(wanted - 1, 0, std::max(0, kExtraConnectionsPerFriend - used));
        used += extra;
        lanes = 1 + extra;
    }
    const auto giveBack = qScopeGuard([this, id = peer.id, extra = std::max(0, lanes - 1)] {
        if (extra == 0) return;
        const auto used = m_extraConnections.find(id);
        if (used != m_extraConnections.end() && (*used -= extra) <= 0) m_extraConnections.erase(used);
    });
    std::vector<QCoro::Task<>> running;
    for (int lane = 0; lane < lanes; ++lane) running.push_back(_fetchLane(peer, message, fetch));
    for (QCoro::Task<> &lane : running) co_await lane;
    if (fetch.failure || message.state != MessageState::transferring) {
        // Stopped: the progress is what the part files and finished files hold now.
        auto measure = [staging, entries = message.entries] { return keptBytes(staging, entries); };
        message.transferred = co_await onWorker(std::move(measure));
        if (fetch.failure) std::rethrow_exception(fetch.failure);
    }
}

void LanEngine::_fetched(ChatMessage &message, Fetch &fetch, qint64 bytes) {
    fetch.arrived += bytes;
    message.transferred = fetch.here + fetch.arrived;
    const auto now = std::chrono::steady_clock::now();
    if (now - fetch.lastProgress > 150ms) {
        changed();
        fetch.lastProgress = now;
    }
}

QCoro::Task<> LanEngine::_fetchLane(Peer &peer, ChatMessage &message, Fetch &fetch) {
    // Its own connection, kept from file to file (and replaced when it drops).
    const std::unique_ptr<http::Client> client = _client(peer.id);
    clients.insert(message.id, client.get());
    files::PartWriter writer;
    Placing placing;
    std::exception_ptr failure;
    try {
        while (!fetch.failure && message.state == MessageState::transferring && fetch.next < fetch.items.size()) {
            co_await _fetchFile(peer, message, fetch, fetch.next++, *client, writer, placing);
            // A resume recognises finished files by size and digest, so recording each one at once is not needed.
            const auto now = std::chrono::steady_clock::now();
            if (now - fetch.lastSave >= progressSaveInterval) {
                fetch.lastSave = now;
                co_await commit();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever stopped it, the small files that arrived are written first.
    placing.handOver();
    while (!placing.running.empty()) {
        const QString error = co_await placing.running.front();
        placing.running.pop_front();
        if (!error.isEmpty() && !failure) failure = std::make_exception_ptr(UserError(error));
    }
    clients.remove(message.id, client.get());
    // The others take no further file, but end the one they are at: bytes already on their way are kept.
    if (failure && !fetch.failure) fetch.failure = failure;
}

QCoro::Task<> LanEngine::_fetchFile(Peer &peer, ChatMessage &message, Fetch &fetch, size_t item, http::Client &client,
                                    files::PartWriter &writer, Placing &placing) {
    const auto [index, start] = fetch.items[item];
    const ManifestEntry &entry = message.entries[index];
    const QString part = partOf(fetch.staging, index);
    const QString target = localPath(fetch.payload, entry.path);

    http::Headers headers;
    headers.add(protocol::authorizationHeader, protocol::bearer(peer.sendToken));
    headers.add(protocol::deviceHeader, identity.id.text().toUtf8());
    const QByteArray path = protocol::filePath(message.id, index, start);
    const http::ResponseHead head = co_await client.send(peer.host, peer.port, "GET", path, headers);
    if (head.status != 200 || head.contentLength != entry.size - start) throw UserError("文件已失效或长度不一致");

    if (message.folder && start == 0 && entry.size <= wholeFileLimit) {
        QByteArray body;
        body.reserve(entry.size);
        std::exception_ptr stopped;
        try {
            for (;;) {
                const std::optional<qint64> got = co_await readOrCut(client, body);
                if (body.size() > entry.size) throw UserError("文件长度超出清单");
                _fetched(message, fetch, got.value_or(0));
                if (message.state != MessageState::transferring) throw UserError("传输已暂停");
                if (!got) throw UserError("文件未接收完整");
                if (*got == 0) break;
            }
            if (body.size() != entry.size) throw UserError("文件未接收完整");
        } catch (...) {
            stopped = std::current_exception();
        }
        if (stopped) {
            // What arrived is kept for the resume, which goes on from there through the part file.
            if (!body.isEmpty() && body.size() <= entry.size) {
                auto keep = [part, body] {
                    QFile out(part);
                    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(body);
                };
                co_await onWorker(std::move(keep));
            }
            std::rethrow_exception(stopped);
        }
        // Checked and written on a worker while this connection asks for the next files; the folder is flushed as
        // a whole once every file is there.
        placing.bytes += body.size();
        placing.batch.push_back({std::move(body), target, entry.digest});
        if (placing.batch.size() >= batchFiles || placing.bytes >= batchBytes) placing.handOver();
        while (placing.running.size() > batchesAhead ||
               (!placing.running.empty() && placing.running.front().isFinished())) {
            const QString error = co_await placing.running.front();
            placing.running.pop_front();
            if (!error.isEmpty()) throw UserError(error);
        }
        co_return;
    }

    // The digest covers the bytes already here, then every piece as it is written.
    co_await writer.open(part, start);
    // Whatever stops the download, every byte read so far goes into the part file first: the progress then
    // counts what is there and the resume asks for exactly that.
    qint64 offset = start;
    std::exception_ptr stopped;
    try {
        for (;;) {
            // The socket's bytes go straight into the writer's batch.
            QByteArray &batch = writer.batch();
            const qsizetype before = batch.size();
            const std::optional<qint64> got = co_await readOrCut(client, batch);
            offset += got.value_or(0);
            if (offset > entry.size) {
                batch.truncate(before);
                throw UserError("文件长度超出清单");
            }
            _fetched(message, fetch, got.value_or(0));
            if (message.state != MessageState::transferring) throw UserError("传输已暂停");
            if (!got) throw UserError("文件未接收完整");
            if (*got == 0) break;
            co_await writer.appended();
        }
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped) {
        co_await writer.settle();
        std::rethrow_exception(stopped);
    }
    if (offset != entry.size) throw UserError("文件未接收完整");
    // A single file is made durable here (its data went to the disk while it arrived); a folder's many files are
    // flushed together once they are all there.
    const QString digest = co_await writer.finish(/*sync=*/!message.folder);
    if (digest != entry.digest) {
        QFile::remove(part);
        throw UserError("文件校验失败，请重新接收");
    }
    if (files::occupied(target)) files::removeAll(target);
    if (!renamePath(part, target)) throw UserError(QStringLiteral("无法移动文件：") + target);
}

} // namespace qn
