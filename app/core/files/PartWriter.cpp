#include "PartWriter.h"

#include "FileWork.h"
#include "core/UserError.h"
#include "embedder/SystemErrors.h"

#include <QFile>
#include <QtConcurrent>

#include <atomic>
#include <unistd.h>

#include <qcoro/qcorofuture.h>

namespace qn::files {

namespace {

// Written data is handed to the disk in steps of this size, so that the sync at the end has little left.
constexpr qint64 writebackStep = 16 << 20;

// Why the part file failed, as the card shows it: "磁盘空间不足：<path>".
QString failureText(const QFile &out, const QString &path) {
    return platform::systemErrorText(out.errorString()) + QStringLiteral("：") + path;
}

} // namespace

// The state the writing thread owns while a part file is open; the caller's thread reads `failure` only once
// `failed` says it is set.
struct PartWriter::File {
    QFile out;
    Sha256 hasher;
    qint64 written = 0;
    std::atomic<qint64> length = 0; // `written`, for the caller's thread
    qint64 handedOver = 0;   // the end of what was handed to the disk
    qint64 previousStep = 0; // ... and the start of the last step handed over
    QString failure;         // set before `failed`
    std::atomic<bool> failed = false;

    void fail(const QString &text) {
        failure = text;
        failed.store(true, std::memory_order_release);
    }
    void check() const {
        if (failed.load(std::memory_order_acquire)) throw UserError(failure);
    }
};

PartWriter::PartWriter() {
    m_pool.setMaxThreadCount(1);
    m_hashPool.setMaxThreadCount(1);
}

PartWriter::~PartWriter() {
    queueBatch();
    m_pool.waitForDone();
    m_hashPool.waitForDone();
}

qint64 PartWriter::written() const { return m_file ? m_file->length.load(std::memory_order_acquire) : 0; }

void PartWriter::queue(std::function<void()> work, qint64 bytes) {
    m_queued.emplace_back(QtConcurrent::run(&m_pool, std::move(work)), bytes);
    m_queuedBytes += bytes;
}

void PartWriter::queueHash(std::function<void()> work, qint64 bytes) {
    m_hashes.emplace_back(QtConcurrent::run(&m_hashPool, std::move(work)), bytes);
    m_hashedBytes += bytes;
}

// Waits until at most `keep` bytes are queued for writing and for hashing; with 0, until everything queued
// (opening, syncing) has run.
QCoro::Task<> PartWriter::drain(qint64 keep) {
    while (!m_queued.empty() && (keep == 0 || m_queuedBytes > keep)) {
        QFuture<void> oldest = m_queued.front().first;
        co_await oldest;
        m_queuedBytes -= m_queued.front().second;
        m_queued.pop_front();
    }
    while (!m_hashes.empty() && (keep == 0 || m_hashedBytes > keep)) {
        QFuture<void> oldest = m_hashes.front().first;
        co_await oldest;
        m_hashedBytes -= m_hashes.front().second;
        m_hashes.pop_front();
    }
    if (m_file) m_file->check();
}

QCoro::Task<> PartWriter::open(QString path, qint64 offset) {
    co_await drain(0);
    m_batch.clear(); // what a failed file left unqueued is not this file's
    auto file = std::make_shared<File>();
    m_file = file;
    // The digest is made on a thread of its own, beside the writing: first the bytes already there.
    queueHash(
        [file, path, offset] {
            try {
                if (offset > 0) hashPrefix(path, offset, file->hasher);
            } catch (const std::exception &error) {
                file->fail(errorText(error));
            }
        },
        0);
    queue(
        [file, path, offset] {
            try {
                file->out.setFileName(path);
                if (!file->out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
                    throw UserError(failureText(file->out, path));
                file->written = file->handedOver = file->previousStep = offset;
                file->length.store(offset, std::memory_order_release);
            } catch (const std::exception &error) {
                file->fail(errorText(error));
            }
        },
        0);
    file->length.store(offset, std::memory_order_release);
    // Opening is quick to wait for, and a failure should surface before the first piece is asked for.
    co_await drain(0);
}

QByteArray &PartWriter::batch() {
    // Room for a batch plus one more read, so that filling it never moves the bytes already there.
    if (m_batch.capacity() == 0) m_batch.reserve(batchSize + (1 << 20));
    return m_batch;
}

QCoro::Task<> PartWriter::appended() {
    if (!m_file) throw UserError("文件未打开");
    m_file->check();
    if (m_batch.size() < batchSize) co_return;
    queueBatch();
    if (m_queuedBytes > queueLimit) co_await drain(queueLimit / 2);
}

void PartWriter::queueBatch() {
    if (m_batch.isEmpty() || !m_file) return;
    QByteArray piece = std::exchange(m_batch, QByteArray());
    const qint64 size = piece.size();
    queueHash([file = m_file, piece] { file->hasher.update(piece); }, size);
    queue(
        [file = m_file, piece = std::move(piece)] {
            if (file->failed.load(std::memory_order_acquire)) return;
            // A short write (the disk filling up) is followed by one for the rest, which then says why.
            for (qint64 done = 0; done < piece.size();) {
                const qint64 wrote = file->out.write(piece.constData() + done, piece.size() - done);
                if (wrote <= 0) {
                    file->fail(failureText(file->out, file->out.fileName()));
                    return;
                }
                done += wrote;
            }
            file->written += piece.size();
            file->length.store(file->written, std::memory_order_release);
            if (file->written - file->handedOver >= writebackStep) {
                // This step goes to the disk while the one before is waited for: at most two steps are left for
                // the sync at the end, and a disk slower than the network slows the download, not the finish.
                const int fd = int(file->out.handle());
                startWriteback(fd, file->handedOver, file->written - file->handedOver);
                awaitWriteback(fd, file->previousStep, file->handedOver - file->previousStep);
                file->previousStep = file->handedOver;
                file->handedOver = file->written;
            }
        },
        size);
}

QCoro::Task<QString> PartWriter::finish(bool sync) {
    if (!m_file) throw UserError("文件未打开");
    queueBatch();
    if (sync) {
        queue(
            [file = m_file] {
                if (file->failed.load(std::memory_order_acquire)) return;
                if (!file->out.flush() || ::fsync(int(file->out.handle())) != 0)
                    file->fail(failureText(file->out, file->out.fileName()));
            },
            0);
    }
    co_await drain(0);
    const auto file = std::exchange(m_file, nullptr);
    file->out.close();
    co_return file->hasher.hex();
}

QCoro::Task<qint64> PartWriter::settle() {
    if (!m_file) co_return 0;
    queueBatch();
    while (!m_queued.empty()) {
        QFuture<void> oldest = m_queued.front().first;
        co_await oldest;
        m_queuedBytes -= m_queued.front().second;
        m_queued.pop_front();
    }
    while (!m_hashes.empty()) {
        QFuture<void> oldest = m_hashes.front().first;
        co_await oldest;
        m_hashedBytes -= m_hashes.front().second;
        m_hashes.pop_front();
    }
    const auto file = std::exchange(m_file, nullptr);
    file->out.close();
    co_return file->length.load(std::memory_order_acquire);
}

} // namespace qn::files
