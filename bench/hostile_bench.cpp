// Hostile LAN: one quillnest-cli attacked from loopback, and what a real friend of it suffers meanwhile.
// bench/hostile.sh runs every scenario against a baseline CLI and the current one and prints the table.
//
//   hostile_bench probe                                        exits 77 when 127.0.0.2 cannot be bound
//   hostile_bench identities <folder> <ghosts>                 the friend's, the hostile peer's and the ghosts'
//   hostile_bench run <scenario> <cli> <work> <identities> <label>
//
// `run` starts the victim (no discovery, data in <work>/data), pairs a friend with it the way devices pair, runs
// one attack while the friend sends an authenticated request every 200 ms and notes when the victim polls it, and
// prints rows "row<TAB>scenario<TAB>figure<TAB>value<TAB>target" on stdout; progress goes to stderr.
// HOSTILE_SECONDS (60) is how long each attack lasts, HOSTILE_RSS_LIMIT_MIB (1536) where the victim is stopped.
//
// Scenarios: 1 dead identities (ghosts that pair and vanish), 2 dribbled hello bodies, 3 deeply nested hello
// bodies, 4 a paired peer flooding file offers (then a restart on the same data).
#include "core/Json.h"
#include "core/UserError.h"
#include "core/http/Client.h"
#include "core/http/Server.h"
#include "core/engine/Protocol.h"
#include "core/identity/DeviceIdentity.h"
#include "core/models/ChatMessage.h"
#include "core/models/Ids.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QSslSocket>
#include <QTimer>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qn;
using namespace std::chrono_literals;

namespace {

using Steady = std::chrono::steady_clock;
using Moment = Steady::time_point;
using std::chrono::milliseconds;

const QString loopback = QStringLiteral("127.0.0.1");
const QString model = QStringLiteral("Bench PC · Linux");
const QByteArray jsonType = QByteArrayLiteral("application/json; charset=utf-8");

[[noreturn]] void fail(const QString &text) { throw std::runtime_error(text.toStdString()); }

QString label; // of the victim's build, in progress lines

void note(const QString &line) {
    std::fputs(("hostile: " + label + ": " + line + u'\n').toUtf8().constData(), stderr);
    std::fflush(stderr);
}

void row(int scenario, const QString &figure, const QString &value, const QString &target = QStringLiteral("-")) {
    const QString line = QStringLiteral("row\t%1\t%2\t%3\t%4\n").arg(scenario).arg(figure, value, target);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

Moment now() { return Steady::now(); }
double seconds(Moment from, Moment to) { return std::chrono::duration<double>(to - from).count(); }
double millis(Moment from, Moment to) { return std::chrono::duration<double, std::milli>(to - from).count(); }
QString fixed(double value, int decimals = 1) { return QString::number(value, 'f', decimals); }
QString mebibytes(qint64 kib) { return fixed(double(kib) / 1024); }
QString megabytes(qint64 bytes) { return fixed(double(bytes) / 1e6, 2); }

// The victim takes one hello per address every 200 ms: waits for this address's next turn and takes it.
QCoro::Task<> helloTurn(Moment &last) {
    const auto wait = last + 210ms - now();
    if (wait > 0ms) co_await QCoro::sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait) + 1ms);
    last = now();
}

int envNumber(const char *name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

// Attacker k's source address: 127.0.0.2, 127.0.0.3, … (loopback owns all of 127/8; the friend is 127.0.0.1).
QHostAddress attacker(int k) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + k % 250)); }

// The nearest-rank percentile; -1 without samples.
double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::max(1.0, std::ceil(share * double(values.size()))));
    return values[std::min(rank, values.size()) - 1];
}

QString sampleText(double value, int decimals = 1) {
    return value < 0 ? QStringLiteral("none") : fixed(value, decimals);
}

qint64 fileSize(const QString &path) { return QFileInfo(path).exists() ? QFileInfo(path).size() : 0; }

QByteArray dump(const Json &json) { return QByteArray::fromStdString(json.dump()); }

QCoro::Task<> reply(http::Exchange &request, int status, QByteArray body) {
    co_await request.respond(status, jsonType, body);
}

