/*
 * Lets coroutines read from a TLS socket and wait for its output to drain. The socket's signals
 * all notify one wake-up, which does not say what happened, so each waiting loop tests its
 * condition again after it. Reads use up `pending` before they touch the socket, which keeps the
 * bytes in order. After abort() the waits throw, and the channel cannot be used again.
 */
#include "core/http/Channel.h"

#include "core/UserError.h"
#include "core/http/Errors.h"

namespace qn::http::detail {

Channel::Channel(QSslSocket *socket) : m_socket(socket) {
    const auto wake = [this] { m_wake.notify(); };
    QObject::connect(socket, &QSslSocket::readyRead, socket, wake);
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, wake);
    QObject::connect(socket, &QSslSocket::bytesWritten, socket, wake);
    QObject::connect(socket, &QSslSocket::encrypted, socket, wake);
    QObject::connect(socket, &QSslSocket::disconnected, socket, wake);
    QObject::connect(socket, &QSslSocket::errorOccurred, socket, wake);
}

Channel::~Channel() {
    // The connections have the socket as context, and it lives on until deleteLater() takes
    // effect, so their lambdas would otherwise outlive the `this` they captured.
    m_socket->disconnect(); // no signal may reach this object any more
    abort();
    m_socket->deleteLater();
}

void Channel::abort() {
    if (m_aborted) return;
    // Set first, because the socket's abort() can emit signals at once: a nested call then
    // returns, and a waiter that resumes finds the channel aborted.
    m_aborted = true;
    m_wake.cancel();
    m_socket->abort();
    pending.clear();
}

QByteArray Channel::readSome(qint64 max) {
    if (max <= 0) return {};
    if (!pending.isEmpty()) {
        // `pending` and socket bytes are not joined in one call, so a result shorter than `max`
        // does not mean that nothing more is there.
        if (pending.size() <= max) return std::exchange(pending, {});
        QByteArray piece = pending.first(max);
        pending.remove(0, max);
        return piece;
    }
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0) return {};
    return m_socket->read(std::min(max, available));
}

qint64 Channel::readInto(QByteArray &into, qint64 max) {
    if (max <= 0) return 0;
    if (!pending.isEmpty()) {
        const qint64 taken = std::min<qint64>(max, pending.size());
        into.append(pending.constData(), taken);
        pending.remove(0, taken);
        return taken;
    }
    const qint64 available = std::min(max, m_socket->bytesAvailable());
    if (available <= 0) return 0;
    const qint64 old = into.size();
    into.resize(old + available);
    const qint64 got = m_socket->read(into.data() + old, available);
    // Cuts off what was not filled: with 100 bytes held, 50 available and 30 read, the size goes
    // to 150 and back to 130. A failed read (-1) restores the old size and returns 0.
    into.resize(old + std::max<qint64>(got, 0));
    return std::max<qint64>(got, 0);
}

QCoro::Task<> Channel::waitFor(std::function<bool()> done, QDeadlineTimer deadline) {
    for (;;) {
        if (m_aborted) throw UserError(kBrokenText);
        // Tested before the deadline, so a condition already met wins over an expired one. A
        // closed socket also returns normally, so the caller has to check again what it got.
        if (done() || m_socket->state() == QAbstractSocket::UnconnectedState) co_return;
        if (deadline.hasExpired()) throw UserError(kTimeoutText);
        co_await m_wake.wait(deadline); // throws without touching `this` once the channel is gone
    }
}

QCoro::Task<> Channel::waitReadable(QDeadlineTimer deadline) {
    co_await waitFor([this] { return hasData(); }, deadline);
}

QCoro::Task<> Channel::readHead(HeadReader &reader, QDeadlineTimer deadline, qint64 piece) {
    while (reader.status() == ParseStatus::NeedMore) {
        // Reads before waiting, since bytes that are already there may bring no further signal. A
        // piece can run past the end of the head; the reader gets those bytes too.
        const QByteArray bytes = readSome(piece);
        if (!bytes.isEmpty()) {
            reader.feed(bytes);
            continue;
        }
        if (atEnd()) throw UserError(kBrokenText);
        co_await waitReadable(deadline);
    }
}

QCoro::Task<> Channel::drain(qint64 limit, std::chrono::milliseconds gap, QDeadlineTimer deadline) {
    qint64 last = queued();
    QDeadlineTimer progress(gap);
    for (;;) {
        if (m_aborted) throw UserError(kBrokenText);
        const qint64 now = queued();
        // Comes before the state check: a queue already down to the limit counts as drained even
        // if the connection has closed since.
        if (now <= limit) co_return;
        if (m_socket->state() != QAbstractSocket::ConnectedState) throw UserError(kBrokenText);
        // Only a new low counts as progress. If the queue goes from 100 to 60, up to 80 and down
        // to 70, the gap restarts at 60 but not at 70.
        if (now < last) {
            last = now;
            progress.setRemainingTime(gap);
        }
        if (progress.hasExpired() || deadline.hasExpired()) throw UserError(kTimeoutText);
        // Wakes at the nearer of the two limits, while `deadline` also ends a drain that keeps
        // progressing too slowly.
        co_await m_wake.wait(std::min(progress, deadline));
    }
}

} // namespace qn::http::detail
