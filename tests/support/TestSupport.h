#pragma once

#include <QString>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace qn::test {

// Runs a task to its end on a nested event loop and hands back its result (or rethrows).
template <typename T>
T run(QCoro::Task<T> &&task) {
    return QCoro::waitFor(std::move(task));
}
inline void run(QCoro::Task<> &&task) { QCoro::waitFor(std::move(task)); }

// Spins the event loop until the condition holds or the time is up; returns the condition's last value.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads or writes a whole file as bytes; for fixtures only.
QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &bytes);

} // namespace qn::test
