// Transfer speed and memory: the engine's staging and receipt against cp, openssl and curl + nginx, run side by
// side on the same data. bench/transfer.sh prepares the data, starts nginx and calls `run`.
//
//   transfer_bench prepare <dir> <bytes> <files>...    <dir>/big.bin and a folder <dir>/tree-<files> (10
//                                                      subfolders) per count, of random data
//   transfer_bench port                                a free port on 127.0.0.1
//   transfer_bench device <data> <identity> <name>     one engine on 127.0.0.1, driven line by line on stdin
//   transfer_bench run <work> <data> <url> <runs>      the measurements and the table
//
// `run` starts two `device` processes per round (sender and receiver, so that their memory can be told apart),
// pairs them over loopback and times each engine step against its baseline pipeline in the same round.
#include "core/Heap.h"
#include "core/Json.h"
#include "core/UserError.h"
#include "core/engine/LanEngine.h"
#include "core/files/FileWork.h"
#include "core/files/Worker.h"
#include "core/identity/DeviceIdentity.h"
#include "core/models/MessageState.h"
#include "core/store/LocalStore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace qn;
using namespace std::chrono_literals;

namespace {

// The exception ends up in one of two places. Inside a device process, work() turns it into an
// "error ..." answer line and the process lives on. In the driver it unwinds to main, which prints
// the text and returns 1.
[[noreturn]] void fail(const QString &text) { throw std::runtime_error(text.toStdString()); }

// In a device process stdout is the answer channel the driver reads line by line. The flush
// matters there: stdout into a pipe is fully buffered, so without it an answer would stay in the
// buffer until the driver's time limit ran out.
void say(const QString &line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Progress goes to stderr so that it can't be mistaken for an answer of a device or mixed into the
// table on stdout.
void note(const QString &line) {
    std::fputs(line.toUtf8().constData(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------------------
// prepare

void writeRandom(const QString &path, qint64 size, QRandomGenerator &random) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(QStringLiteral("cannot write ") + path);
    // 262144 words of 4 bytes, so the data is made and written 1 MiB at a time, whatever the size
    // of the file.
    std::vector<quint32> block((1 << 20) / 4);
    for (qint64 written = 0; written < size;) {
        random.fillRange(block.data(), qsizetype(block.size()));
        // The last piece is cut to what is left: 1500000 bytes are written as 1048576 and then
        // 451424. A size of 0 skips the loop and leaves an empty file.
        const qint64 piece = std::min<qint64>(qint64(block.size() * 4), size - written);
        if (file.write(reinterpret_cast<const char *>(block.data()), piece) != piece)
            fail(QStringLiteral("cannot write ") + path);
        written += piece;
    }
}

// One tree: ten folders (two, each with four inside), the files spread over them, 1..8 KiB each.
void prepareTree(const QString &root, int files, QRandomGenerator &random) {
    // Each parent stands before its children in the list: d0, d0/s0 to d0/s3, then d1, d1/s0 to
    // d1/s3.
    QStringList folders;
    for (int top = 0; top < 2; ++top) {
        folders << QStringLiteral("d%1").arg(top);
        for (int inner = 0; inner < 4; ++inner) folders << QStringLiteral("d%1/s%2").arg(top).arg(inner);
    }
    for (const QString &folder : folders) QDir().mkpath(root + u'/' + folder);
    for (int i = 0; i < files; ++i) {
        // Files go round the ten folders in turn: file 0 lands in d0, file 1 in d0/s0, file 5 in
        // d1 and file 10 in d0 again. The running number keeps the names distinct across the whole
        // tree.
        const QString path = root + u'/' + folders[i % folders.size()] + QStringLiteral("/f%1.dat").arg(i);
        // bounded() excludes its limit, so it gives 0 to 7168 and the sizes run from 1024 to 8192
        // bytes.
        writeRandom(path, 1024 + random.bounded(7 * 1024 + 1), random);
    }
}

// <dir>/big.bin and one folder <dir>/tree-<n> per count of small files.
int prepare(const QString &dir, qint64 bytes, const QList<int> &trees) {
    // The fixed seed makes the data repeatable for the same arguments. One generator feeds the big
    // file and then each tree, so a different <bytes>, or the counts in a different order, changes
    // the content and the sizes in the trees as well.
    QRandomGenerator random(20240601);
    QDir().mkpath(dir);
    writeRandom(dir + QStringLiteral("/big.bin"), bytes, random);
    for (int files : trees) prepareTree(dir + QStringLiteral("/tree-%1").arg(files), files, random);
    return 0;
}

// Listening on port 0 makes the system choose a free port. The socket closes when the function
// returns, so the port is open for the caller to bind but is not reserved for it.
int freePort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
    say(QString::number(server.serverPort()));
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// device: one engine, commands on stdin, one answer line each ("ok ..." or "error <text>")

class Device {
public:
    Device(QString data, QString identityTemplate, QString name)
        : m_data(std::move(data)), m_template(std::move(identityTemplate)), m_name(std::move(name)) {}

    // The first line a device prints must be "ready <id> <port>" or an error, because the
    // constructor of Child waits for it and takes the id and the port from it.
    QCoro::Task<> start() {
        try {
            co_await open();
            say(QStringLiteral("ready %1 %2").arg(identity.id.text()).arg(engine->port()));
        } catch (const std::exception &e) {
            say(QStringLiteral("error ") + errorText(e));
            QCoreApplication::exit(2);
            co_return;
        }
        // Input is watched only from here on, once store, identity and engine exist. A command
        // sent earlier waits in the pipe.
        m_input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(m_input.get(), &QSocketNotifier::activated, [this] { readInput(); });
    }

private:
    // Brings up the state in order of dependence: identity files, store, identity, offline peer,
    // engine. The engine is given the store and the identity, so both must be ready before it is
    // built, and its settings are made before start().
    QCoro::Task<> open() {
        QDir().mkpath(m_data);
        // The template folder outlives the data folder, which is new in each round. The load on it
        // is therefore needed only while it has no key yet; later rounds go straight to the copy
        // below.
        if (!QFileInfo::exists(m_template + QStringLiteral("/identity.key"))) co_await DeviceIdentity::load(m_template);
        for (const char *file : {"identity.key", "identity.crt"}) {
            const QString to = m_data + u'/' + QLatin1String(file);
            if (!QFileInfo::exists(to)) QFile::copy(m_template + u'/' + QLatin1String(file), to);
            // Applied on each start, to copied and to existing files alike, so that the private
            // key is readable and writable by its owner alone.
            QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
        }
        store = std::make_unique<LocalStore>(m_data);
        store->recover();
        store->name = m_name;
        store->saveDirectory = m_data + QStringLiteral("/save");
        identity = co_await DeviceIdentity::load(m_data);
        // A peer that is never online: staging for it measures the copy alone, no delivery follows.
        offline = &store->append(Peer::create(QString(64, u'f'), QStringLiteral("Offline"), QString(), 0));
        engine = std::make_unique<LanEngine>(*store, identity, QStringLiteral("Bench PC · Linux"));
        engine->address = QHostAddress::LocalHost;
        // For choosing the number by measurement: BENCH_CONNECTIONS=2 bench/transfer.sh
        if (const int connections = qEnvironmentVariableIntValue("BENCH_CONNECTIONS"); connections > 0)
            engine->folderConnections = connections;
        engine->start();
    }

    // A single read can bring part of a line or several lines. Complete lines move to m_lines and
    // the rest stays in m_pending: after "cpu\nrem" the line "cpu" is queued and "rem" waits for
    // its end.
    void readInput() {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) { // the driver is gone
            // A closed pipe keeps reporting itself as readable, so the notifier would fire without
            // end if it stayed enabled. The quit is put behind the commands already queued, which
            // are still carried out first.
            m_input->setEnabled(false);
            m_lines.push_back(QStringLiteral("quit"));
        } else {
            m_pending.append(buffer, count);
            for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0;) {
                m_lines.push_back(QString::fromUtf8(m_pending.left(end)).trimmed());
                m_pending.remove(0, end + 1);
            }
        }
        // While a command is suspended in a co_await, the event loop can call this again. The flag
        // keeps a second work() from starting; the running one finds the new lines in its loop.
        if (!m_busy) work();
    }

    // Runs the queued commands strictly one after another, which is what lets the driver match an
    // answer to its question by order alone. A command that throws is answered with an error line
    // and the loop goes on with the next.
    QCoro::Task<> work() {
        m_busy = true;
        while (!m_lines.empty()) {
            const QString line = m_lines.front();
            // Taken off the queue before the command is awaited, because readInput may append to
            // the queue in the meantime.
            m_lines.pop_front();
            QString answer;
            try {
                answer = co_await handle(line.split(u' ', Qt::SkipEmptyParts));
            } catch (const std::exception &e) {
                answer = QStringLiteral("error ") + errorText(e);
            }
            // An empty answer means that the command has printed its own line, as quit does.
            if (!answer.isEmpty()) say(answer);
        }
        m_busy = false;
    }

    Peer &peerOf(const QString &id) {
        Peer *peer = store->peer(id);
        if (!peer) fail(QStringLiteral("unknown peer ") + id);
        return *peer;
    }

    static double secondsSince(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e9; }
    // CPU time of this process so far, every thread, user and system.
    static double cpuSeconds() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }

    // The line was split at blanks, so a path with a blank in it gives too many words, fails the
    // size check and ends as an unknown command. The words are taken by value so that they live in
    // the coroutine frame across each co_await.
    QCoro::Task<QString> handle(QStringList words) {
        const QString verb = words.value(0);
        if (verb == u"connect" && words.size() == 4) { // connect <host> <id> <port>
            co_await engine->connect(words[1], words[2], words[3].toInt());
            const Peer *peer = store->peer(words[2]);
            // Being online is not enough: without a sendToken the peer does not count as paired.
            // The driver has each side connect to the other, and each side checks its own view
            // here.
            const bool ready = peer && peer->online && !peer->sendToken.isEmpty();
            co_return ready ? QStringLiteral("ok") : QStringLiteral("error not paired");
        }
        if (verb == u"stage" && words.size() == 3) { // stage <path> <folder>: for the offline peer, timed
            const QStringList paths{words[1]};
            QElapsedTimer timer;
            timer.start();
            // The last word decides between a folder ("1") and a plain file ("0").
            co_await engine->sendPaths(*offline, paths, words[2] == u"1");
            const double seconds = secondsSince(timer);
            // The newest message of the peer is taken to be the one just staged. That holds
            // because commands run one at a time and this peer is used by this command alone.
            const ChatMessage &message = *offline->messages.back();
            // The driver picks the words by position: 1 is the time in seconds, 2 the path of the
            // staged copy, which it needs for the later remove.
            co_return QStringLiteral("ok %1 %2").arg(seconds, 0, 'f', 6).arg(message.cachePath.value_or(QString()));
        }
        if (verb == u"send" && words.size() == 4) { // send <peer> <path> <folder>: staged and offered
            Peer &peer = peerOf(words[1]);
            const QStringList paths{words[2]};
            co_await engine->sendPaths(peer, paths, words[3] == u"1");
            const ChatMessage &message = *peer.messages.back();
            // A delivery pass already under way (a poll's) offers it when it is done.
            const QDeadlineTimer wait(60s);
            while (message.state == MessageState::queued && !wait.hasExpired()) co_await QCoro::sleepFor(10ms);
            // The wait above ends when the state leaves queued or when 60 s are over. Anything but
            // pending is a failure here, so a message still queued at the time limit is reported
            // too.
            if (message.state != MessageState::pending)
                fail(QStringLiteral("not offered: ") + stateName(message.state));
            co_return QStringLiteral("ok %1 %2").arg(message.id, message.cachePath.value_or(QString()));
        }
        if (verb == u"receive" && words.size() == 3) { // receive <peer> <message>: from accept to the end, timed
            Peer &peer = peerOf(words[1]);
            // The sender's answer reaches the driver over another path than the offer reaches this
            // device, so the command can arrive before the offer does. Up to 10 s are allowed for
            // it, outside the timed part.
            const QDeadlineTimer wait(10s);
            while (!peer.message(words[2]) && !wait.hasExpired()) co_await QCoro::sleepFor(10ms);
            ChatMessage *message = peer.message(words[2]);
            if (!message) fail(QStringLiteral("no offer ") + words[2]);
            // The main thread's longest stall meanwhile: how late a 5 ms timer fires at worst.
            QTimer ticker;
            // A coarse timer may be off by some percent of its interval, and that would be counted
            // as a stall.
            ticker.setTimerType(Qt::PreciseTimer);
            ticker.setInterval(5);
            QElapsedTimer sinceTick;
            qint64 worstLateNs = 0;
            QObject::connect(&ticker, &QTimer::timeout, [&] {
                // Time between two ticks beyond the 5 ms interval. If the event loop is blocked
                // and 30 ms pass between ticks, 25 ms are noted; a tick that comes early gives a
                // negative value, which the maximum drops.
                worstLateNs = std::max(worstLateNs, sinceTick.nsecsElapsed() - 5'000'000);
                sinceTick.restart();
            });
            QElapsedTimer timer;
            const double cpuBefore = cpuSeconds();
            timer.start();
            // Started together with the ticker, so that a stall before the first tick is measured
            // as well.
            sinceTick.start();
            ticker.start();
            co_await engine->receive(peer, *message);
            // The ticker stops before the figures are read, and cpuSeconds() is read on both sides
            // of the await, so its difference covers all threads of this process during the
            // receipt.
            ticker.stop();
            const double seconds = secondsSince(timer);
            const double cpu = cpuSeconds() - cpuBefore;
            // The await also comes back for a transfer that did not succeed. Only a completed one
            // may give a time, or an early failure would look like a fast run.
            if (message->state != MessageState::completed)
                fail(QStringLiteral("ended %1: %2").arg(stateName(message->state), message->error.value_or(QString())));
            // Words by position for the driver: 1 the seconds, 2 the saved path, 3 the longest
            // stall in milliseconds, 4 the CPU seconds.
            co_return QStringLiteral("ok %1 %2 %3 %4")
                .arg(seconds, 0, 'f', 6)
                .arg(message->savedPath.value_or(QString()))
                .arg(double(worstLateNs) / 1e6, 0, 'f', 1)
                .arg(cpu, 0, 'f', 6);
        }
        if (verb == u"cpu" && words.size() == 1) co_return QStringLiteral("ok %1").arg(cpuSeconds(), 0, 'f', 6);
        if (verb == u"remove" && words.size() == 2) {
            const QString path = words[1];
            // The slash belongs to the check: without it a device working in "sender1" would also
            // accept a path in "sender10".
            if (!path.startsWith(m_data + u'/')) fail(QStringLiteral("outside the data folder: ") + path);
            // The path is captured by value, so the job owns its text. The deletion goes through
            // onWorker and is awaited, so the answer comes only after the files are gone.
            auto remove = [path] { return files::removeAll(path); };
            const bool removed = co_await onWorker(std::move(remove));
            co_return removed ? QStringLiteral("ok") : QStringLiteral("error cannot remove ") + path;
        }
        if (verb == u"quit") {
            // The notifier goes first, so that no further command is queued while the engine
            // closes. The answer is printed here, before the exit is asked for, and the empty
            // result keeps work() from printing a second one.
            m_input.reset();
            co_await engine->close();
            say(QStringLiteral("ok"));
            QCoreApplication::exit(0);
            co_return QString();
        }
        co_return QStringLiteral("error unknown command: ") + words.join(u' ');
    }

public:
    // Public because device() takes these down by hand: the engine was built on a reference to the
    // store and must go before it.
    std::unique_ptr<LocalStore> store;
    DeviceIdentity identity;
    std::unique_ptr<LanEngine> engine;
    // Points into the store and is valid as long as the store lives.
    Peer *offline = nullptr;

private:
    QString m_data, m_template, m_name;
    std::unique_ptr<QSocketNotifier> m_input;
    // Bytes after the last newline, kept undecoded: a read can end in the middle of a UTF-8
    // character, so decoding waits for the whole line.
    QByteArray m_pending;
    std::deque<QString> m_lines;
    bool m_busy = false;
};

int device(const QString &data, const QString &identityTemplate, const QString &name) {
    tuneHeapForStreaming(); // as the app and quillnest-cli do
    // Never outlive a driver that hangs.
    QTimer::singleShot(3h, [] {
        // The exit code 3 tells a watchdog end from a failed start, which asks for code 2. The
        // process ends at once, with no attempt to close the engine.
        note(QStringLiteral("device: watchdog"));
        ::_exit(3);
    });
    Device device(data, identityTemplate, name);
    // Not awaited: the coroutine runs up to its first suspension, and what is left of it runs
    // inside exec() below.
    device.start();
    const int code = QCoreApplication::exec();
    // _exit runs no destructors, so the two parts with work to finish are ended here explicitly,
    // the engine before the store it uses.
    device.engine.reset();
    device.store.reset();
    // _exit does not write out stdio buffers either.
    std::fflush(stdout);
    ::_exit(code); // no static teardown behind the thread pools
}

// ---------------------------------------------------------------------------------------------------------
// run: the driver

double median(std::vector<double> values) {
    // Takes a copy because it sorts, and the callers' lists must stay in round order. With an even
    // count it is the mean of the middle two: 1, 2, 4, 9 gives 3. An empty list gives 0.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One device process as seen by the driver: starts this same program in device mode, then trades
// one command line for one answer line over its pipes. It works with blocking waits because the
// driver runs no event loop. Its lifetime is that of the process: the destructor asks it to quit
// and kills it if it doesn't.
class Child {
public:
    Child(const QStringList &arguments, std::chrono::seconds startLimit) {
        // The device's stderr goes straight to the terminal, while its stdout stays captured for
        // the answers.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationFilePath(), arguments);
        if (!m_process.waitForStarted(10000)) fail(QStringLiteral("cannot start a device"));
        const QStringList ready = answer(startLimit); // ready <id> <port>
        // answer() lets lines starting with "ok" through as well, so the first word is checked
        // again here.
        if (ready.size() != 3 || ready[0] != u"ready") fail(QStringLiteral("device did not start"));
        id = ready[1];
        port = ready[2].toInt();
        note(QStringLiteral("  device %1: pid %2, port %3").arg(arguments.value(3)).arg(pid()).arg(port));
    }
    ~Child() {
        if (m_process.state() == QProcess::NotRunning) return;
        // Must not throw, since it can run while a failure unwinds, so it waits for the process
        // itself and does not go through answer(). The closed channel is a second signal: end of
        // input makes the device queue a quit of its own.
        m_process.write("quit\n");
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // One question at a time: the next line on the pipe is taken as the answer to this command, so
    // each answer has to be fetched before another command is written. The limit covers the whole
    // command, not just the reply.
    QStringList ask(const QString &line, std::chrono::seconds limit) {
        m_process.write(line.toUtf8() + '\n');
        m_process.waitForBytesWritten(5000);
        return answer(limit);
    }
    qint64 pid() const { return m_process.processId(); }

    QString id;
    int port = 0;

private:
    QStringList answer(std::chrono::seconds limit) {
        const QDeadlineTimer deadline(limit);
        // A line already buffered is returned even if the process has ended since. Otherwise the
        // wait goes in slices of at most 1 s, so that the end of the process and the deadline are
        // looked at again between them.
        while (!m_process.canReadLine()) {
            if (m_process.state() != QProcess::Running) fail(QStringLiteral("device ended"));
            if (deadline.hasExpired()) fail(QStringLiteral("device did not answer in time"));
            m_process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
        }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        // An error answer becomes an exception here and ends the whole run. Callers therefore deal
        // with successful answers alone.
        if (!line.startsWith(QStringLiteral("ok")) && !line.startsWith(QStringLiteral("ready")))
            fail(QStringLiteral("device: ") + line);
        QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        return words;
    }

    QProcess m_process;
};

// Runs a shell pipeline and returns its wall time; a failure or a time-out throws.
double shell(const QString &script, std::chrono::seconds limit = 600s) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    QElapsedTimer timer;
    // Started before the shell is, so the time includes starting /bin/sh and the tools. A device
    // measures its steps within its own process, without such a start.
    timer.start();
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    if (!process.waitForFinished(int(std::chrono::milliseconds(limit).count()))) {
        process.kill();
        process.waitForFinished(5000);
        fail(QStringLiteral("timed out: ") + script);
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // A crash or a non-zero exit throws, because the time of an aborted pipeline would pass for a
    // fast baseline.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        fail(QStringLiteral("failed: ") + script);
    return seconds;
}

// For /bin/sh: everything between single quotes is literal except the quote itself. Each one
// inside closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
QString quoted(const QString &path) {
    QString text = path;
    text.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + text + u'\'';
}

// The same preparation before every timed run: dirty pages written back, the source read once, and as much
// memory as the run will write touched just before. (This machine is a guest whose freed pages go back to the
// host; the first write into such a page is several times slower, which would favour whichever side happens to
// run right after something was deleted.)
void settle(const QString &source, qint64 writes, const QString &scratch) {
    // Comes first, so that dirty pages of an earlier step are not written back during the timed
    // run.
    shell(QStringLiteral("sync"));
    if (QFileInfo(source).isDir())
        shell(QStringLiteral("find %1 -type f -print0 | xargs -0 cat > /dev/null").arg(quoted(source)));
    else
        shell(QStringLiteral("cat %1 > /dev/null").arg(quoted(source)));
    // 16 MiB more than the run writes, and never less than 64: 1 GiB gives 1040, a tree of 4 MiB
    // gives 64 and not 20.
    const qint64 mebibytes = std::max<qint64>(64, writes / 1048576 + 16);
    // Done last and deleted at once: the pages have been touched just before the run, and the
    // scratch folder is left as it was.
    shell(QStringLiteral("dd if=/dev/zero of=%1 bs=1M count=%2 status=none && rm -f %1")
              .arg(quoted(scratch + QStringLiteral("/prime")))
              .arg(mebibytes));
}

// Finds a line such as "VmRSS:   123456 kB" and returns 123456. The key must include the colon, as
// it is matched as a prefix and cut off by its length. The result is -1 if the process is gone or
// has no such line.
qint64 statusKiB(qint64 pid, const char *key) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Resets VmHWM to the current RSS.
bool resetPeak(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    // A false result doesn't stop the bench. It ends up in Results::peakReset, and the heading of
    // the memory section then says that the peak counts from the start of the process.
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

// idle is a reading of VmRSS and peak a later one of VmHWM. Growth therefore means something only
// if the peak was reset in between.
struct Memory {
    qint64 idle = 0, peak = 0; // KiB
    qint64 growth() const { return peak - idle; }
};

struct Results {
    // One value per round under each key, in round order; ratio() in run pairs two keys by that
    // index. Not all values are seconds: the stall keys hold milliseconds and the CPU keys
    // milliseconds per file.
    std::map<QString, std::vector<double>> times;
    std::vector<Memory> sender, receiver;
    // Stays true only if each reset in each round worked.
    bool peakReset = true;
};

// The folders of small files prepared in <data>, the largest first.
QStringList trees(const QString &data) {
    QStringList found;
    for (const QString &name : QDir(data).entryList({QStringLiteral("tree-*")}, QDir::Dirs))
        found << data + u'/' + name;
    // Compares the count behind "tree-" as a number. Sorted as text, tree-200 would come before
    // tree-1000.
    std::sort(found.begin(), found.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).fileName().mid(5).toInt() > QFileInfo(b).fileName().mid(5).toInt();
    });
    return found;
}

// Returns the total size and stores the number of files in *files, which must not be null. Both
// are taken from the disk, so the figures describe what is really there and not what the folder's
// name promises.
qint64 treeBytes(const QString &root, int *files) {
    qint64 total = 0;
    *files = 0;
    QDirIterator walk(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        total += walk.fileInfo().size();
        ++*files;
    }
    return total;
}

void measureRound(int index, const QString &work, const QString &data, const QString &url, Results &results) {
    const QString big = data + QStringLiteral("/big.bin");
    const qint64 bigBytes = QFileInfo(big).size();
    const QString scratch = work + QStringLiteral("/scratch");
    const QString copy = scratch + QStringLiteral("/copy");
    // The scratch folder has to be emptied between baselines, not only to free space: cp -r into
    // an existing target would place the tree inside it, and the digests would then run over both.
    const auto clearScratch = [&] {
        QDir(scratch).removeRecursively();
        QDir().mkpath(scratch);
    };
    clearScratch();
    const bool oursFirst = index % 2 == 0; // alternate the order against drift
    // Round 0 runs ours first, round 1 theirs, and so on. Either side may come first, so each must
    // settle for itself and remove what it wrote.
    auto both = [&](const std::function<void()> &ours, const std::function<void()> &theirs) {
        if (oursFirst) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    };
    auto record = [&](const QString &key, double seconds) {
        // The key is the only link to the table: run() looks up the same text, and a key that
        // doesn't match gives an empty list there and a median of 0.
        results.times[key].push_back(seconds);
        note(QStringLiteral("  round %1  %2  %3 s").arg(index + 1).arg(key, -22).arg(seconds, 0, 'f', 3));
    };

    // New data folders in each round, so no store carries over. The identity templates below are
    // shared by the rounds.
    const QString senderData = work + QStringLiteral("/sender%1").arg(index);
    const QString receiverData = work + QStringLiteral("/receiver%1").arg(index);
    {
        Child sender(
            {QStringLiteral("device"), senderData, work + QStringLiteral("/identity-a"), QStringLiteral("Sender")},
            300s);
        Child receiver(
            {QStringLiteral("device"), receiverData, work + QStringLiteral("/identity-b"), QStringLiteral("Receiver")},
            300s);
        // Both directions are needed: the sender offers to the receiver, the receiver accepts from
        // the sender, and each command looks the other side up in its own store.
        receiver.ask(QStringLiteral("connect 127.0.0.1 %1 %2").arg(sender.id).arg(sender.port), 30s);
        sender.ask(QStringLiteral("connect 127.0.0.1 %1 %2").arg(receiver.id).arg(receiver.port), 30s);
        // The digest starts only if the copy succeeded, and it reads the copy, not the source.
        // Both paths are filled in with one arg() call, which replaces the two uses of %2
        // together.
        const auto cmp = QStringLiteral("cp %1 %2 && openssl dgst -sha256 %2 > /dev/null");

        // 1. A 1 GiB file: staging against cp + openssl dgst.
        both(
            [&] {
                settle(big, bigBytes, scratch);
                const QStringList staged = sender.ask(QStringLiteral("stage %1 0").arg(big), 600s);
                record(QStringLiteral("stage-big"), staged.value(1).toDouble());
                // Removes the staged copy, so that a run doesn't leave another big file behind for
                // the next one to work beside.
                sender.ask(QStringLiteral("remove ") + staged.value(2), 120s);
            },
            [&] {
                settle(big, bigBytes, scratch);
                record(QStringLiteral("cp-dgst-big"), shell(cmp.arg(quoted(big), quoted(copy))));
                clearScratch();
                // The second baseline is settled anew, because the first one has just written a
                // file of the same size.
                settle(big, bigBytes, scratch);
                record(QStringLiteral("cp-sha256sum-big"),
                       shell(QStringLiteral("cp %1 %2 && sha256sum %2 > /dev/null").arg(quoted(big), quoted(copy))));
                clearScratch();
            });

        // 2. The same file from accept to completed and verified, against curl from nginx + openssl dgst;
        //    the memory of both engines around it.
        both(
            [&] {
                Memory sent, received;
                // Read before the send, so the sender's growth covers staging the file as well as
                // serving it. The reset comes after the reading; the peak then starts from about
                // this level.
                sent.idle = statusKiB(sender.pid(), "VmRSS:");
                results.peakReset &= resetPeak(sender.pid());
                const QStringList offer = sender.ask(QStringLiteral("send %1 %2 0").arg(receiver.id, big), 600s);
                // Warms the staged copy, not the original. The receiver's idle value is read after
                // this, just before its receipt begins.
                settle(offer.value(2), bigBytes, scratch);
                received.idle = statusKiB(receiver.pid(), "VmRSS:");
                results.peakReset &= resetPeak(receiver.pid());
                const QStringList got =
                    receiver.ask(QStringLiteral("receive %1 %2").arg(sender.id, offer.value(1)), 900s);
                // Both peaks are read before the removes below, so that the cleanup has no part in
                // them.
                sent.peak = statusKiB(sender.pid(), "VmHWM:");
                received.peak = statusKiB(receiver.pid(), "VmHWM:");
                record(QStringLiteral("receive-big"), got.value(1).toDouble());
                record(QStringLiteral("stall-big"), got.value(3).toDouble());
                results.sender.push_back(sent);
                results.receiver.push_back(received);
                receiver.ask(QStringLiteral("remove ") + got.value(2), 120s);
                sender.ask(QStringLiteral("remove ") + offer.value(2), 120s);
            },
            [&] {
                // Kept as text because three baselines build on it: alone, with a digest, and with
                // a sync of the file before the digest.
                const QString fetch =
                    QStringLiteral("curl --insecure --http1.1 -sS -o %1 %2/big.bin").arg(quoted(copy), url);
                settle(big, bigBytes, scratch);
                record(QStringLiteral("curl-big"), shell(fetch));
                clearScratch();
                settle(big, bigBytes, scratch);
                record(QStringLiteral("curl-dgst-big"),
                       shell(fetch + QStringLiteral(" && openssl dgst -sha256 %1 > /dev/null").arg(quoted(copy))));
                clearScratch();
                settle(big, bigBytes, scratch);
                record(QStringLiteral("curl-sync-dgst-big"),
                       shell(fetch +
                             QStringLiteral(" && sync %1 && openssl dgst -sha256 %1 > /dev/null").arg(quoted(copy))));
                clearScratch();
            });

        // 3. Each folder of small files: staging and receipt against cp -r + openssl dgst of every file, and
        //    against curl fetching the same files over one kept-alive connection + openssl dgst.
        for (const QString &tree : trees(data)) {
            const QString label = QFileInfo(tree).fileName();
            int treeFiles = 0;
            const qint64 treeSize = treeBytes(tree, &treeFiles);
            // The file names are separated by zero bytes, so any name reaches openssl in one
            // piece. xargs passes many names per call, so openssl is not started once per file.
            const auto cpTree =
                QStringLiteral("cp -r %1 %2 && find %2 -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null")
                    .arg(quoted(tree), quoted(copy));
            both(
                [&] {
                    settle(tree, treeSize, scratch);
                    const QStringList staged = sender.ask(QStringLiteral("stage %1 1").arg(tree), 900s);
                    record(QStringLiteral("stage-tree:") + label, staged.value(1).toDouble());
                    sender.ask(QStringLiteral("remove ") + staged.value(2), 120s);
                },
                [&] {
                    settle(tree, treeSize, scratch);
                    // The same pipeline runs again below as "-2". Each of the two stands next to
                    // the engine step it is compared with, so a ratio is made of runs close
                    // together in time.
                    record(QStringLiteral("cp-dgst-tree-1:") + label, shell(cpTree));
                    clearScratch();
                });
            both(
                [&] {
                    const QStringList offer = sender.ask(QStringLiteral("send %1 %2 1").arg(receiver.id, tree), 900s);
                    settle(offer.value(2), treeSize, scratch);
                    // The difference of two readings around the receipt leaves out the CPU time of
                    // staging, which was spent in the send before.
                    const double senderBefore = sender.ask(QStringLiteral("cpu"), 10s).value(1).toDouble();
                    const QStringList got =
                        receiver.ask(QStringLiteral("receive %1 %2").arg(sender.id, offer.value(1)), 3600s);
                    const double senderCpu = sender.ask(QStringLiteral("cpu"), 10s).value(1).toDouble() - senderBefore;
                    // Seconds for the whole tree become milliseconds per file: 0.5 s over 1000
                    // files is 0.5 ms.
                    record(QStringLiteral("sender-cpu-tree:") + label, senderCpu / treeFiles * 1e3);
                    record(QStringLiteral("receive-tree:") + label, got.value(1).toDouble());
                    record(QStringLiteral("stall-tree:") + label, got.value(3).toDouble());
                    record(QStringLiteral("cpu-tree:") + label, got.value(4).toDouble() / treeFiles * 1e3);
                    receiver.ask(QStringLiteral("remove ") + got.value(2), 300s);
                    sender.ask(QStringLiteral("remove ") + offer.value(2), 300s);
                },
                [&] {
                    settle(tree, treeSize, scratch);
                    record(QStringLiteral("cp-dgst-tree-2:") + label, shell(cpTree));
                    clearScratch();
                    // Written after clearScratch, which would delete it. It lies beside the copy
                    // and not inside it, so the digest below doesn't count it as a file.
                    QFile config(scratch + QStringLiteral("/curl.cfg"));
                    if (!config.open(QIODevice::WriteOnly)) fail(QStringLiteral("cannot write the curl config"));
                    QDirIterator walk(tree, QDir::Files, QDirIterator::Subdirectories);
                    while (walk.hasNext()) {
                        // Relative to <data>, so the path starts with the name of the tree:
                        // tree-1000/d0/f0.dat is appended both to the URL and to the output
                        // folder.
                        const QString relative = QDir(data).relativeFilePath(walk.next());
                        config.write(
                            QStringLiteral("url = \"%1/%2\"\noutput = \"%3/%2\"\n").arg(url, relative, copy).toUtf8());
                    }
                    // Closing writes the buffered text out; curl would otherwise read an
                    // incomplete list.
                    config.close();
                    settle(tree, treeSize, scratch);
                    record(QStringLiteral("curl-dgst-tree:") + label,
                           shell(QStringLiteral(
                                     "curl --insecure --http1.1 -sS --create-dirs -K %1 && find %2 -type f -print0 "
                                     "| xargs -0 openssl dgst -sha256 > /dev/null")
                                     .arg(quoted(config.fileName()), quoted(copy))));
                    clearScratch();
                });
        }
    } // both devices quit here
    // Only now, after the scope above has ended both processes, which keep their stores in these
    // folders.
    QDir(senderData).removeRecursively();
    QDir(receiverData).removeRecursively();
}

// Returns the load averages over 1, 5 and 15 minutes: "0.52 0.58 0.59 1/389 12345" is cut to the
// first three fields. If the file can't be read, the table shows a question mark.
QString uptime() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
    return QString::fromLatin1(file.readAll().split(' ').mid(0, 3).join(' '));
}

// 1 GiB in 2 s gives "512 MiB/s". A time of 0, as the median of an empty list, gives a dash and
// avoids the division.
QString rate(qint64 bytes, double seconds) {
    return seconds > 0 ? QStringLiteral("%1 MiB/s").arg(double(bytes) / 1048576.0 / seconds, 0, 'f', 0)
                       : QStringLiteral("-");
}

int run(const QString &work, const QString &data, const QString &url, int rounds) {
    // The device commands are split at blanks, so such a path would fall apart there. Checked
    // before the first process is started.
    if (work.contains(u' ') || data.contains(u' ')) fail(QStringLiteral("paths with blanks are not supported"));
    const qint64 bigBytes = QFileInfo(data + QStringLiteral("/big.bin")).size();
    const QString loadBefore = uptime();
    Results results;
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < rounds; ++i) {
        note(QStringLiteral("round %1 of %2 (load %3)").arg(i + 1).arg(rounds).arg(uptime()));
        measureRound(i, work, data, url, results);
    }
    const QString loadAfter = uptime();

