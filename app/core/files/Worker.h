#pragma once

#include <QtConcurrent>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <type_traits>

namespace qn {

// Runs blocking work on the worker pool and hands its result, or its exception, back to the awaiting task.
//
// GCC 12 destroys a lambda written inside a co_await expression twice; lambdas here are named first.
template <typename Work>
auto onWorker(Work work) -> QCoro::Task<std::invoke_result_t<Work>> {
    using Result = std::invoke_result_t<Work>;
    if constexpr (std::is_void_v<Result>) {
        auto job = [work = std::move(work)]() mutable {
            try {
                work();
                return std::exception_ptr();
            } catch (...) {
                return std::current_exception();
            }
        };
        auto future = QtConcurrent::run(std::move(job));
        const std::exception_ptr failure = co_await future;
        if (failure) std::rethrow_exception(failure);
    } else {
        struct Outcome { // copyable, as QFuture wants, even for a move-only result
            std::shared_ptr<Result> value;
            std::exception_ptr failure;
        };
        auto job = [work = std::move(work)]() mutable {
            Outcome result;
            try {
                result.value = std::make_shared<Result>(work());
            } catch (...) {
                result.failure = std::current_exception();
            }
            return result;
        };
        auto future = QtConcurrent::run(std::move(job));
        Outcome outcome = co_await future;
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        co_return std::move(*outcome.value);
    }
}

} // namespace qn
