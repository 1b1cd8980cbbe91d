#pragma once

// The channel as coroutines: awaiting a call's answer, and handlers written as tasks. Header-only, so that the
// embedder library itself needs nothing beyond Qt Core; whoever includes this links QCoro.

#include "embedder/MethodChannel.h"

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qn::channel {

namespace detail {

struct ResponseSlot {
    std::optional<Response> response;
    std::coroutine_handle<> waiter;
};

class ResponseAwaiter {
public:
    explicit ResponseAwaiter(std::shared_ptr<ResponseSlot> slot) : m_slot(std::move(slot)) {}

    bool await_ready() const noexcept { return m_slot->response.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { m_slot->waiter = waiter; }
    Response await_resume() { return std::move(*m_slot->response); }

private:
    std::shared_ptr<ResponseSlot> m_slot;
};

} // namespace detail

// Calls a method on the other side and waits for its answer: the result, or ChannelError for an error reply,
// or NotImplemented for the not-implemented reply. The call is sent before the first wait; the channel is not
// used after that, so it may go away meanwhile (the task then fails with error CLOSED).
inline QCoro::Task<Value> call(MethodChannel &channel, QString method, Value argument = {}) {
    // Only this coroutine's frame holds the slot: should the frame be destroyed while it waits, a late answer finds
    // no slot and resumes nothing.
    auto slot = std::make_shared<detail::ResponseSlot>();
    auto onResponse = [weak = std::weak_ptr(slot)](Response response) {
        const auto slot = weak.lock();
        if (!slot) return;
        slot->response = std::move(response);
        if (auto waiter = std::exchange(slot->waiter, nullptr)) waiter.resume();
    };
    channel.invoke(method, argument, std::move(onResponse));
    Response response = co_await detail::ResponseAwaiter(slot);
    switch (response.kind) {
    case Response::Kind::Success: break;
    case Response::Kind::Error:
        throw ChannelError(std::move(response.code), std::move(response.message), std::move(response.details));
    case Response::Kind::NotImplemented: throw NotImplemented(method);
    }
    co_return std::move(response.value);
}

// A handler written as a coroutine: its result is the success reply; ChannelError it throws becomes that error
// reply, NotImplemented the not-implemented reply, anything else error FAILED. The task may wait as long as it
// needs; the handler object is kept alive until it ends.
using TaskHandler = std::function<QCoro::Task<Value>(MethodCall call)>;

namespace detail {

inline QCoro::Task<> answerWith(TaskHandler handler, MethodCall call, Reply reply) {
    try {
        Value result = co_await handler(std::move(call));
        reply.success(std::move(result));
    } catch (const std::exception &failure) {
        reply.fail(failure);
    }
}

} // namespace detail

inline MethodChannel::Handler taskHandler(TaskHandler handler) {
    return [handler = std::move(handler)](const MethodCall &call, Reply reply) {
        // Runs on by itself once it waits; its task object is not needed.
        auto running = detail::answerWith(handler, call, std::move(reply));
        Q_UNUSED(running);
    };
}

} // namespace qn::channel
