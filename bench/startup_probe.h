#pragma once

// What bench/startup.sh measures in each window process, ours and the blank one alike: the time from the exec
// (STARTUP_EXEC_NS, CLOCK_REALTIME nanoseconds taken just before it) to the first frame, the CPU time of every thread
// until then, and the resident memory later on. The result is one line on stdout:
//
//   result <kind> first_ms=… cpu_ms=… rss_idle=… anon_idle=… file_idle=… rss_open=… anon_open=… file_open=… size=WxH

#include <QByteArray>
#include <QFile>
#include <QQuickWindow>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

namespace startup {

inline long long realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

inline double cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// VmRSS, RssAnon and RssFile (+ RssShmem) of this process, KiB.
struct Memory {
    long rss = -1, anon = -1, file = -1;
};

inline Memory memory() {
    Memory m;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return m;
    long shmem = 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        const auto value = [&](const char *key) { return line.mid(int(qstrlen(key))).trimmed().split(' ').front().toLong(); };
        if (line.startsWith("VmRSS:")) m.rss = value("VmRSS:");
        if (line.startsWith("RssAnon:")) m.anon = value("RssAnon:");
        if (line.startsWith("RssFile:")) m.file = value("RssFile:");
        if (line.startsWith("RssShmem:")) shmem = value("RssShmem:");
    }
    if (m.file >= 0) m.file += shmem;
    return m;
}

// The first frame swapped once armed (by the render thread): when, and the CPU time by then.
class FirstFrame {
public:
    explicit FirstFrame(QQuickWindow &window) {
        QObject::connect(
            &window, &QQuickWindow::frameSwapped, &window,
            [this] {
                if (!m_armed.load() || m_at.load() != 0) return;
                m_cpu.store(cpuMs());
                m_at.store(realtimeNs());
            },
            Qt::DirectConnection);
    }
    void arm() { m_armed.store(true); }
    bool seen() const { return m_at.load() != 0; }
    // Milliseconds since the exec, and CPU milliseconds then.
    double sinceExecMs() const {
        const long long exec = qEnvironmentVariable("STARTUP_EXEC_NS").toLongLong();
        return exec > 0 ? double(m_at.load() - exec) / 1e6 : -1;
    }
    double cpu() const { return m_cpu.load(); }

private:
    std::atomic<bool> m_armed = false;
    std::atomic<long long> m_at = 0;
    std::atomic<double> m_cpu = 0;
};

inline void report(const char *kind, const FirstFrame &first, const Memory &idle, const Memory &open, QSize size) {
    std::printf("result %s first_ms=%.1f cpu_ms=%.1f rss_idle=%ld anon_idle=%ld file_idle=%ld rss_open=%ld "
                "anon_open=%ld file_open=%ld size=%dx%d\n",
                kind, first.sinceExecMs(), first.cpu(), idle.rss, idle.anon, idle.file, open.rss, open.anon, open.file,
                size.width(), size.height());
    std::fflush(stdout);
}

} // namespace startup