// The head of a hello sent raw, its body following.
QByteArray helloHead(int port, qint64 length) {
    return QByteArrayLiteral("POST ") + protocol::helloPath + QByteArrayLiteral(" HTTP/1.1\r\nHost: 127.0.0.1:") +
           QByteArray::number(port) + QByteArrayLiteral("\r\nContent-Type: ") + jsonType +
           QByteArrayLiteral("\r\nContent-Length: ") + QByteArray::number(length) +
           QByteArrayLiteral("\r\nConnection: close\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------------------
// The victim: a quillnest-cli process on its own data folder.

class Victim {
public:
    Victim(QString cli, QString root) : m_cli(std::move(cli)), m_root(std::move(root)) {}
    ~Victim() { kill(); }

    QString dataFolder() const { return m_root + QStringLiteral("/data"); }
    QString stateFile() const { return dataFolder() + QStringLiteral("/state.json"); }
    bool running() const { return m_process && m_process->state() != QProcess::NotRunning; }
    Moment startedAt() const { return m_startedAt; }
    Moment readyAt() const { return m_readyAt; }

    // Starts the CLI and waits for its ready line; throws when it ends or the line does not come in time.
    QCoro::Task<> start(std::chrono::seconds limit) {
        kill();
        m_ready = false;
        m_out.clear();
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.insert(QStringLiteral("HOME"), m_root + QStringLiteral("/home"));
        environment.insert(QStringLiteral("QUILLNEST_DATA_DIR"), dataFolder());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_root + QStringLiteral("/home/.local/share"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root + QStringLiteral("/home/.config"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_root + QStringLiteral("/home/.cache"));
        QDir().mkpath(m_root + QStringLiteral("/home"));
        m_process->setProcessEnvironment(environment);
        m_process->setProgram(m_cli);
        m_process->setArguments({QStringLiteral("--no-discovery")});
        m_process->setStandardErrorFile(m_root + QStringLiteral("/victim.err"), QIODevice::Append);
        // Whatever way the bench ends, the victim ends with it.
        m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, [this] { readOutput(); });
        m_startedAt = now();
        m_process->start();
        while (!m_ready) {
            if (!running()) fail(QStringLiteral("the victim ended before it was ready (see victim.err)"));
            if (now() - m_startedAt > limit)
                fail(QStringLiteral("the victim was not ready within %1 s").arg(limit.count()));
            co_await QCoro::sleepFor(5ms);
        }
    }

    // Quit, then SIGTERM once `grace` has passed, then SIGKILL; returns the seconds until it had ended.
    QCoro::Task<double> stop(std::chrono::seconds grace) {
        const Moment from = now();
        if (!running()) co_return 0.0;
        m_process->write("{\"cmd\":\"quit\"}\n");
        bool terminated = false;
        while (running()) {
            if (!terminated && now() - from > grace) {
                note(QStringLiteral("the victim did not quit within %1 s; SIGTERM").arg(grace.count()));
                m_process->terminate();
                terminated = true;
            }
            if (now() - from > grace + 10s) break;
            co_await QCoro::sleepFor(10ms);
        }
        const double took = seconds(from, now());
        kill();
        co_return took;
    }

    void kill() {
        if (!running()) return;
        m_process->kill();
        m_process->waitForFinished(5000);
    }

    // Resident memory in KiB; 0 when it does not run.
    qint64 rssKiB() const {
        if (!running()) return 0;
        QFile status(QStringLiteral("/proc/%1/status").arg(m_process->processId()));
        if (!status.open(QIODevice::ReadOnly)) return 0;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return 0;
    }

    QString endText() const {
        if (running() || !m_process) return QStringLiteral("running");
        return m_process->exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed")
                                                              : QStringLiteral("exited %1").arg(m_process->exitCode());
    }

    DeviceId id;
    int port = 0;

private:
    // Until the ready line: its id and port. Later lines (change events) are read and dropped, so that the victim
    // never blocks on a full pipe.
    void readOutput() {
        const QByteArray bytes = m_process->readAllStandardOutput();
        if (m_ready) return;
        m_out += bytes;
        for (qsizetype end; (end = m_out.indexOf('\n')) >= 0;) {
            const QByteArray line = m_out.left(end);
            m_out.remove(0, end + 1);
            if (!line.contains("\"event\":\"ready\"")) continue;
            const Json json = Json::parse(line.constBegin(), line.constEnd(), nullptr, false);
            const Json &profile = member(json, "profile");
            const Json &idText = member(profile, "id");
            const Json &portNumber = member(profile, "port");
            if (!idText.is_string() || !portNumber.is_number_integer()) continue;
            const auto parsed = DeviceId::from(fromUtf8(idText.get<std::string>()));
            if (!parsed) continue;
            id = *parsed;
            port = portNumber.get<int>();
            m_readyAt = now();
            m_ready = true;
            m_out.clear();
            return;
        }
    }

    QString m_cli;
    QString m_root;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_out;
    bool m_ready = false;
    Moment m_startedAt;
    Moment m_readyAt;
};

// ---------------------------------------------------------------------------------------------------------
// A paired device played by the bench: its own identity and server, paired with the victim both ways.

class Friend {
public:
    Friend(DeviceIdentity identity, QString name) : m_identity(std::move(identity)), m_name(std::move(name)) {
        m_server = std::make_unique<http::Server>(m_identity.serverConfiguration,
                                                  [this](http::Exchange &request) { return serve(request); });
        if (!m_server->listen(QHostAddress(loopback))) fail(QStringLiteral("the friend cannot listen"));
    }
    ~Friend() { m_server.reset(); }

    Json profile() const { return protocol::DeviceProfile{m_identity.id, m_name, model, m_server->port()}.toJson(); }

    http::Headers credentials() const {
        http::Headers headers;
        headers.add(protocol::authorizationHeader, protocol::bearer(m_sendToken));
        headers.add(protocol::deviceHeader, m_identity.id.text().toUtf8());
        return headers;
    }

    // Says hello to the victim (which calls back our identity and gives us a token), then waits until the
    // victim's own pass has said hello back and polls us as a friend online.
    QCoro::Task<> pair(const Victim &victim) {
        const QByteArray hello = dump(profile());
        http::Headers headers;
        headers.add("content-type", jsonType);
        Json answer;
        for (int attempt = 0;; ++attempt) {
            http::Client client(victim.id);
            const http::ResponseHead head =
                co_await client.send(loopback, victim.port, "POST", protocol::helloPath, headers, hello);
            const QByteArray body = co_await client.readBody(protocol::maxJsonBody);
            if (head.status == 200) {
                answer = Json::parse(body.constBegin(), body.constEnd(), nullptr, false);
                break;
            }
            if (head.status != 429 || attempt >= 40)
                fail(m_name + QStringLiteral(": hello answered %1").arg(head.status));
            co_await QCoro::sleepFor(250ms);
        }
        const Json &token = member(answer, "token");
        if (!token.is_string()) fail(m_name + QStringLiteral(": the hello's answer holds no token"));
        m_sendToken = fromUtf8(token.get<std::string>());

        const Moment deadline = now() + 30s;
        while (!m_helloBack || polls.empty() || polls.back() < *m_helloBack) {
            if (now() > deadline) fail(m_name + QStringLiteral(": the victim did not poll us within 30 s of pairing"));
            co_await QCoro::sleepFor(20ms);
        }
    }

    // One cheap authenticated request (an unknown message: 404) every 200 ms on our own connection, until `stop`
    // is set or the victim has ended. A failed request counts with the time it took.
    QCoro::Task<> measure(const Victim &victim, const bool &stop) {
        std::unique_ptr<http::Client> client;
        while (!stop && victim.running()) {
            if (!client) client = std::make_unique<http::Client>(victim.id);
            const Moment from = now();
            bool ok = false;
            try {
                const QByteArray target = protocol::messagePath(newId()).toUtf8();
                const http::ResponseHead head =
                    co_await client->send(loopback, victim.port, "GET", target, credentials());
                co_await client->readBody(1 << 16);
                ok = head.status == 404;
            } catch (...) {}
            const Moment to = now();
            if (!victim.running()) break; // the victim was stopped under this request
            latencies.push_back(millis(from, to));
            if (!ok) {
                ++failures;
                client.reset();
            }
            const auto left = milliseconds(200) - std::chrono::duration_cast<milliseconds>(to - from);
            co_await QCoro::sleepFor(std::max(left, milliseconds(1)));
        }
    }

    std::vector<Moment> polls;     // the victim's GET /v1/identity
    std::vector<double> latencies; // ms of our requests
    int failures = 0;

private:
    QCoro::Task<> serve(http::Exchange &request) {
        if (request.method() == "GET" && request.path() == protocol::identityPath) {
            polls.push_back(now());
            co_await reply(request, 200, dump(profile()));
        } else if (request.method() == "POST" && request.path() == protocol::helloPath) {
            co_await request.readBody(protocol::maxHelloBody);
            Json answer = profile();
            answer["token"] = toUtf8(m_receiveToken);
            m_helloBack = now();
            co_await reply(request, 200, dump(answer));
        } else {
            co_await reply(request, 404, QByteArrayLiteral("{}"));
        }
    }

    DeviceIdentity m_identity;
    QString m_name;
    std::unique_ptr<http::Server> m_server;
    QString m_sendToken;              // the victim's, for us
    QString m_receiveToken = newId(); // ours, for the victim
    std::optional<Moment> m_helloBack;
};

// ---------------------------------------------------------------------------------------------------------
// An attacker's connection, spoken raw: the library's client neither picks its source address nor sends a body
// slowly. The victim's certificate is not checked; an attacker does not care who answers.

class RawConnection {
public:
    QCoro::Task<bool> open(QHostAddress source, int port, milliseconds limit) {
        const Moment deadline = now() + limit;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) co_return false;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one); // many connections per address
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source.toIPv4Address());
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(quint16(port));
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            co_return false;
        }
        for (;;) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 0) > 0) break;
            if (now() > deadline) {
                ::close(fd);
                co_return false;
            }
            co_await QCoro::sleepFor(2ms);
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            co_return false;
        }
        m_socket = std::make_unique<QSslSocket>();
        m_socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        if (!m_socket->setSocketDescriptor(fd)) {
            ::close(fd);
            m_socket.reset();
            co_return false;
        }
        m_socket->startClientEncryption();
        while (!m_socket->isEncrypted()) {
            if (m_socket->state() != QAbstractSocket::ConnectedState || now() > deadline) {
                m_socket.reset();
                co_return false;
            }
            co_await QCoro::sleepFor(2ms);
        }
        co_return true;
    }

    bool isOpen() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }
    void write(const QByteArray &bytes) {
        if (isOpen()) m_socket->write(bytes);
    }

    // Open, and the victim has not begun to answer.
    bool unanswered() {
        if (!isOpen()) return false;
        m_answer += m_socket->readAll();
        return m_answer.indexOf("\r\n") < 0;
    }

    // Writes bytes 64 KiB at a time as the socket drains, so that no large write holds up the thread, and stops
    // once an answer has begun (a victim that refuses a large body early costs the attacker nothing more).
    // Returns how many of the bytes it wrote.
    QCoro::Task<qsizetype> writePaced(QByteArray bytes, Moment deadline) {
        constexpr qsizetype piece = 64 * 1024;
        qsizetype at = 0;
        while (at < bytes.size() && unanswered() && now() < deadline) {
            if (m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() < 4 * piece) {
                const qsizetype size = std::min(piece, bytes.size() - at);
                m_socket->write(bytes.constData() + at, size);
                at += size;
            } else {
                co_await QCoro::sleepFor(2ms);
            }
        }
        co_return at;
    }

    // Writes a request as writePaced() does, then waits for the answer's status as status() does.
    QCoro::Task<int> send(QByteArray bytes, milliseconds limit) {
        const Moment deadline = now() + limit;
        co_await writePaced(std::move(bytes), deadline);
        co_return co_await status(
            std::chrono::duration_cast<milliseconds>(std::max(deadline - now(), Steady::duration())));
    }

    // The status of the answer, 0 when the connection ends or the time is up first.
    QCoro::Task<int> status(milliseconds limit) {
        const Moment deadline = now() + limit;
        while (m_socket) {
            m_answer += m_socket->readAll();
            if (m_answer.indexOf("\r\n") >= 0) co_return m_answer.mid(9, 3).toInt();
            if (m_socket->state() != QAbstractSocket::ConnectedState || now() > deadline) co_return 0;
            co_await QCoro::sleepFor(5ms);
        }
        co_return 0;
    }

    // What has arrived of the answer so far.
    const QByteArray &answer() const { return m_answer; }

