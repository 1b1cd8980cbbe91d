/*
 * Suspends one coroutine at a time and resumes it from the event loop after a notify, a cancel or
 * its deadline. All three go through State::post, whose queued call shares ownership of the state,
 * so it outlives the Wakeup if need be. Cancelling is permanent: the current wait and later ones
 * throw.
 */
#include "core/http/Wakeup.h"

#include "core/UserError.h"
#include "core/http/Errors.h"

#include <QCoreApplication>

#include <stdexcept>

namespace qn::http::detail {

Wakeup::Wakeup() : m_state(std::make_shared<State>()) {
    m_state->timer.setSingleShot(true);
    // A shared_ptr captured by the state's own timer would keep the state alive forever.
    State *state = m_state.get();
    QObject::connect(&m_state->timer, &QTimer::timeout, &m_state->timer, [state] { state->post(); });
}

Wakeup::~Wakeup() { cancel(); }

void Wakeup::notify() { m_state->post(); }

void Wakeup::cancel() {
    m_state->cancelled = true;
    m_state->post();
}

void Wakeup::State::post() {
    // Without a waiter a notify is lost, and several before the resume count as one.
    if (!handle || posted) return;
    posted = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self = shared_from_this()] {
            self->posted = false;
            self->timer.stop();
            // The handle is cleared first so that the resumed coroutine can wait again at once.
            if (auto waiting = std::exchange(self->handle, {})) waiting.resume();
        },
        Qt::QueuedConnection);
}

bool Wakeup::Awaiter::await_ready() const {
    if (state->handle) throw std::logic_error("two waits on one connection at once");
    return state->cancelled || deadline.hasExpired();
}

void Wakeup::Awaiter::await_suspend(std::coroutine_handle<> handle) {
    state->handle = handle;
    if (!deadline.isForever()) {
        // Round up so the wait does not end just before the deadline.
        const qint64 ms = (deadline.remainingTimeNSecs() + 999'999) / 1'000'000;
        state->timer.start(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    }
}

void Wakeup::Awaiter::await_resume() const {
    if (state->cancelled) throw UserError(kBrokenText);
}

} // namespace qn::http::detail
