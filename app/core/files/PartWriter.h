#pragma once

#include "Sha256.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <deque>
#include <memory>

namespace qn::files {

// Writes the pieces of a download's part files on a thread of its own, in order: appending and handing the data to
// the disk happen there, one piece behind the network, while a second thread hashes the same pieces. The caller waits only when more than
// `queueLimit` bytes are queued, so a slow disk slows the download instead of filling memory.
//
// One writer serves a whole download, file after file: open(), fill batch() and call appended() for each piece,
// finish(). A download that stops early calls settle(): what arrived is kept in the part file for the resume.
class PartWriter {
public:
    static constexpr qint64 queueLimit = 8 << 20;
    // Pieces are handed to the writing thread in batches of about this size: fewer thread hand-offs.
    static constexpr qint64 batchSize = 512 << 10;

    PartWriter();
    // Writes what it still holds (at most the queue limit and a batch) and closes the file.
    ~PartWriter();
    PartWriter(const PartWriter &) = delete;
    PartWriter &operator=(const PartWriter &) = delete;

    // Starts a part file: the first `offset` bytes already there are kept and hashed first.
    QCoro::Task<> open(QString path, qint64 offset);
    // The batch being filled: the reader appends the pieces to it directly, then calls appended().
    QByteArray &batch();
    // Queues the batch once it is big enough; throws the first failure of the writing thread (UserError with the
    // system's text).
    QCoro::Task<> appended();
    // Waits until everything is written (and, with `sync`, on the disk), closes the file and returns the SHA-256
    // of its whole content.
    QCoro::Task<QString> finish(bool sync);
    // Writes every piece received so far, batch and queue, and closes the file; returns the part file's length.
    // Failures to write are not thrown: the part file then holds what could be written.
    QCoro::Task<qint64> settle();
    // Bytes in the part file so far: what is there before open() plus what the writing thread wrote since. Read
    // on the caller's thread while the writing goes on; it never goes back.
    qint64 written() const;

private:
    struct File;
    QCoro::Task<> drain(qint64 keep);
    void queue(std::function<void()> work, qint64 bytes);
    void queueHash(std::function<void()> work, qint64 bytes);
    void queueBatch();

    QThreadPool m_pool;     // writes, in order
    QThreadPool m_hashPool; // hashes the same pieces, in order, beside the writing
    std::shared_ptr<File> m_file;
    std::deque<std::pair<QFuture<void>, qint64>> m_queued;
    qint64 m_queuedBytes = 0;
    std::deque<std::pair<QFuture<void>, qint64>> m_hashes;
    qint64 m_hashedBytes = 0;
    QByteArray m_batch;
};

} // namespace qn::files