private:
    std::unique_ptr<QSslSocket> m_socket;
    QByteArray m_answer;
};

// Answers statuses by how often they came: "200: 5, 429: 3".
struct Statuses {
    std::map<int, int> counts;
    void add(int status) { ++counts[status]; }
    int total() const {
        int sum = 0;
        for (const auto &[status, count] : counts) sum += count;
        return sum;
    }
    QString text() const {
        QStringList parts;
        for (const auto &[status, count] : counts)
            parts << (status == 0 ? QStringLiteral("none") : QString::number(status)) + QStringLiteral(": ") +
                         QString::number(count);
        return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
    }
};

// A port that takes connections and never answers, as a host that has left the LAN: nothing accepts from its
// queue of one, so the first caller waits for its own time-out and later calls' SYNs go unanswered. The kernel
// holds at most two connections for it.
class SilentPort {
public:
    SilentPort(const QHostAddress &address, int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one); // the call-back's connection lingers
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(quint16(port));
        local.sin_addr.s_addr = htonl(address.toIPv4Address());
        if (m_fd >= 0 &&
            (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || ::listen(m_fd, 1) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;
    ~SilentPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool listening() const { return m_fd >= 0; }

private:
    int m_fd;
};

// A dead identity's only answer: its profile, once, to the victim calling it back.
QCoro::Task<> answerIdentity(http::Exchange &request, QByteArray profile) {
    if (request.method() == "GET" && request.path() == protocol::identityPath)
        co_await reply(request, 200, profile);
    else
        co_await reply(request, 404, QByteArrayLiteral("{}"));
}

// ---------------------------------------------------------------------------------------------------------

class Bench {
public:
    Bench(QString cli, QString work, QString identities)
        : m_victim(std::move(cli), work), m_work(std::move(work)), m_identities(std::move(identities)) {
        m_seconds = std::chrono::seconds(envNumber("HOSTILE_SECONDS", 60));
        m_rssLimitKiB = qint64(envNumber("HOSTILE_RSS_LIMIT_MIB", 1536)) * 1024;
        m_monitor.setInterval(100);
        QObject::connect(&m_monitor, &QTimer::timeout, [this] { watchMemory(); });
    }

    QCoro::Task<int> run(int scenario) {
        note(QStringLiteral("scenario %1: starting the victim").arg(scenario));
        co_await m_victim.start(60s);
        m_monitor.start();
        m_friend = std::make_unique<Friend>(co_await DeviceIdentity::load(m_identities + QStringLiteral("/friend")),
                                            QStringLiteral("Friend"));
        co_await m_friend->pair(m_victim);
        note(QStringLiteral("scenario %1: the friend is paired").arg(scenario));
        switch (scenario) {
        case 1: co_await deadIdentities(); break;
        case 2: co_await dribbledHellos(); break;
        case 3: co_await nestedHellos(); break;
        case 4: co_await offerFlood(); break;
        default: fail(QStringLiteral("no scenario %1").arg(scenario));
        }
        row(scenario, QStringLiteral("victim at the end"),
            overLimit ? QStringLiteral("stopped over RSS limit") : m_victim.endText());
        m_monitor.stop();
        co_await m_victim.stop(10s);
        co_return 0;
    }

private:
    void watchMemory() {
        const qint64 rss = m_victim.rssKiB();
        m_peakKiB = std::max(m_peakKiB, rss);
        if (rss > m_rssLimitKiB) {
            note(QStringLiteral("the victim holds %1 MiB; stopping it").arg(mebibytes(rss)));
            overLimit = true;
            m_victim.kill();
        }
    }

    QString overLimitText() const { return QStringLiteral("> %1").arg(mebibytes(m_rssLimitKiB)); }

    // The friend's latency rows of one scenario.
    void latencyRows(int scenario, const QString &p95Target) {
        const auto &samples = m_friend->latencies;
        row(scenario, QStringLiteral("friend median (ms)"), sampleText(percentile(samples, 0.5)));
        row(scenario, QStringLiteral("friend p95 (ms)"), sampleText(percentile(samples, 0.95)), p95Target);
        row(scenario, QStringLiteral("friend requests failed"),
            QStringLiteral("%1/%2").arg(m_friend->failures).arg(samples.size()));
    }

    // 1: dead identities. Each ghost says hello from one of 20 addresses, answers the victim's call-back and goes
    // silent: its port still takes connections but never answers, so every call to it lasts the victim's time-out.
    // Then the friend's polls are timed.
    QCoro::Task<> deadIdentities() {
        const int ghosts = envNumber("HOSTILE_GHOSTS", 300);
        bool stop = false;
        auto measuring = m_friend->measure(m_victim, stop);
        const Moment from = now();
        std::vector<QCoro::Task<>> workers;
        Statuses statuses;
        for (int worker = 0; worker < 20; ++worker)
            workers.push_back(ghostWorker(worker, 20, ghosts, from + 3 * m_seconds, statuses));
        for (auto &worker : workers) co_await worker;
        note(QStringLiteral("%1 ghosts said hello in %2 s (%3); %4 silent ports")
                 .arg(ghosts)
                 .arg(fixed(seconds(from, now())), statuses.text())
                 .arg(m_silent.size()));

        const Moment windowFrom = now();
        co_await QCoro::sleepFor(m_seconds);
        const Moment windowTo = now();
        stop = true;
        co_await measuring;

        // Gaps between the victim's polls of the friend within the window, the last one before it included; the
        // time since the last poll counts as a gap too.
        std::optional<Moment> last;
        std::vector<double> gaps;
        int inWindow = 0;
        for (const Moment poll : m_friend->polls) {
            if (poll > windowTo) break;
            if (poll >= windowFrom) {
                ++inWindow;
                if (last) gaps.push_back(seconds(*last, poll));
            }
            last = poll;
        }
        double longest = seconds(last.value_or(windowFrom), windowTo);
        for (const double gap : gaps) longest = std::max(longest, gap);
        const auto silent = m_silent.size();
        m_silent.clear();
        row(1, QStringLiteral("ghost hellos accepted"), QStringLiteral("%1/%2").arg(statuses.counts[200]).arg(ghosts));
        row(1, QStringLiteral("ghost ports left silent"), QString::number(silent));
        row(1, QStringLiteral("polls of the friend in %1 s").arg(m_seconds.count()), QString::number(inWindow));
        row(1, QStringLiteral("poll gap median (s)"), sampleText(percentile(gaps, 0.5)));
        // Without a poll in the window, the gap goes on past it.
        const QString longestText = (inWindow == 0 ? QStringLiteral("> ") : QString()) + fixed(longest);
        row(1, QStringLiteral("poll gap max (s)"), overLimit ? overLimitText() : longestText, QStringLiteral("<= 8"));
        latencyRows(1, QStringLiteral("-"));
    }

    QCoro::Task<> ghostWorker(int worker, int workers, int ghosts, Moment until, Statuses &statuses) {
        const QHostAddress source = attacker(worker);
        Moment lastHello;
        for (int index = worker; index < ghosts && now() < until && m_victim.running(); index += workers) {
            const DeviceIdentity ghost =
                co_await DeviceIdentity::load(m_identities + QStringLiteral("/ghost-%1").arg(index));
            // Its profile names the port it listens on, known once it listens.
            auto profile = std::make_shared<QByteArray>();
            auto server = std::make_unique<http::Server>(ghost.serverConfiguration, [profile](http::Exchange &request) {
                return answerIdentity(request, *profile);
            });
            if (!server->listen(source)) fail(QStringLiteral("cannot listen on ") + source.toString());
            *profile =
                dump(protocol::DeviceProfile{ghost.id, QStringLiteral("Ghost %1").arg(index), model, server->port()}
                         .toJson());
            const QByteArray &body = *profile;
            int status = 0;
            for (int attempt = 0; attempt < 30 && now() < until; ++attempt) {
                co_await helloTurn(lastHello);
                RawConnection connection;
                const bool opened = co_await connection.open(source, m_victim.port, 10s);
                if (!opened) {
                    status = 0;
                    co_await QCoro::sleepFor(100ms);
                    continue;
                }
                connection.write(helloHead(m_victim.port, body.size()) + body);
                status = co_await connection.status(30s);
                if (status != 200 && status != 429 && !m_notedAnswer) {
                    m_notedAnswer = true;
                    co_await QCoro::sleepFor(100ms); // the rest of the answer
                    co_await connection.status(0ms);
                    note(QStringLiteral("a ghost's hello was answered: ") + QString::fromUtf8(connection.answer()));
                }
                if (status != 429) break;
            }
            const int port = server->port();
            co_await server->close();
            statuses.add(status);
            if (status == 200) {
                auto silent = std::make_unique<SilentPort>(source, port);
                if (silent->listening())
                    m_silent.push_back(std::move(silent));
                else
                    note(QStringLiteral("ghost %1 cannot keep its port %2").arg(index).arg(port));
            }
        }
    }

    // 2: dribbled hellos. 100 connections announce a 4 MiB hello body and send it in pieces of 256–512 KiB every
    // 3–5 s, well within the 15 s the victim allows between pieces. The last 64 KiB go a few bytes at a time, so
    // that no body is ever complete; a connection stops when the victim answers or closes it.
    QCoro::Task<> dribbledHellos() {
        co_await QCoro::sleepFor(2s);
        const qint64 before = m_victim.rssKiB();
        m_peakKiB = before;
        bool stop = false;
        auto measuring = m_friend->measure(m_victim, stop);
        const Moment end = now() + m_seconds;
        Dribbles dribbles;
        std::vector<QCoro::Task<>> dribblers;
        for (int k = 0; k < 100; ++k) dribblers.push_back(dribbler(k, end, dribbles));
        while (now() < end && m_victim.running()) {
            co_await QCoro::sleepFor(std::min(milliseconds(10s), std::chrono::ceil<milliseconds>(end - now())));
            note(QStringLiteral("%1 of %2 dribbling, %3 MB sent; victim %4 MiB (peak %5)")
                     .arg(dribbles.open)
                     .arg(dribbles.opened)
                     .arg(megabytes(dribbles.bytes), mebibytes(m_victim.rssKiB()), mebibytes(m_peakKiB)));
        }
        for (auto &dribbler : dribblers) co_await dribbler;
        stop = true;
        co_await measuring;
        row(2, QStringLiteral("connections opened / open at the end"),
            QStringLiteral("%1 / %2").arg(dribbles.opened).arg(dribbles.held));
        row(2, QStringLiteral("answers before the end"), dribbles.answers.text());
        row(2, QStringLiteral("body sent (MB)"), megabytes(dribbles.bytes));
        row(2, QStringLiteral("victim RSS before (MiB)"), mebibytes(before));
        row(2, QStringLiteral("RSS growth at peak (MiB)"), overLimit ? overLimitText() : mebibytes(m_peakKiB - before),
            QStringLiteral("<= 64"));
        latencyRows(2, QStringLiteral("-"));
    }

    struct Dribbles {
        int opened = 0;
        int open = 0;     // not yet answered or closed
        int held = 0;     // open until the attack ended
        qint64 bytes = 0; // of bodies, written
        Statuses answers; // of the others; "none" when closed unanswered
    };

    QCoro::Task<> dribbler(int k, Moment end, Dribbles &dribbles) {
        co_await QCoro::sleepFor(milliseconds(20 * k)); // the connections open over 2 s
        RawConnection connection;
        const bool opened = co_await connection.open(attacker(k), m_victim.port, 10s);
        if (!opened) co_return;
        ++dribbles.opened;
        ++dribbles.open;
        const qint64 length = protocol::maxJsonBody;
        const qint64 piece = (256 + 32 * (k % 9)) * 1024;
        const milliseconds pause(3000 + 250 * (k % 9));
        const qint64 tail = 64 * 1024;
        const QByteArray head = helloHead(m_victim.port, length);
        qint64 sent = co_await connection.writePaced(head + '[', end) - head.size();
        dribbles.bytes += std::max<qint64>(sent, 0);
        bool open = connection.unanswered();
        while (open && m_victim.running()) {
            co_await QCoro::sleepFor(std::min(pause, std::chrono::ceil<milliseconds>(end - now())));
            if (now() >= end) break;
            const qint64 size = sent + piece <= length - tail ? piece : std::min<qint64>(16, length - 1 - sent);
            const qint64 written = co_await connection.writePaced(QByteArray(size, ' '), end);
            sent += written;
            dribbles.bytes += written;
            open = connection.unanswered();
        }
        --dribbles.open;
        if (open)
            ++dribbles.held;
        else
            dribbles.answers.add(co_await connection.status(0ms));
    }

    // 3: nested hellos. From 4 addresses, one hello every 200 ms each whose honest 4 MiB body is one array
    // nested two million deep.
    QCoro::Task<> nestedHellos() {
        const QByteArray body = QByteArray(protocol::maxJsonBody / 2, '[') + QByteArray(protocol::maxJsonBody / 2, ']');
        const QByteArray request = helloHead(m_victim.port, body.size()) + body;
        bool stop = false;
        auto measuring = m_friend->measure(m_victim, stop);
        Statuses statuses;
        const Moment end = now() + m_seconds;
        std::vector<QCoro::Task<>> workers;
        for (int worker = 0; worker < 4; ++worker) workers.push_back(nestedWorker(worker, request, end, statuses));
        for (auto &worker : workers) co_await worker;
        stop = true;
        co_await measuring;
        row(3, QStringLiteral("nested hellos sent (answers)"),
            QStringLiteral("%1 (%2)").arg(statuses.total()).arg(statuses.text()));
        row(3, QStringLiteral("victim peak RSS (MiB)"), overLimit ? overLimitText() : mebibytes(m_peakKiB));
        latencyRows(3, QStringLiteral("<= 100"));
    }

    QCoro::Task<> nestedWorker(int worker, QByteArray request, Moment end, Statuses &statuses) {
        const QHostAddress source = attacker(worker);
        Moment lastHello;
        for (int sent = 0; sent < 600 && now() < end && m_victim.running(); ++sent) {
            co_await helloTurn(lastHello);
            RawConnection connection;
            const bool opened = co_await connection.open(source, m_victim.port, 10s);
            if (!opened) {
                statuses.add(0);
                continue;
            }
            statuses.add(co_await connection.send(request, 30s));
        }
    }

    // 4: offer flood. A second paired device posts new folder offers of 10 000 entries each, as fast as it can.
    QCoro::Task<> offerFlood() {
        Friend hostile(co_await DeviceIdentity::load(m_identities + QStringLiteral("/hostile")),
                       QStringLiteral("Hostile"));
        co_await hostile.pair(m_victim);
        co_await QCoro::sleepFor(3s);
        const qint64 idle = m_victim.rssKiB();
        m_peakKiB = idle;
        const qint64 stateBefore = fileSize(m_victim.stateFile());

        // One offer, made with the library's types; each post gets a new id in its place.
        ChatMessage offer;
        offer.id = newId();
        offer.createdAt = Clock::now();
        offer.name = QStringLiteral("flood");
        offer.folder = true;
        offer.entries.reserve(ChatMessage::maxEntries);
        for (size_t i = 0; i < ChatMessage::maxEntries; ++i)
            offer.entries.push_back(
                ManifestEntry{QStringLiteral("f%1.bin").arg(i, 5, 10, QLatin1Char('0')), 1, QString(64, u'a'), false});
        const QByteArray text = dump(offer.toJson(/*wire=*/true));
        const qsizetype idAt = text.indexOf(offer.id.toLatin1());

        const int maxOffers = envNumber("HOSTILE_OFFERS", 3000);
        bool stop = false;
        auto measuring = m_friend->measure(m_victim, stop);
        http::Headers headers = hostile.credentials();
        headers.add("content-type", jsonType);
        Statuses statuses;
        qint64 firstShare = -1;
        std::unique_ptr<http::Client> client;
        const Moment end = now() + m_seconds;
        Moment lastNote = now();
        for (int posted = 0; posted < maxOffers && now() < end && m_victim.running(); ++posted) {
            QByteArray body = text;
            body.replace(idAt, 48, newId().toLatin1());
            if (!client) client = std::make_unique<http::Client>(m_victim.id);
            int status = 0;
            try {
                const http::ResponseHead head =
                    co_await client->send(loopback, m_victim.port, "POST", protocol::messagesPath, headers, body);
                co_await client->readBody(1 << 16);
                status = head.status;
            } catch (...) {
                client.reset();
            }
            statuses.add(status);
            if (status == 200 && firstShare < 0) {
                // The first stored offer's share of the state file, once it is written.
                const Moment deadline = now() + 5s;
                while (fileSize(m_victim.stateFile()) == stateBefore && now() < deadline)
                    co_await QCoro::sleepFor(10ms);
                firstShare = fileSize(m_victim.stateFile()) - stateBefore;
            }
            if (now() - lastNote > 10s) {
                lastNote = now();
                note(
                    QStringLiteral("%1 offers posted (%2); victim %3 MiB, state.json %4 MB")
                        .arg(statuses.total())
                        .arg(statuses.text(), mebibytes(m_victim.rssKiB()), megabytes(fileSize(m_victim.stateFile()))));
            }
        }
        stop = true;
        co_await measuring;
        const bool killed = overLimit;
        note(QStringLiteral("flood over: %1; quitting the victim").arg(statuses.text()));
        const double quitSeconds = co_await m_victim.stop(60s);
        const qint64 state = fileSize(m_victim.stateFile());
        const qint64 backup = fileSize(m_victim.stateFile() + QStringLiteral(".backup"));
        const qint64 cap =
            firstShare < 0 ? -1 : stateBefore + firstShare * PeerAdmissionEntries / qint64(ChatMessage::maxEntries);

        row(4, QStringLiteral("offers posted (answers)"),
            QStringLiteral("%1 (%2)").arg(statuses.total()).arg(statuses.text()));
        row(4, QStringLiteral("cap: state before + 50 000 entries (MB)"),
            cap < 0 ? QStringLiteral("none") : megabytes(cap));
        row(4, QStringLiteral("state.json (MB)"), megabytes(state),
            cap < 0 ? QStringLiteral("-") : QStringLiteral("<= ") + megabytes(cap));
        row(4, QStringLiteral("state.json.backup (MB)"), megabytes(backup));
        row(4, QStringLiteral("idle RSS before (MiB)"), mebibytes(idle));
        row(4, QStringLiteral("RSS over idle at peak (MiB)"), killed ? overLimitText() : mebibytes(m_peakKiB - idle),
            QStringLiteral("<= 256"));
        latencyRows(4, QStringLiteral("<= 100"));
        row(4, QStringLiteral("quit (s)"), fixed(quitSeconds, 2));

        // A restart on the same data: until ready, and until it answers GET /v1/identity.
        overLimit = false;
        QString ready = QStringLiteral("not within 120 s"), answering = QStringLiteral("-");
        bool started = true;
        try {
            co_await m_victim.start(120s);
        } catch (const std::exception &e) {
            started = false;
            ready = QString::fromUtf8(e.what());
        }
        if (started) {
            ready = fixed(seconds(m_victim.startedAt(), m_victim.readyAt()), 2);
            answering = QStringLiteral("not within 60 s");
            const Moment deadline = now() + 60s;
            while (now() < deadline && m_victim.running()) {
                int status = 0;
                try {
                    http::Client probe(m_victim.id);
                    const http::ResponseHead head =
                        co_await probe.send(loopback, m_victim.port, "GET", protocol::identityPath);
                    co_await probe.readBody(1 << 16);
                    status = head.status;
                } catch (...) {}
                if (status == 200) {
                    answering = fixed(seconds(m_victim.startedAt(), now()), 2);
                    break;
                }
                co_await QCoro::sleepFor(20ms);
            }
        }
        row(4, QStringLiteral("restart to ready (s)"), ready, QStringLiteral("<= 2"));
        row(4, QStringLiteral("restart to answering /v1/identity (s)"), answering);
    }

    // The undecided entries the current build keeps per device.
    static constexpr qint64 PeerAdmissionEntries = 50000;

    Victim m_victim;
    QString m_work;
    QString m_identities;
    std::unique_ptr<Friend> m_friend;
    std::chrono::seconds m_seconds{60};
    qint64 m_rssLimitKiB = 0;
    qint64 m_peakKiB = 0;
    bool overLimit = false;
    bool m_notedAnswer = false;
    std::vector<std::unique_ptr<SilentPort>> m_silent; // the gone ghosts' ports
    QTimer m_monitor;
};

// ---------------------------------------------------------------------------------------------------------

QCoro::Task<int> makeIdentities(QString folder, int ghosts) {
    // load() keeps a reference to its folder while it runs: the paths outlive the batches.
    QStringList folders{folder + QStringLiteral("/friend"), folder + QStringLiteral("/hostile")};
    for (int i = 0; i < ghosts; ++i) folders << folder + QStringLiteral("/ghost-%1").arg(i);
    for (qsizetype from = 0; from < folders.size(); from += 8) {
        std::vector<QCoro::Task<DeviceIdentity>> batch;
        for (qsizetype i = from; i < std::min(from + 8, folders.size()); ++i)
            batch.push_back(DeviceIdentity::load(folders[i]));
        for (auto &task : batch) co_await task;
    }
    co_return 0;
}

// Whether a socket can be bound to an attacker's address.
int probe() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(attacker(0).toIPv4Address());
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    if (fd >= 0) ::close(fd);
    return bound ? 0 : 77;
}

int runLoop(QCoro::Task<int> task) {
    int code = 1;
    QCoro::connect(std::move(task), qApp, [&code](int result) {
        code = result;
        QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    return code;
}

// An exception ends the program with a line saying why.
QCoro::Task<int> guarded(QCoro::Task<int> task) {
    QString why;
    try {
        co_return co_await task;
    } catch (const std::exception &e) {
        why = errorText(e);
    }
    note(QStringLiteral("FAIL: ") + why);
    co_return 1;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == u"probe" && args.size() == 1) return probe();
    if (mode == u"identities" && args.size() == 3) {
        label = QStringLiteral("identities");
        return runLoop(guarded(makeIdentities(args[1], args[2].toInt())));
    }
    if (mode == u"run" && args.size() == 6) {
        label = args[5];
        Bench bench(args[2], args[3], args[4]);
        return runLoop(guarded(bench.run(args[1].toInt())));
    }
    std::fputs("usage: hostile_bench probe | identities <folder> <ghosts> | "
               "run <scenario> <cli> <work> <identities> <label>\n",
               stderr);
    return 2;
}
