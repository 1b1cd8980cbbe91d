#pragma once

#include <avahi-common/watch.h>

#include <QSet>

namespace qn {

// Runs Avahi's client library on the Qt event loop: file descriptor watches become QSocketNotifiers and
// timeouts QTimers, so every Avahi callback (and the D-Bus traffic beneath it) happens on this thread.
// The adapter must outlive every AvahiClient made with it.
class AvahiPollAdapter {
public:
    AvahiPollAdapter();
    ~AvahiPollAdapter();
    AvahiPollAdapter(const AvahiPollAdapter &) = delete;
    AvahiPollAdapter &operator=(const AvahiPollAdapter &) = delete;

    const ::AvahiPoll *api() const { return &m_api; }

private:
    static AvahiWatch *watchNew(const ::AvahiPoll *api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                                void *userdata);
    static void watchUpdate(AvahiWatch *watch, AvahiWatchEvent events);
    static AvahiWatchEvent watchGetEvents(AvahiWatch *watch);
    static void watchFree(AvahiWatch *watch);
    static AvahiTimeout *timeoutNew(const ::AvahiPoll *api, const struct timeval *tv, AvahiTimeoutCallback callback,
                                    void *userdata);
    static void timeoutUpdate(AvahiTimeout *timeout, const struct timeval *tv);
    static void timeoutFree(AvahiTimeout *timeout);

    ::AvahiPoll m_api{};
    QSet<AvahiWatch *> m_watches;
    QSet<AvahiTimeout *> m_timeouts;
};

} // namespace qn
