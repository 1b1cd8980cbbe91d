/*
 * Drives a headless engine through JSON lines: commands come in on stdin, replies and events go
 * out on stdout. run starts the engine, hooks up its signals and stdin, then sleeps until finished
 * is emitted by quit, end of input or interrupt. readInput cuts the input into lines and gives
 * each to handle, which checks it, has execute do the work and prints one reply. Commands may
 * overlap, so m_running counts the open ones and run waits on that count while closing. Events
 * take a separate path: engine changes start a timer whose report compares the store with the last
 * snapshot.
 */
#include "Cli.h"

#include "core/UserError.h"
#include "core/engine/DeviceAddresses.h"
#include "core/models/Ids.h"
#include "core/models/MessageState.h"
#include "services/discovery/NetworkDiagnosis.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace qn {

using namespace std::chrono_literals;

namespace {

// How long the commands still running at the end may take to answer once the engine is closed.
constexpr auto commandGrace = 500ms;

// Absent fields and explicit nulls look the same to callers: both give a null value, so
// {"port":null} counts as no port. The reference points into command or at the static null, so it
// must not outlive command.
const Json &field(const Json &command, const char *key) {
    static const Json missing;
    const auto it = command.find(key);
    return it == command.end() ? missing : *it;
}

// Both helpers leave by exception, and [[noreturn]] states that, so callers can use the value
// straight after their checks. handle turns the exception into the error reply.
[[noreturn]] void missing(const char *key) { throw UserError(QStringLiteral("缺少参数：") + QString::fromLatin1(key)); }
[[noreturn]] void wrongType(const char *key) {
    throw UserError(QStringLiteral("参数类型无效：") + QString::fromLatin1(key));
}

// An empty string passes; just absence and a wrong type are refused. The type check has to come
// before get_ref, which throws a JSON error of its own on a mismatch instead of one naming the
// field.
QString textField(const Json &command, const char *key) {
    const Json &value = field(command, key);
    if (value.is_null()) missing(key);
    if (!value.is_string()) wrongType(key);
    return fromUtf8(value.get_ref<const std::string &>());
}

// The "host" and optional "port" fields checked as an address ("host" may carry the port: "192.168.1.20:41234").
DeviceAddress addressFields(const Json &command) {
    // The type is checked before the conversion because get<qint64> would quietly cut 1.5 down to
    // 1. The value is handed on as 64 bits, so 70000 reaches checkedAddress as 70000 and not
    // wrapped into a 16-bit port.
    const Json &port = field(command, "port");
    if (!port.is_null() && !port.is_number_integer()) wrongType("port");
    return checkedAddress(textField(command, "host"),
                          port.is_null() ? std::nullopt : std::optional<qint64>(port.get<qint64>()));
}

// An optional true/false field: absent is false, anything but a boolean is refused.
bool flagField(const Json &command, const char *key) {
    const Json &value = field(command, key);
    if (value.is_null()) return false;
    if (!value.is_boolean()) wrongType(key);
    return value.get<bool>();
}

Json describeProfile(const protocol::DeviceProfile &profile) {
    return Json{{"id", toUtf8(profile.id.text())}, {"name", toUtf8(profile.name)}, {"model", toUtf8(profile.model)},
                {"port", profile.port}};
}

// Every command with its fields, for the help and for telling an unknown command from a missing field.
struct CommandInfo {
    // Matched against the "cmd" value and printed as Latin-1, so it has to stay plain ASCII. The
    // other texts are read as UTF-8.
    const char *name;
    const char *fields; // "name: type", "?" after an optional one
    const char *summary;
    // Has to be valid JSON: help parses it, and one malformed example would make the whole help
    // command fail.
    const char *example;
};

// handle refuses names that are not in this table before execute sees them, so a new command needs
// an entry here as well as a branch in execute.
constexpr CommandInfo kCommands[] = {
    {"help", "", "列出命令与参数", R"({"cmd":"help"})"},
    {"profile", "", "本机的名称、型号、设备号与端口", R"({"cmd":"profile"})"},
    {"peers", "secrets?: boolean", "好友与对话，各带未读条数 unread（令牌只在 \"secrets\": true 时给出）",
     R"({"cmd":"peers"})"},
    {"read", "peer: string", "把与该好友的对话标为已读", R"({"cmd":"read","peer":"<设备号>"})"},
    {"addresses", "", "本机可供对方添加的地址与设备编号", R"({"cmd":"addresses"})"},
    {"identify", "host: string, port?: integer", "询问该地址上的设备是谁（不配对）",
     R"({"cmd":"identify","host":"192.168.1.20","port":41234})"},
    {"add", "host: string, port?: integer", "按地址添加设备并配对（已是好友时在该地址重新连接）", R"({"cmd":"add","host":"192.168.1.20","port":41234})"},
    {"connect", "host: string, id: string, port?: integer", "与设备号已知的设备配对，失败时给出原因",
     R"({"cmd":"connect","host":"192.168.1.20","id":"<64 位设备号>","port":41234})"},
    {"diagnose", "", "网络诊断：为什么找不到设备", R"({"cmd":"diagnose"})"},
    {"tick", "", "立即检查好友是否在线，并发出等待中的消息", R"({"cmd":"tick"})"},
    {"refresh", "", "重新开始自动发现", R"({"cmd":"refresh"})"},
    {"sendText", "peer: string, text: string", "发送文字消息", R"({"cmd":"sendText","peer":"<设备号>","text":"你好"})"},
    {"sendPaths", "peer: string, paths: [string], folder?: boolean",
     "发送文件；\"folder\": true 时发送文件夹。相对路径以当前目录为准",
     R"({"cmd":"sendPaths","peer":"<设备号>","paths":["报告.pdf"]})"},
    {"receive", "peer: string, message: string", "接收（或继续接收）一条文件消息，结束后回答",
     R"({"cmd":"receive","peer":"<设备号>","message":"<消息号>"})"},
    {"setTransferState", "peer: string, message: string, state: string",
     "暂停（paused）或拒绝（rejected）收到的文件，取消（cancelled）自己发出的",
     R"({"cmd":"setTransferState","peer":"<设备号>","message":"<消息号>","state":"paused"})"},
    {"webShare", "plain?: boolean",
     "开始网页互传，回答网页地址（每次开始都换新令牌；\"plain\": true 为明文 HTTP）；15 分钟无人访问自动停止",
     R"({"cmd":"webShare"})"},
    {"webStop", "", "停止网页互传", R"({"cmd":"webStop"})"},
    {"visitors", "", "网页互传的访客（id 可用于 sendText、sendPaths、receive、setTransferState），online 表示网页正开着",
     R"({"cmd":"visitors"})"},
    {"quit", "", "结束运行（进行中的传输随之中断）", R"({"cmd":"quit"})"},
};

// Returns a pointer into the static table, or null for an unknown name. The match is exact and
// case-sensitive.
const CommandInfo *findCommand(const std::string &name) {
    for (const CommandInfo &command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

} // namespace

Cli::Cli(QObject *parent) : QObject(parent) {}

QString Cli::usage() {
    QString text = QStringLiteral(
        "用法：quillnest-cli [--no-discovery] [--stay] [--help]\n"
        "栗舟的无界面版本：启动后打印 {\"event\":\"ready\",…}，然后从标准输入每行读一条 JSON 命令，\n"
        "在标准输出每行回答一条（带上命令里的 \"tag\"），并以 {\"event\":…} 报告变化与提示。\n"
        "\n"
        "  --no-discovery  不做自动发现，只连接已知或按地址添加的设备\n"
        "  --stay          输入结束后继续运行，直到收到 SIGTERM 或 SIGINT（无人值守的接收端）\n"
        "  --help          显示本说明后退出\n"
        "\n"
        "命令：\n");
    for (const CommandInfo &command : kCommands) {
        // A width of -18 pads on the right: "help" gets 14 blanks and "setTransferState" gets 2,
        // so the summaries line up. The lines below pad an empty string the same way to start in
        // that column; a name of 18 or more characters would touch its summary.
        text += QStringLiteral("  %1").arg(QString::fromLatin1(command.name), -18);
        text += QString::fromUtf8(command.summary) + u'\n';
        if (*command.fields) text += QStringLiteral("  %1参数：").arg(QString(), -18) + QString::fromUtf8(command.fields) + u'\n';
        text += QStringLiteral("  %1例如：").arg(QString(), -18) + QString::fromUtf8(command.example) + u'\n';
    }
    return text;
}

// The same table as usage, in machine-readable form. The examples are parsed so that they appear
// as nested objects and not as escaped strings.
Json Cli::help() {
    Json commands = Json::array();
    for (const CommandInfo &command : kCommands)
        commands.push_back({{"cmd", command.name},
                            {"fields", command.fields},
                            {"summary", command.summary},
                            {"example", Json::parse(command.example)}});
    Json flags = Json::array({Json{{"flag", "--no-discovery"}, {"summary", "不做自动发现"}},
                              Json{{"flag", "--stay"}, {"summary", "输入结束后继续运行，直到 SIGTERM 或 SIGINT"}},
                              Json{{"flag", "--help"}, {"summary", "显示用法后退出"}}});
    return Json{{"commands", std::move(commands)}, {"flags", std::move(flags)}};
}

void Cli::print(const Json &line) {
    // Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so one
    // object is always one output line. The replace handler puts a substitute character for
    // invalid UTF-8, where the default would throw in the middle of a reply.
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Stdout is block-buffered when it is a pipe; without the flush a caller waiting for its reply
    // could wait forever.
    std::fflush(stdout);
}

// The returned int is 0 after an orderly end and 1 when the start or a closing step failed. The
// order matters: the engine must exist before its signals are connected, and stdin is read last,
// so execute can rely on having an engine.
QCoro::Task<int> Cli::run(bool discovery) {
    m_startup.setDiscoveryEnabled(discovery);
    co_await m_startup.start();
    LanEngine *engine = m_startup.engine();
    if (!engine) {
        print(Json{{"event", "error"}, {"text", toUtf8(m_startup.error())}});
        co_return 1;
    }
    // Changes are gathered for a moment and reported as what changed since the last report.
    m_changeTimer.setSingleShot(true);
    m_changeTimer.setInterval(50);
    QObject::connect(&m_changeTimer, &QTimer::timeout, this, [this] { reportChanges(); });
    QObject::connect(engine, &LanEngine::changes, this, [this] {
        // A running timer is left alone. Restarting it on each change would let a steady stream,
        // such as transfer progress, push the report back indefinitely; this way one comes about
        // 50 ms after the first change.
        if (!m_changeTimer.isActive()) m_changeTimer.start();
    });
    // The result is dropped on purpose: this call sets the baseline, so peers and messages that
    // exist at the start are not reported as changes later.
    takeSnapshot(*engine);
    QObject::connect(engine, &LanEngine::notices, this, [](const QString &text) {
        print(Json{{"event", "notice"}, {"text", toUtf8(text)}});
    });
    print(Json{{"event", "ready"}, {"profile", engine->profile()}});
    if (const auto &warning = m_startup.discoveryWarning())
        print(Json{{"event", "notice"}, {"text", toUtf8(*warning)}});

    m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    QObject::connect(m_input, &QSocketNotifier::activated, this, &Cli::readInput);

    // interrupt may already have run while the start was awaited. Its finished signal then had no
    // listener, and waiting for it now would never end, so the flag is checked first.
    if (!m_ending) co_await qCoro(this, &Cli::finished);

    // Closing cuts off every transfer and request in flight, so the commands still running end at once with their
    // state or failure and answer before quit does (a signal ends the run without answers). A command that is
    // still busy after a short grace is dropped unanswered.
    int code = 0;
    try {
        // The web share, which was made with the engine, and discovery stop before the engine
        // closes. An exception here becomes a notice and exit code 1, and the run still goes on to
        // wait for the open commands.
        if (m_web) co_await m_web->stop();
        if (LanDiscovery *discovery = m_startup.discovery()) co_await discovery->stop();
        co_await engine->close();
    } catch (const std::exception &e) {
        print(Json{{"event", "notice"}, {"text", toUtf8(errorText(e))}});
        code = 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + commandGrace;
    while (m_running > 0) {
        // The remaining time is worked out again on each round, so the grace covers all commands
        // together. If one ends after 200 ms, the others have about 300 ms left, not a fresh 500.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        // Wakes when a command ends or the time runs out; the loop conditions then tell which it
        // was.
        co_await qCoro(this, &Cli::commandEnded, left);
    }
    // Printed after the wait, so the quit reply follows the replies of the commands that ended
    // within the grace.
    if (m_quitReply && !m_interrupted) print(*m_quitReply);
    if (m_running > 0) co_return code; // the records stay until the process ends: a dropped command may hold them

    // Let the last command's stack unwind before the engine goes.
    co_await QCoro::sleepFor(0ms);
    try {
        co_await m_startup.dispose();
    } catch (const std::exception &e) {
        print(Json{{"event", "notice"}, {"text", toUtf8(errorText(e))}});
        code = 1;
    }
    co_return code;
}

// What a change event compares with: each peer's presence, name and unread count, each message's state and progress.
Json Cli::takeSnapshot(LanEngine &engine) {
    Json peers = Json::array(), messages = Json::array();
    std::map<QString, PeerSnapshot> now;
    for (Peer *peer : engine.store.peerList()) {
        PeerSnapshot &seen = now[peer->id];
        seen.online = peer->online;
        seen.name = peer->name;
        seen.unread = peer->unreadCount();
        const auto before = m_snapshot.find(peer->id);
        // Points into m_snapshot, which is why the new state is gathered in a separate map and
        // moved over after the loop. Null marks a peer not seen before; it is reported together
        // with all its messages.
        const PeerSnapshot *old = before == m_snapshot.end() ? nullptr : &before->second;
        if (!old || old->online != seen.online || old->name != seen.name || old->unread != seen.unread)
            peers.push_back({{"id", toUtf8(peer->id)},
                             {"online", peer->online},
                             {"name", toUtf8(peer->name)},
                             {"unread", seen.unread}});
        for (ChatMessage *message : peer->messageList()) {
            const std::pair<MessageState, qint64> state{message->state, message->transferred};
            seen.messages.emplace(message->id, state);
            if (old) {
                const auto known = old->messages.find(message->id);
                // Skips a message whose state and byte count are both unchanged. One that goes
                // from 0 to 4096 transferred bytes in the same state is still reported.
                if (known != old->messages.end() && known->second == state) continue;
            }
            messages.push_back({{"peer", toUtf8(peer->id)},
                                {"id", toUtf8(message->id)},
                                {"state", toUtf8(stateName(message->state))},
                                {"transferred", message->transferred}});
        }
    }
    m_snapshot = std::move(now);
    if (peers.empty() && messages.empty()) return nullptr;
    return Json{{"event", "changed"}, {"peers", std::move(peers)}, {"messages", std::move(messages)}};
}

void Cli::reportChanges() {
    LanEngine *engine = m_startup.engine();
    // The timer can still fire while the run is closing, so the engine is checked again here.
    // After an interrupt nothing more is reported.
    if (!engine || m_interrupted) return;
    const Json event = takeSnapshot(*engine);
    if (!event.is_null()) print(event);
}

void Cli::interrupt() {
    // Set even when the run is already ending, so that a signal arriving during the shutdown after
    // quit still silences the remaining replies.
    m_interrupted = true;
    if (!m_ending) {
        m_ending = true;
        // The notifier may not exist yet, because an interrupt can come while run is still
        // starting the engine.
        if (m_input) m_input->setEnabled(false);
        Q_EMIT finished();
    }
}

void Cli::readInput() {
    if (m_ending) return;
    char chunk[65536];
    // One read per activation: the notifier announced data, so this read returns what is there,
    // while a second one could block the event loop on a blocking stdin. If more is waiting, the
    // notifier fires again.
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count > 0) {
        m_buffer.append(chunk, count);
        if (m_buffer.size() > 64 * 1024 * 1024) m_buffer.clear(); // a line that never ends
        qsizetype end;
        // A chunk may hold several lines or part of one. After {"cmd":"pro nothing is handled;
        // once file"} and a line break arrive, the joined line is. m_ending is asked again each
        // round because quit sets it inside handle, and the lines after it are then not run.
        while (!m_ending && (end = m_buffer.indexOf('\n')) >= 0) {
            // Trimming also removes the carriage return of CRLF input, and lines of blanks end up
            // empty and are skipped without a reply.
            std::string line = m_buffer.left(end).trimmed().toStdString();
            m_buffer.remove(0, end + 1);
            // The task is not awaited: the command runs up to its first suspension and continues
            // from the event loop. A long receive thus doesn't hold up the next line, and replies
            // can come in another order than the commands.
            if (!line.empty()) handle(std::move(line));
        }
        return;
    }
    // End of input (or an unreadable stdin) ends the run like quit, unless asked to stay.
    m_input->setEnabled(false);
    // The notifier is off by now, since a stdin at its end stays readable and would fire without
    // pause. With m_stay set, the run goes on until interrupt is called.
    if (m_stay) return;
    // Goes to stderr so that stdout carries nothing but JSON lines.
    std::fputs("quillnest-cli: 输入已结束，退出（加 --stay 可在输入结束后继续运行，直到 SIGTERM 或 SIGINT）\n", stderr);
    m_ending = true;
    Q_EMIT finished();
}

// The line is taken by value because the coroutine outlives the caller's loop. name and command
// live in this coroutine's frame, which is what lets execute take them by reference across its own
// suspensions.
QCoro::Task<> Cli::handle(std::string line) {
    ++m_running;
    Json command;
    std::string name;
    Json reply;
    try {
        command = Json::parse(line);
        if (!command.is_object() || !field(command, "cmd").is_string()) throw UserError("命令格式无效");
        // name is set once the "cmd" field has proved to be a string, so an earlier failure
        // answers with "reply": null and an unknown command still gets its name back.
        name = command["cmd"].get<std::string>();
        if (!findCommand(name)) throw UserError(QStringLiteral("未知命令：") + fromUtf8(name));
        if (name == "quit") {
            // Answered by run once the commands still running have answered.
            m_quitReply = Json{{"reply", name}, {"ok", true}};
            if (command.contains("tag")) (*m_quitReply)["tag"] = command["tag"];
            m_ending = true;
            m_input->setEnabled(false);
            // quit takes itself off the count before waking run, which would otherwise wait out
            // the grace for a command that is itself waiting on run.
            --m_running;
            Q_EMIT finished();
            co_return;
        }
    } catch (const Json::exception &) {
        reply = Json{{"reply", nullptr}, {"ok", false}, {"error", "命令格式无效"}};
    } catch (const std::exception &e) {
        reply = Json{{"reply", name.empty() ? Json() : Json(name)}, {"ok", false}, {"error", toUtf8(errorText(e))}};
    }
    // A null reply means the line passed the checks above; otherwise it already holds the error
    // and execute is skipped.
    if (reply.is_null()) {
        try {
            reply = Json{{"reply", name}, {"ok", true}};
            // Fields from execute overwrite the ones set here. That is how a partly failed
            // sendPaths turns "ok": true into false and still delivers its message ids.
            reply.update(co_await execute(name, command));
        } catch (const std::exception &e) {
            reply = Json{{"reply", name}, {"ok", false}, {"error", toUtf8(errorText(e))}};
        }
    }
    // The tag is echoed unchanged, whatever its JSON type, also on errors, so callers can match
    // replies that arrive out of order. A line that failed to parse left command null and has no
    // tag to return.
    if (command.is_object() && command.contains("tag")) reply["tag"] = command["tag"];
    if (!m_interrupted) print(reply);
    --m_running;
    // Comes after the decrement because run may resume on this signal and reads m_running at once.
    Q_EMIT commandEnded();
}

QCoro::Task<Json> Cli::execute(const std::string &name, const Json &command) {
    LanEngine &engine = *m_startup.engine();
    // Commands keep running while run closes the engine, so one that gets here afterwards is
    // refused.
    if (engine.isClosed()) throw UserError("引擎已关闭");
    if (name == "help") co_return help();
    if (name == "profile") co_return Json{{"profile", engine.profile()}};
    if (name == "peers") {
        // The tokens are what lets a device in: printed only when asked for.
        const bool secrets = flagField(command, "secrets");
        Json peers = Json::array();
        for (Peer *peer : engine.store.peerList()) {
            Json entry = peer->toJson();
            if (!secrets) {
                entry.erase("sendToken");
                entry.erase("receiveToken");
            }
            entry["online"] = peer->online;
            entry["unread"] = peer->unreadCount();
            peers.push_back(std::move(entry));
        }
        co_return Json{{"peers", std::move(peers)}};
    }
    if (name == "connect") {
        const QString id = textField(command, "id");
        const DeviceAddress address = addressFields(command);
        if (!DeviceId::from(id)) throw UserError("参数无效：id（64 位小写十六进制设备号）");
        if (engine.identity.id == id) throw UserError("这是本机");
        co_await engine.connect(address.host, id, address.port);
        // The outcome is read from the stored peer after the attempt: online means success,
        // otherwise the reason kept for this id is used, or a general text when there is none.
        const Peer *peer = engine.peer(id);
        if (peer && peer->online) co_return Json{{"online", true}};
        const QString failure = engine.connectFailure(id);
        throw UserError(failure.isEmpty() ? QStringLiteral("无法与对方配对，请稍后重试") : failure);
    }
    if (name == "addresses") {
        Json addresses = Json::array();
        for (const QString &address : usableAddresses(engine.port())) addresses.push_back(toUtf8(address));
        co_return Json{{"addresses", std::move(addresses)}, {"deviceNumber", toUtf8(deviceNumber(engine.identity.id))}};
    }
    if (name == "diagnose") co_return toJson(diagnoseNetwork(engine, m_startup.discovery()));
    if (name == "identify") {
        const DeviceAddress address = addressFields(command);
        const protocol::DeviceProfile profile = co_await engine.identify(address.host, address.port);
        co_return describeProfile(profile);
    }
    if (name == "add") {
        // The device that answers there, as it proved itself, then the usual hello (pinned to that id). A friend
        // found at a new address is reached there.
        const DeviceAddress address = addressFields(command);
        protocol::DeviceProfile profile;
        bool known = false;
        try {
            profile = co_await engine.identify(address.host, address.port);
        } catch (const AlreadyFriend &friendFound) {
            // Already being a friend is not a failure here: the exception carries the profile, and
            // the flow goes on to connect at the given address. The connect stands below because
            // C++ does not allow co_await inside a handler.
            profile = friendFound.profile;
            known = true;
        }
        co_await engine.connect(address.host, profile.id.text(), address.port);
        const Peer *peer = engine.peer(profile.id.text());
        // Stricter than the connect command: the peer must also hold a send token, so being online
        // alone does not count as added.
        if (!peer || !peer->online || peer->sendToken.isEmpty()) {
            const QString failure = engine.connectFailure(profile.id.text());
            throw UserError(failure.isEmpty() ? QStringLiteral("无法与对方配对，请稍后重试") : failure);
        }
        Json answer = describeProfile(profile);
        answer["known"] = known;
        co_return answer;
    }
    if (name == "webShare") {
        // Made on first use and kept for later starts, so the stopped signal is connected once and
        // each stop prints one webStopped event.
        if (!m_web) {
            m_web = std::make_unique<WebShare>(engine);
            QObject::connect(m_web.get(), &WebShare::stopped, this, [this](bool idle) {
                if (!m_interrupted) print(Json{{"event", "webStopped"}, {"idle", idle}});
            });
        }
        m_web->start(flagField(command, "plain"));
        Json addresses = Json::array();
        for (const QString &address : m_web->addresses()) addresses.push_back(toUtf8(address));
        co_return Json{{"addresses", std::move(addresses)},
                       {"loopback", toUtf8(m_web->address(QStringLiteral("127.0.0.1")))},
                       {"port", m_web->port()},
                       {"secure", !m_web->isPlain()}};
    }
    if (name == "webStop") {
        // Without a share this is still answered as a success, so callers can send webStop without
        // knowing the state.
        if (m_web) co_await m_web->stop();
        co_return Json::object();
    }
    if (name == "visitors") {
        Json visitors = Json::array();
        // Visitors are ordinary entries of the peer list with a flag set, which is why their ids
        // work in the commands below that take a "peer".
        for (Peer *peer : engine.store.peerList())
            if (peer->visitor)
                visitors.push_back({{"id", toUtf8(peer->id)},
                                    {"name", toUtf8(peer->displayName())},
                                    {"online", peer->online},
                                    {"unread", peer->unreadCount()},
                                    {"messages", peer->messages.size()}});
        co_return Json{{"visitors", std::move(visitors)}};
    }
    if (name == "tick") {
        co_await engine.tick();
        co_return Json::object();
    }
    if (name == "refresh") {
        LanDiscovery *discovery = m_startup.discovery();
        if (!discovery) throw UserError("自动发现未启动");
        co_await discovery->refresh();
        co_return Json::object();
    }

    // Commands on one peer's conversation.
    const QString peerId = textField(command, "peer");
    Peer *peer = engine.peer(peerId);
    if (!peer) throw UserError(QStringLiteral("未知设备：") + peerId);
    // The messages this command made: others (another command's, or arriving ones) may be added meanwhile.
    QStringList made;
    // Reads the list at the time of the call, so it has to be called after the awaited send has
    // filled it.
    const auto added = [&made] {
        Json ids = Json::array();
        for (const QString &id : made) ids.push_back(toUtf8(id));
        return ids;
    };
    if (name == "read") {
        co_await engine.markRead(*peer);
        co_return Json{{"unread", peer->unreadCount()}};
    }
    if (name == "sendText") {
        co_await engine.sendText(*peer, textField(command, "text"), &made);
        co_return Json{{"messages", added()}};
    }
    if (name == "sendPaths") {
        const Json &paths = field(command, "paths");
        if (paths.is_null()) missing("paths");
        if (!paths.is_array()) wrongType("paths");
        const bool folder = flagField(command, "folder");
        QStringList list;
        // All paths are checked before the first is sent: with one good and one missing path,
        // nothing goes out.
        for (const Json &path : paths) {
            if (!path.is_string()) wrongType("paths");
            // Relative to where the caller runs this front end.
            const QString absolute = QDir::current().absoluteFilePath(fromUtf8(path.get<std::string>()));
            const QFileInfo info(absolute);
            // exists() follows links and is false for one whose target is gone, so links are let
            // through by the second test. They also skip both folder checks below and are passed
            // on to the engine as they are.
            if (!info.exists() && !info.isSymLink()) throw UserError(QStringLiteral("文件不存在：") + absolute);
            if (!info.isSymLink() && info.isDir() && !folder)
                throw UserError(QStringLiteral("这是文件夹：") + absolute + QStringLiteral("（发送文件夹请加 \"folder\": true）"));
            if (!info.isSymLink() && !info.isDir() && folder)
                throw UserError(QStringLiteral("这不是文件夹：") + absolute + QStringLiteral("（发送文件请去掉 \"folder\": true）"));
            list.append(QDir::cleanPath(absolute));
        }
        std::exception_ptr failure;
        try {
            co_await engine.sendPaths(*peer, list, folder, &made);
        } catch (...) {
            failure = std::current_exception();
        }
        // Messages made for the paths before a failing one stay; the caller learns them either way.
        if (failure) {
            QString text = QStringLiteral("发送失败");
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception &e) {
                text = errorText(e);
            }
            // Returned and not thrown, because the error reply that handle builds from an
            // exception has no room for the message ids.
            co_return Json{{"ok", false}, {"error", toUtf8(text)}, {"messages", added()}};
        }
        co_return Json{{"messages", added()}};
    }

    const QString messageId = textField(command, "message");
    ChatMessage *message = peer->message(messageId);
    if (!message) throw UserError(QStringLiteral("未知消息：") + messageId);
    // Reads the message when called, so after the awaits below it shows the state that the
    // transfer reached. savedPath and error become null when not set.
    const auto describe = [message] {
        Json result = Json::object();
        result["state"] = toUtf8(stateName(message->state));
        result["transferred"] = message->transferred;
        result["savedPath"] = message->savedPath ? Json(toUtf8(*message->savedPath)) : Json();
        result["error"] = message->error ? Json(toUtf8(*message->error)) : Json();
        return result;
    };
    if (name == "receive") {
        co_await engine.receive(*peer, *message);
        co_return describe();
    }
    if (name == "setTransferState") {
        // This checks that the name is a known state; whether the message may change to it is left
        // to the engine.
        const auto state = stateFromName(toUtf8(textField(command, "state")));
        if (!state) throw UserError("操作无效");
        co_await engine.setTransferState(*peer, *message, *state);
        co_return describe();
    }
    // Reached when a name is in the table but has no branch above, and then just for a valid peer
    // and message, since those are checked first.
    throw UserError(QStringLiteral("未知命令：") + fromUtf8(name));
}

} // namespace qn