    // Looking up an unknown key adds an empty list to the map, so a missing measurement shows as
    // empty brackets and doesn't stop the table.
    auto times = [&](const QString &key) {
        QStringList list;
        for (double t : results.times[key]) list << QString::number(t, 'f', 3);
        return list.join(u' ');
    };
    // `files`: the rate in files per second, else in MiB/s of `bytes`.
    auto row = [&](const QString &label, const QString &key, qint64 bytes, int files = 0) {
        const double m = median(results.times[key]);
        say(QStringLiteral("  %1 %2 s  %3  [%4]")
                .arg(label, -44)
                .arg(m, 8, 'f', 3)
                .arg(files ? QStringLiteral("%1 files/s").arg(files / m, 0, 'f', 0) : rate(bytes, m), 12)
                .arg(times(key)));
    };
    // The ratio of the medians, and the median of the ratios within each round (robust to drift in the load);
    // a target (and a stretch) is met when both are within it.
    auto ratio = [&](const QString &label, const QString &ours, const QString &theirs, double target = 0,
                     double stretch = 0) {
        // Example: ours 1, 4, 6 and theirs 2, 2, 8. The medians are 4 and 2, so r is 2; the rounds
        // give 0.5, 2 and 0.75, so p is 0.75. The worse one counts, and a target of 1.0 is missed.
        const double r = median(results.times[ours]) / median(results.times[theirs]);
        std::vector<double> paired;
        for (size_t i = 0; i < std::min(results.times[ours].size(), results.times[theirs].size()); ++i)
            paired.push_back(results.times[ours][i] / results.times[theirs][i]);
        const double p = median(paired);
        const double worse = std::max(r, p);
        QString verdict;
        // A target of 0 means none, and the line is then printed without a verdict, as for the
        // reference rows. The stretch text starts with a comma because it continues that of the
        // target.
        if (target > 0)
            verdict = QStringLiteral("    target <= %1: %2")
                          .arg(target, 0, 'f', 1)
                          .arg(worse <= target ? QStringLiteral("met") : QStringLiteral("MISSED"));
        if (stretch > 0)
            verdict += QStringLiteral(", stretch <= %1: %2")
                           .arg(stretch, 0, 'f', 1)
                           .arg(worse <= stretch ? QStringLiteral("met") : QStringLiteral("not met"));
        say(QStringLiteral("  %1 %2   per round %3%4")
                .arg(label, -44)
                .arg(r, 8, 'f', 2)
                .arg(p, 0, 'f', 2)
                .arg(verdict));
    };

