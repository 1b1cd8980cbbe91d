// State file: load and save of a large state (1000 peers x 100 messages), against a plain JSON parse, a plain
// write+fsync of the same bytes and an encoding of the whole state at once, run side by side.
#include "core/Json.h"
#include "core/models/Ids.h"
#include "core/models/Peer.h"
#include "core/store/LocalStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace qn;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kPeers = 1000;
constexpr int kMessages = 100;
constexpr int kRuns = 7;
constexpr int kSmallRuns = 21; // saves after a small change: short, so more of them

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// CPU time of the calling thread: what the figures of the calling thread cost it, whatever else runs.
double threadMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double measure(const std::function<void()> &work) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Steady::now();
        work();
        times.push_back(millisecondsSince(start));
    }
    return median(times);
}

QString hex(int seed, int length) {
    QString text;
    while (text.size() < length)
        text += QString::number(quint32(seed * 2654435761u + text.size()), 16).rightJustified(8, u'0');
    return text.left(length);
}

void fill(LocalStore &store) {
    store.name = QStringLiteral("栗舟的电脑");
    store.saveDirectory = QStringLiteral("/home/user/Downloads");
    const QString sentence = QStringLiteral("今天下午三点在会议室见面，记得带上报告。Meeting notes follow: ");
    Instant createdAt{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}};
    for (int p = 0; p < kPeers; ++p) {
        Peer &peer = store.append(Peer::create(hex(p, 64), QStringLiteral("Device %1").arg(p),
                                               QStringLiteral("192.168.1.%1").arg(p % 250 + 2), 53317,
                                               QStringLiteral("Laptop %1 · Linux").arg(p)));
        peer.sendToken = newId();
        for (int m = 0; m < kMessages; ++m) {
            auto message = std::make_unique<ChatMessage>();
            message->id = newId();
            message->mine = m % 2 == 0;
            createdAt += std::chrono::milliseconds(1234);
            message->createdAt = createdAt;
            if (m % 4 == 3) {
                message->name = QStringLiteral("报告-%1.pdf").arg(m);
                ManifestEntry entry;
                entry.path = message->name;
                entry.size = 1000 * (m + 1) + p;
                entry.digest = hex(p * kMessages + m, 64);
                message->entries.push_back(entry);
                message->state = message->mine ? MessageState::completed : MessageState::paused;
                message->transferred = entry.size / 2;
                if (message->mine)
                    message->cachePath = QStringLiteral("/data/outbox/") + message->id;
                else
                    message->savedPath = QStringLiteral("/home/user/Downloads/") + message->name;
            } else {
                QString text;
                while (text.size() < 200 + (m * 37) % 300) text += sentence;
                message->text = text;
                message->state = MessageState::delivered;
            }
            message->announced = message->mine;
            peer.append(std::move(message));
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir temp;
    const QString folder = temp.path() + QStringLiteral("/data");

    LocalStore store(folder);
    store.load();
    fill(store);
    // Records made in memory (not loaded) are encoded by their first save on the calling thread.
    const auto firstStart = Steady::now();
    auto firstSave = store.save();
    const double first = millisecondsSince(firstStart);
    QCoro::waitFor(std::move(firstSave));

    QFile file(store.file());
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    file.close();
    std::printf("state: %d peers x %d messages, file %.1f MiB\n", kPeers, kMessages, bytes.size() / 1048576.0);

    // Load: ours (read, parse, validate every record) against reading and parsing alone.
    // (The store is made and destroyed outside the time: its destruction waits for the writer thread.)
    std::vector<double> loads;
    for (int i = 0; i < kRuns; ++i) {
        auto fresh = std::make_unique<LocalStore>(folder);
        const auto start = Steady::now();
        fresh->load();
        loads.push_back(millisecondsSince(start));
    }
    const double load = median(loads);
    // The first save after a start: the records were loaded from the file, one of them changed since. The CPU time
    // of the calling thread until save() returns (the rest runs on the writer thread).
    std::vector<double> firstAfterLoad;
    for (int i = 0; i < kRuns; ++i) {
        LocalStore started(folder);
        started.load();
        started.peers[std::size_t(i * 37 % kPeers)]->messages[3]->transferred += 1;
        const double cpu = threadMilliseconds();
        auto task = started.save();
        firstAfterLoad.push_back(threadMilliseconds() - cpu);
        QCoro::waitFor(std::move(task));
    }
    const double parse = measure([&] {
        QFile input(store.file());
        input.open(QIODevice::ReadOnly);
        const QByteArray data = input.readAll();
        const auto json = nlohmann::json::parse(data.begin(), data.end());
        if (!json.is_object()) std::abort();
    });

    // Save after one message changed, as while a transfer reports progress: the part on the calling thread
    // (choosing what to write, queueing), and the whole save until it is on disk.
    std::vector<double> calling, callingCpu, whole;
    for (int i = 0; i < kSmallRuns; ++i) {
        ChatMessage &message = *store.peers[std::size_t(i * 137 % kPeers)]->messages[std::size_t(i * 31 % kMessages)];
        message.transferred += 4096;
        message.state = MessageState::transferring;
        const auto start = Steady::now();
        const double cpu = threadMilliseconds();
        auto task = store.save();
        callingCpu.push_back(threadMilliseconds() - cpu);
        calling.push_back(millisecondsSince(start));
        QCoro::waitFor(std::move(task));
        whole.push_back(millisecondsSince(start));
    }
    const double encode = measure([&] {
        if (store.encode().size() < std::size_t(bytes.size())) std::abort();
    });
    const QByteArray plainPath = QFile::encodeName(folder + QStringLiteral("/plain.json"));
    const double write = measure([&] {
        const int fd = ::open(plainPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size() || ::fsync(fd) != 0)
            std::abort();
        ::close(fd);
    });

    std::printf(
        "load (median of %d):                          %8.1f ms   baseline read+json::parse   %8.1f ms   ratio %.2f\n",
        kRuns, load, parse, load / parse);
    std::printf(
        "first save after load, calling thread (CPU, median of %d): %8.3f ms   baseline whole-state encode %8.1f ms   "
        "ratio %.4f\n",
        kRuns, median(firstAfterLoad), encode, median(firstAfterLoad) / encode);
    std::printf(
        "first save of records made in memory, calling thread: %8.1f ms   baseline whole-state encode %8.1f ms   "
        "ratio %.2f\n",
        first, encode, first / encode);
    std::printf("save after changing one message (median of %d):\n", kSmallRuns);
    std::printf(
        "  calling thread until it returns:            %8.3f ms   baseline whole-state encode %8.1f ms   ratio %.4f\n",
        median(calling), encode, median(calling) / encode);
    std::printf("  the same, CPU time of the calling thread:   %8.3f ms   (least %.3f ms)\n", median(callingCpu),
                *std::min_element(callingCpu.begin(), callingCpu.end()));
    std::printf(
        "  until on disk:                              %8.1f ms   baseline write+fsync        %8.1f ms   ratio %.2f\n",
        median(whole), write, median(whole) / write);
    return 0;
}
