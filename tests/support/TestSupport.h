#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace qn::test {

// Runs a task to its end on a nested event loop and hands back its result, or rethrows its failure.
// (QCoro::waitFor alone never returns when the task throws, so the failure is caught inside.)
template <typename T>
T run(QCoro::Task<T> &&task) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor([](QCoro::Task<T> inner, std::exception_ptr &error) -> QCoro::Task<> {
            try {
                co_await std::move(inner);
            } catch (...) {
                error = std::current_exception();
            }
        }(std::move(task), failure));
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> value;
        QCoro::waitFor([](QCoro::Task<T> inner, std::optional<T> &result, std::exception_ptr &error) -> QCoro::Task<> {
            try {
                result.emplace(co_await std::move(inner));
            } catch (...) {
                error = std::current_exception();
            }
        }(std::move(task), value, failure));
        if (failure) std::rethrow_exception(failure);
        return std::move(*value);
    }
}

// Spins the event loop until the condition holds or the time is up; returns the condition's last value.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads or writes a whole file as bytes (writing makes the missing folders); for fixtures only.
QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &bytes);

// Runs a program to its end (its output dropped, its errors passed on); its exit code, or -1 when it did not start,
// crashed or took over a minute.
int runProgram(const QString &program, const QStringList &arguments);

} // namespace qn::test
