// Uploads from the browsers of the web exchange: the same staging, naming and digest-while-receiving as downloads
// from friends, fed by a request body instead of an answer.
#include "LanEngine.h"

#include "core/UserError.h"
#include "core/files/FileWork.h"
#include "core/files/PartWriter.h"
#include "core/files/Worker.h"
#include "core/http/Exchange.h"
#include "TransferPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <qcoro/qcorosignal.h>

namespace qn {

using namespace std::chrono_literals;
using namespace transfer;

// A completed message reports its full size, because its part file has been moved out of staging
// by then. Otherwise the length of part 0 is the answer, capped at the announced size: 400 bytes
// kept of a 1000-byte file give 400, and no part file gives 0.
qint64 LanEngine::uploadOffset(const ChatMessage &message) const {
    if (message.state == MessageState::completed) return message.size();
    if (message.entries.size() != 1 || store.saveDirectory.isEmpty()) return 0;
    const QFileInfo part(partOf(stagingOf(store.saveDirectory, message.id), 0));
    return part.isFile() ? std::min(part.size(), message.entries.front().size) : 0;
}

QCoro::Task<> LanEngine::takeUpload(Peer &visitor, ChatMessage &message, http::Exchange &request, qint64 offset) {
    if (!visitor.visitor || message.mine || message.folder || message.entries.size() != 1 || m_closed)
        throw UploadRefused(404, "没有这个文件", 0);
    // Worked out before the remaining checks so that each later refusal can carry the offset to
    // resume from.
    const qint64 at = uploadOffset(message);
    if (message.state != MessageState::transferring) throw UploadRefused(409, "文件尚未被接收", at);
    // Two uploads of one message would append to the same part file.
    if (uploads.contains(message.id)) throw UploadRefused(409, "文件正在上传", at);
    if (offset != at) throw UploadRefused(409, "续传位置不符", at);
    const qint64 size = message.entries.front().size;
    // The body must be exactly the missing rest: for 1000 bytes resumed at 400, 600. Nothing
    // further down compares the received length with the announced size.
    if (request.head().contentLength != size - offset) throw UploadRefused(400, "上传长度与宣告的大小不符", at);

    auto token = track();
    // No co_await lies between the check above and this insert, so no second upload can slip in.
    // The pointer lets withdrawUpload() abort the request.
    uploads.insert(message.id, &request);
    const QString id = message.id;
    auto finish = qScopeGuard([this, id] {
        // Removed before the signal goes out, since withdrawUpload() looks at `uploads` again when
        // it wakes.
        uploads.remove(id);
        Q_EMIT uploadEnded(id);
    });
    message.error.reset();
    const QString saveFolder = store.saveDirectory;
    const QString staging = stagingOf(saveFolder, message.id);
    const QString part = partOf(staging, 0);
    makeFolder(saveFolder);
    makeFolder(staging + QStringLiteral("/parts"));

    // The digest covers the bytes already here, then every piece as it is written.
    files::PartWriter writer;
    co_await writer.open(part, offset);
    // A catch block cannot co_await, so the exception is carried out of it and handled below.
    std::exception_ptr stopped;
    try {
        auto lastProgress = std::chrono::steady_clock::now();
        for (;;) {
            if (message.state != MessageState::transferring) throw UserError("传输已暂停");
            const qint64 got = co_await request.readBodyInto(writer.batch());
            // The state may have changed while the read was suspended. Bytes that read delivered
            // are already in the batch, and settle() still writes them.
            if (message.state != MessageState::transferring) throw UserError("传输已暂停");
            if (got == 0) break;
            co_await writer.appended();
            // Counts what the writing thread has written, so it trails what was received by the
            // batch and the queue.
            message.transferred = writer.written();
            const auto now = std::chrono::steady_clock::now();
            if (now - lastProgress > 150ms) {
                changed();
                lastProgress = now;
            }
        }
    } catch (...) {
        stopped = std::current_exception();
    }
    if (stopped) {
        // Whatever stopped it, the part file keeps every byte that arrived, for the resume.
        co_await writer.settle();
        // Measured from the part file after settle() has closed it, so it matches the offset the
        // next attempt must name.
        message.transferred = uploadOffset(message);
        // A stop caused by a state change leaves the error unset; only a broken transfer gets this
        // text.
        if (message.state == MessageState::transferring)
            message.error = QStringLiteral("上传中断，网页重新选择该文件后继续");
        // The page may come back at once to go on: this upload is over before its state is saved.
        finish.dismiss();
        uploads.remove(id);
        Q_EMIT uploadEnded(id);
        co_await commit();
        std::rethrow_exception(stopped);
    }

    const QString digest = co_await writer.finish(/*sync=*/true);
    // The state can change during the final write and sync as well; the part then stays in staging
    // and nothing is placed.
    if (message.state != MessageState::transferring) co_return;
    // The name is reserved until the file is in place, so a download ending at the same time picks another.
    const QString saved = freeName(saveFolder, message, reservedPaths);
    reservedPaths.insert(saved);
    const auto release = qScopeGuard([this, saved] { reservedPaths.remove(saved); });
    // rename() silently replaces an existing file, so the target must be free right before it.
    if (files::occupied(saved)) throw UserError("接收目标已存在，请更换保存位置");
    if (!renamePath(part, saved)) throw UserError(QStringLiteral("无法移动到接收位置：") + saved);
    // Captures copies, as it runs on a worker thread. The folder is synced first, so the rename is
    // on disk before staging goes.
    auto settle = [saveFolder, staging] {
        files::syncFolder(saveFolder);
        files::removeAll(staging);
    };
    co_await onWorker(std::move(settle));
    // Back on the thread that makes staging folders, so this cannot fall between another upload's
    // makeFolder() calls.
    dropIncomingIfEmpty(saveFolder);

    message.entries.front().digest = digest;
    ++message.revision;
    message.savedPath = saved;
    message.state = MessageState::completed;
    message.transferred = size;
    co_await commit();
}

QCoro::Task<> LanEngine::withdrawUpload(ChatMessage &message) {
    if (message.mine || message.terminal()) co_return;
    auto token = track();
    // Set before the abort, so that takeUpload() sees a cancelled message when its read ends and
    // reports no interruption. Staging is dropped only once the upload has left `uploads`, when
    // its writer no longer holds the part file. The wait is a loop because uploadEnded fires for
    // other messages too.
    message.state = MessageState::cancelled;
    message.error.reset();
    changed();
    if (http::Exchange *upload = uploads.value(message.id)) upload->abort();
    while (uploads.contains(message.id)) co_await qCoro(this, &LanEngine::uploadEnded);
    co_await commit();
    co_await _dropStaging(message);
}

QCoro::Task<> LanEngine::visitorFetched(ChatMessage &message) {
    // A repeated fetch finds the message terminal and changes nothing.
    if (!message.mine || message.terminal()) co_return;
    auto token = track();
    message.state = MessageState::completed;
    message.transferred = message.size();
    co_await commit();
}

QCoro::Task<> LanEngine::releaseFetched() {
    auto token = track();
    for (Peer *peer : store.peerList()) {
        if (!peer->visitor) continue;
        for (ChatMessage *message : peer->messageList())
            if (message->mine && message->state == MessageState::completed && message->cachePath)
                co_await _releaseCache(*message);
    }
}

} // namespace qn
