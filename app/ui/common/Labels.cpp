/*
 * Turns times, message states and byte counts into the short texts and fractions the screen shows,
 * and decides which key press sends the composer. The functions keep no state between calls;
 * besides its argument, the time label depends on the local time zone. The percentage inside a
 * state text and the separate fraction follow the same rule: an empty total counts as 0, and the
 * result is clamped to its range.
 */
#include "ui/common/Labels.h"

#include <QDateTime>

#include <algorithm>

namespace qn {

QString timeLabel(Instant moment) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
    return QStringLiteral("%1/%2 %3:%4")
        .arg(local.date().month())
        .arg(local.date().day())
        .arg(local.time().hour(), 2, 10, QLatin1Char('0'))
        .arg(local.time().minute(), 2, 10, QLatin1Char('0'));
}

namespace {

// Integer division rounds down, so 999 of 1000 bytes gives 99, and 100 shows only once everything
// has been transferred.
int percentOf(const ChatMessage &message) {
    const qint64 total = message.size();
    if (total <= 0) return 0;
    // transferred ≤ 2^50 and 100 · 2^50 fits in 64 bits.
    return int(std::clamp<qint64>(message.transferred * 100 / total, 0, 100));
}

} // namespace

QString stateLabel(const ChatMessage &message) {
    switch (message.state) {
    case MessageState::queued: return QStringLiteral("等待对方上线");
    case MessageState::pending: return message.mine ? QStringLiteral("等待对方接收") : QStringLiteral("等待你接收");
    case MessageState::transferring: return QString::number(percentOf(message)) + QStringLiteral("% · 传输中");
    case MessageState::paused: return QStringLiteral("已暂停，可继续接收");
    case MessageState::completed: return QStringLiteral("已完成");
    case MessageState::rejected: return QStringLiteral("已拒绝");
    case MessageState::cancelled: return QStringLiteral("已取消");
    case MessageState::expired: return QStringLiteral("已过期，记录保留");
    case MessageState::failed: return QStringLiteral("发送失败");
    case MessageState::delivered: return QStringLiteral("已送达");
    }
    return {};
}

QString bytes(qint64 count) {
    constexpr qint64 kib = 1024, mib = kib * 1024, gib = mib * 1024;
    if (count >= gib) return QString::number(double(count) / double(gib), 'f', 2) + QStringLiteral(" GB");
    if (count >= mib) return QString::number(double(count) / double(mib), 'f', 1) + QStringLiteral(" MB");
    if (count < kib) return QString::number(count) + QStringLiteral(" B");
    return QString::number(double(count) / double(kib), 'f', 1) + QStringLiteral(" KB");
}

double progressOf(const ChatMessage &message) {
    const qint64 total = message.size();
    if (total <= 0) return 0;
    return std::clamp(double(message.transferred) / double(total), 0.0, 1.0);
}

// Modifiers other than Shift and the keypad flag are ignored, so Ctrl+Enter sends too.
bool sendsOnKey(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat, bool composing) {
    return key == Qt::Key_Return && !modifiers.testFlag(Qt::ShiftModifier) && !modifiers.testFlag(Qt::KeypadModifier) &&
           !autoRepeat && !composing;
}

} // namespace qn