    say(QString());
    say(QStringLiteral("transfer bench: %1 rounds, medians (each run in brackets, seconds); ratios: of the medians, "
                       "and the median of the ratios within each round")
            .arg(rounds));
    say(QStringLiteral("  load average before %1, after %2; %3 s in all; %4 cores")
            .arg(loadBefore, loadAfter)
            .arg(total.elapsed() / 1000)
            .arg(QThread::idealThreadCount()));
    QStringList treeText;
    for (const QString &tree : trees(data)) {
        int files = 0;
        const qint64 bytes = treeBytes(tree, &files);
        treeText << QStringLiteral("%1 files (%2 bytes)").arg(files).arg(bytes);
    }
    say(QStringLiteral("  data: %1 bytes random in one file; folders of 10 subfolders: %2")
            .arg(bigBytes)
            .arg(treeText.join(QStringLiteral(", "))));
    say(QString());
    say(QStringLiteral("1. staging the big file"));
    row(QStringLiteral("ours: sendPaths (peer offline)"), QStringLiteral("stage-big"), bigBytes);
    row(QStringLiteral("cp + openssl dgst -sha256"), QStringLiteral("cp-dgst-big"), bigBytes);
    row(QStringLiteral("(reference) cp + sha256sum"), QStringLiteral("cp-sha256sum-big"), bigBytes);
    ratio(QStringLiteral("ours / cp + openssl"), QStringLiteral("stage-big"), QStringLiteral("cp-dgst-big"), 1.0);
    say(QStringLiteral("2. receiving the big file (accept to completed and verified)"));
    row(QStringLiteral("ours: receive"), QStringLiteral("receive-big"), bigBytes);
    row(QStringLiteral("curl https (nginx), no digest"), QStringLiteral("curl-big"), bigBytes);
    row(QStringLiteral("curl https (nginx) + openssl dgst -sha256"), QStringLiteral("curl-dgst-big"), bigBytes);
    row(QStringLiteral("(reference) curl + sync file + openssl dgst"), QStringLiteral("curl-sync-dgst-big"), bigBytes);
    ratio(QStringLiteral("ours / curl + openssl"), QStringLiteral("receive-big"), QStringLiteral("curl-dgst-big"), 1.0);
    ratio(QStringLiteral("ours / curl alone"), QStringLiteral("receive-big"), QStringLiteral("curl-big"), 1.2);
    ratio(QStringLiteral("(reference) ours / curl + sync + openssl"), QStringLiteral("receive-big"),
          QStringLiteral("curl-sync-dgst-big"));
    // Sections 1 and 2 are fixed and the trees take the numbers from 3 on. With two trees, memory
    // becomes 5 and the stalls 6.
    int section = 3;
    QStringList stallKeys;
    for (const QString &tree : trees(data)) {
        const QString label = QFileInfo(tree).fileName();
        int files = 0;
        const qint64 bytes = treeBytes(tree, &files);
        // Builds the same "name:label" text that measureRound records under, for example
        // stage-tree:tree-1000.
        const auto key = [&](const char *name) { return QLatin1String(name) + u':' + label; };
        say(QStringLiteral("%1. the folder of %2 small files").arg(section++).arg(files));
        row(QStringLiteral("ours: sendPaths (peer offline)"), key("stage-tree"), bytes, files);
        row(QStringLiteral("cp -r + openssl dgst of every file"), key("cp-dgst-tree-1"), bytes, files);
        ratio(QStringLiteral("staging: ours / cp -r + openssl"), key("stage-tree"), key("cp-dgst-tree-1"));
        row(QStringLiteral("ours: receive"), key("receive-tree"), bytes, files);
        row(QStringLiteral("cp -r + openssl dgst of every file"), key("cp-dgst-tree-2"), bytes, files);
        row(QStringLiteral("curl, one connection + openssl dgst"), key("curl-dgst-tree"), bytes, files);
        ratio(QStringLiteral("receipt: ours / curl one connection + openssl"), key("receive-tree"),
              key("curl-dgst-tree"), 1.0, 0.8);
        ratio(QStringLiteral("receipt: ours / cp -r + openssl"), key("receive-tree"), key("cp-dgst-tree-2"), 3.0);
        const auto &cpu = results.times[key("cpu-tree")];
        // Printed without row(), since these values are milliseconds per file and a rate made from
        // them would have no meaning.
        say(QStringLiteral("  %1 %2 ms  [%3]")
                .arg(QStringLiteral("the receiver's CPU time per file (all threads)"), -44)
                .arg(median(cpu), 8, 'f', 3)
                .arg(times(key("cpu-tree"))));
        say(QStringLiteral("  %1 %2 ms  [%3]")
                .arg(QStringLiteral("the sender's CPU time per file (all threads)"), -44)
                .arg(median(results.times[key("sender-cpu-tree")]), 8, 'f', 3)
                .arg(times(key("sender-cpu-tree"))));
        stallKeys << key("stall-tree");
    }
    say(QStringLiteral("%1. memory during the big file's transfer (KiB; idle = VmRSS before, peak = VmHWM%2)")
            .arg(section++)
            .arg(results.peakReset ? QStringLiteral(" reset at idle") : QStringLiteral(" since start: reset failed")));
    auto memory = [&](const QString &label, const std::vector<Memory> &list) {
        // Starts at 0, so a peak at or below the idle value shows as no growth. The largest growth
        // of all rounds is held against the target of 65536 KiB, not the median.
        qint64 worst = 0;
        QStringList each;
        for (const Memory &m : list) {
            worst = std::max(worst, m.growth());
            each << QStringLiteral("%1/%2").arg(m.idle).arg(m.peak);
        }
        say(QStringLiteral("  %1 largest growth %2 KiB = %3 MiB  [idle/peak: %4]%5")
                .arg(label, -10)
                .arg(worst, 7)
                .arg(double(worst) / 1024.0, 0, 'f', 1)
                .arg(each.join(u' '))
                .arg(worst <= 64 * 1024 ? QStringLiteral("    target <= 64 MiB: met")
                                        : QStringLiteral("    target <= 64 MiB: MISSED")));
    };
    memory(QStringLiteral("sender"), results.sender);
    memory(QStringLiteral("receiver"), results.receiver);
    say(QStringLiteral("%1. the receiver's main thread: longest stall while receiving (ms a 5 ms timer fired late)")
            .arg(section++));
    auto stall = [&](const QString &label, const QString &key) {
        const auto &list = results.times[key];
        // With an empty list max_element returns the end, which must not be dereferenced. The
        // target applies to the worst round; the median is only shown beside it.
        const double worst = list.empty() ? 0 : *std::max_element(list.begin(), list.end());
        say(QStringLiteral("  %1 median %2 ms, worst %3 ms  [%4]%5")
                .arg(label, -20)
                .arg(median(list), 0, 'f', 1)
                .arg(worst, 0, 'f', 1)
                .arg(times(key))
                .arg(worst <= 50 ? QStringLiteral("    target <= 50 ms: met")
                                 : QStringLiteral("    target <= 50 ms: MISSED")));
    };
    stall(QStringLiteral("the big file"), QStringLiteral("stall-big"));
    // Takes the part after the colon as the label: stall-tree:tree-1000 is shown as "the
    // tree-1000".
    for (const QString &key : stallKeys) stall(QStringLiteral("the ") + key.mid(key.indexOf(u':') + 1), key);
    // A missed target appears in the text alone. The exit code stays 0 as long as the measurements
    // themselves succeeded.
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Created for each mode: the driver needs it for its own file path, with which it starts the
    // devices, and device() runs its event loop.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    try {
        // At least one tree count is required. The other modes want their exact number of words;
        // whatever matches none of them falls through to the usage text and exit code 2.
        if (mode == u"prepare" && args.size() >= 4) {
            QList<int> trees;
            for (const QString &count : args.mid(3)) trees << count.toInt();
            return prepare(args[1], args[2].toLongLong(), trees);
        }
        if (mode == u"port" && args.size() == 1) return freePort();
        if (mode == u"device" && args.size() == 4) return device(args[1], args[2], args[3]);
        if (mode == u"run" && args.size() == 5) return run(args[1], args[2], args[3], args[4].toInt());
    } catch (const std::exception &e) {
        // Failures of the driver and of prepare end here with code 1. Errors in a device's
        // commands don't come this way; they are answered on its stdout.
        note(QStringLiteral("transfer_bench: ") + errorText(e));
        return 1;
    }
    note(QStringLiteral(
        "usage: transfer_bench prepare <dir> <bytes> <files>... | port | device <data> <identity> <name> | "
        "run <work> <data> <url> <rounds>"));
    return 2;
}
