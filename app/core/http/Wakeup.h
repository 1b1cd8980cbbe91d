#pragma once

#include <QDeadlineTimer>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace qn::http::detail {

// One coroutine's wait for "something happened" on an object, with a deadline. Waits are resumed from the event
// loop, never from inside the Qt signal that caused them, so a resumed coroutine may delete what it likes.
// Destroying the Wakeup cancels it: a pending wait then resumes by throwing, without touching its owner.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;

    // Resumes the pending wait, if any.
    void notify();
    // Ends the pending wait and every later one by throwing UserError("请求无效或连接已中断").
    void cancel();
    bool cancelled() const { return m_state->cancelled; }
    bool waiting() const { return bool(m_state->handle); }

    struct State : std::enable_shared_from_this<State> {
        std::coroutine_handle<> handle;
        QTimer timer;
        bool cancelled = false;
        bool posted = false;
        void post();
    };

    struct Awaiter {
        std::shared_ptr<State> state;
        QDeadlineTimer deadline;
        bool await_ready() const;
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const;
    };

    // Suspends until notify(), cancel() or the deadline, whichever comes first. Callers re-check their condition
    // and the deadline afterwards; a wait never says why it ended, except by throwing when cancelled.
    Awaiter wait(QDeadlineTimer deadline) { return Awaiter{m_state, deadline}; }

private:
    std::shared_ptr<State> m_state;
};

} // namespace qn::http::detail
