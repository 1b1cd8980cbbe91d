/*
 * Gives Avahi's client library a poll interface built from Qt objects. Avahi calls the functions
 * the constructor puts in the table, and a new watch or timeout finds its adapter through the
 * table's userdata. Qt signals travel back through dispatch() or fire() to the callback Avahi
 * supplied. That callback may free the very object it runs for, so both structs postpone their
 * deletion with the dispatching and dead flags. The adapter's sets hold what Avahi has not freed
 * yet.
 */
#include "AvahiPollAdapter.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/time.h>

#include <memory>

// Avahi declares these two types and leaves their contents to the poll implementation.
struct AvahiWatch {
    qn::AvahiPollAdapter *owner = nullptr;
    int fd = -1;
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
    AvahiWatchEvent happened{}; // valid during a callback only
    bool dispatching = false;
    bool dead = false; // freed during its own callback; deleted when the callback returns

    // The callback may call watchFree on this watch, which then only sets dead, so the members
    // written afterwards still exist. The delete has to stay last, since nothing of the object may
    // be touched after it.
    void dispatch(AvahiWatchEvent event) {
        happened = event;
        dispatching = true;
        callback(this, fd, event, userdata);
        dispatching = false;
        happened = AvahiWatchEvent(0);
        if (dead) delete this;
    }

    void setEvents(AvahiWatchEvent events) {
        read->setEnabled(events & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP));
        write->setEnabled(events & AVAHI_WATCH_OUT);
    }

    // A notifier is never deleted inside its own signal: it is cut off and handed to deleteLater.
    ~AvahiWatch() {
        // release() keeps the unique_ptrs from deleting the notifiers at once. Disconnecting drops
        // the lambdas that hold the raw watch pointer, so no signal reaches the freed watch before
        // the event loop deletes them.
        for (auto *notifier : {read.release(), write.release()}) {
            notifier->setEnabled(false);
            QObject::disconnect(notifier, nullptr, nullptr, nullptr);
            notifier->deleteLater();
        }
    }
};

struct AvahiTimeout {
    qn::AvahiPollAdapter *owner = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    std::unique_ptr<QTimer> timer;
    bool dispatching = false;
    bool dead = false;

    // Avahi gives absolute wall-clock times (gettimeofday); a time already past fires on the next loop turn.
    void arm(const struct timeval *tv) {
        if (!tv) {
            // A null time disarms the timeout but keeps it for a later update.
            timer->stop();
            return;
        }
        struct timeval now {};
        gettimeofday(&now, nullptr);
        // The microsecond part may be negative: 2 s ahead with 300,000 µs less gives 1,700,000 µs,
        // or 1700 ms. Rounding up turns 1,200 µs into 2 ms, so the delay is not cut short. The cap
        // of 86,400,000 ms keeps the value within int.
        const long long micros = (long long)(tv->tv_sec - now.tv_sec) * 1000000 + (tv->tv_usec - now.tv_usec);
        const long long millis = micros <= 0 ? 0 : (micros + 999) / 1000;
        timer->start(int(std::min<long long>(millis, 24LL * 3600 * 1000)));
    }

    void fire() {
        dispatching = true;
        callback(this, userdata);
        dispatching = false;
        if (dead) delete this;
    }

    ~AvahiTimeout() {
        QTimer *t = timer.release();
        t->stop();
        QObject::disconnect(t, nullptr, nullptr, nullptr);
        t->deleteLater();
    }
};

namespace qn {

AvahiPollAdapter::AvahiPollAdapter() {
    // The table keeps this raw pointer and the static functions cast it back, so the adapter has
    // to stay where it was built.
    m_api.userdata = this;
    m_api.watch_new = &watchNew;
    m_api.watch_update = &watchUpdate;
    m_api.watch_get_events = &watchGetEvents;
    m_api.watch_free = &watchFree;
    m_api.timeout_new = &timeoutNew;
    m_api.timeout_update = &timeoutUpdate;
    m_api.timeout_free = &timeoutFree;
}

AvahiPollAdapter::~AvahiPollAdapter() {
    // Every client should have been freed first; whatever is left can no longer be called back.
    for (AvahiWatch *watch : QSet<AvahiWatch *>(m_watches)) delete watch;
    for (AvahiTimeout *timeout : QSet<AvahiTimeout *>(m_timeouts)) delete timeout;
}

AvahiWatch *AvahiPollAdapter::watchNew(const ::AvahiPoll *api, int fd, AvahiWatchEvent events,
                                       AvahiWatchCallback callback, void *userdata) {
    auto *adapter = static_cast<AvahiPollAdapter *>(api->userdata);
    auto *watch = new AvahiWatch;
    watch->owner = adapter;
    watch->fd = fd;
    watch->callback = callback;
    watch->userdata = userdata;
    watch->read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    watch->write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // A hang-up or error makes the descriptor readable, so the read notifier reports those too.
    QObject::connect(watch->read.get(), &QSocketNotifier::activated, [watch] { watch->dispatch(AVAHI_WATCH_IN); });
    QObject::connect(watch->write.get(), &QSocketNotifier::activated, [watch] { watch->dispatch(AVAHI_WATCH_OUT); });
    // A fresh QSocketNotifier is enabled, so this narrows both to the requested events.
    watch->setEvents(events);
    adapter->m_watches.insert(watch);
    return watch;
}

void AvahiPollAdapter::watchUpdate(AvahiWatch *watch, AvahiWatchEvent events) {
    if (!watch->dead) watch->setEvents(events);
}

AvahiWatchEvent AvahiPollAdapter::watchGetEvents(AvahiWatch *watch) { return watch->happened; }

void AvahiPollAdapter::watchFree(AvahiWatch *watch) {
    // Removed at once, even when the deletion is left to dispatch(), so the adapter's destructor
    // does not delete the watch a second time.
    watch->owner->m_watches.remove(watch);
    if (watch->dispatching) {
        watch->dead = true;
        watch->read->setEnabled(false);
        watch->write->setEnabled(false);
    } else {
        delete watch;
    }
}

AvahiTimeout *AvahiPollAdapter::timeoutNew(const ::AvahiPoll *api, const struct timeval *tv,
                                           AvahiTimeoutCallback callback, void *userdata) {
    auto *adapter = static_cast<AvahiPollAdapter *>(api->userdata);
    auto *timeout = new AvahiTimeout;
    timeout->owner = adapter;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = std::make_unique<QTimer>();
    timeout->timer->setSingleShot(true);
    // A coarse timer may fire a few percent early, ahead of the time Avahi asked for.
    timeout->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timeout->timer.get(), &QTimer::timeout, [timeout] { timeout->fire(); });
    timeout->arm(tv);
    adapter->m_timeouts.insert(timeout);
    return timeout;
}

void AvahiPollAdapter::timeoutUpdate(AvahiTimeout *timeout, const struct timeval *tv) {
    if (!timeout->dead) timeout->arm(tv);
}

void AvahiPollAdapter::timeoutFree(AvahiTimeout *timeout) {
    timeout->owner->m_timeouts.remove(timeout);
    // Inside fire() the object must survive until the callback returns; the stopped timer cannot
    // signal again meanwhile.
    if (timeout->dispatching) {
        timeout->dead = true;
        timeout->timer->stop();
    } else {
        delete timeout;
    }
}

} // namespace qn
