#include "Cli.h"

#include "core/UserError.h"
#include "core/engine/DeviceAddresses.h"
#include "core/models/Ids.h"
#include "core/models/MessageState.h"
#include "services/discovery/NetworkDiagnosis.h"

#include <QCoreApplication>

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

const Json &field(const Json &command, const char *key) {
    static const Json missing;
    const auto it = command.find(key);
    return it == command.end() ? missing : *it;
}

bool flag(const Json &command, const char *key) {
    const Json &value = field(command, key);
    return value.is_boolean() && value.get<bool>();
}

QString textField(const Json &command, const char *key) {
    const Json &value = field(command, key);
    if (!value.is_string()) throw UserError(QStringLiteral("缺少参数：") + QString::fromLatin1(key));
    return fromUtf8(value.get_ref<const std::string &>());
}

// "port" of a command: an integer, else the command fails.
int portField(const Json &command) {
    const Json &port = field(command, "port");
    if (!port.is_number_integer()) throw UserError("缺少参数：port");
    const qint64 value = port.get<qint64>();
    return value >= 0 && value <= 65535 ? int(value) : -1;
}

Json describeProfile(const protocol::DeviceProfile &profile) {
    return Json{{"id", toUtf8(profile.id.text())}, {"name", toUtf8(profile.name)}, {"model", toUtf8(profile.model)},
                {"port", profile.port}};
}

} // namespace

Cli::Cli(QObject *parent) : QObject(parent) {}

void Cli::print(const Json &line) {
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

QCoro::Task<int> Cli::run(bool discovery) {
    m_startup.setDiscoveryEnabled(discovery);
    co_await m_startup.start();
    LanEngine *engine = m_startup.engine();
    if (!engine) {
        print(Json{{"event", "error"}, {"text", toUtf8(m_startup.error())}});
        co_return 1;
    }
    QObject::connect(engine, &LanEngine::changes, this, [] { print(Json{{"event", "changed"}}); });
    QObject::connect(engine, &LanEngine::notices, this, [](const QString &text) {
        print(Json{{"event", "notice"}, {"text", toUtf8(text)}});
    });
    print(Json{{"event", "ready"}, {"profile", engine->profile()}});
    if (const auto &warning = m_startup.discoveryWarning())
        print(Json{{"event", "notice"}, {"text", toUtf8(*warning)}});

    m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    QObject::connect(m_input, &QSocketNotifier::activated, this, &Cli::readInput);

    if (!m_ending) co_await qCoro(this, &Cli::finished);

    // Closing cuts off every transfer and request in flight, so the commands still running end at once with their
    // state or failure and answer before quit does (a signal ends the run without answers). A command that is
    // still busy after a short grace is dropped unanswered.
    int code = 0;
    try {
        if (LanDiscovery *discovery = m_startup.discovery()) co_await discovery->stop();
        co_await engine->close();
    } catch (const std::exception &e) {
        print(Json{{"event", "notice"}, {"text", toUtf8(errorText(e))}});
        code = 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + commandGrace;
    while (m_running > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        co_await qCoro(this, &Cli::commandEnded, left);
    }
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

void Cli::interrupt() {
    m_interrupted = true;
    if (!m_ending) {
        m_ending = true;
        if (m_input) m_input->setEnabled(false);
        Q_EMIT finished();
    }
}

void Cli::readInput() {
    if (m_ending) return;
    char chunk[65536];
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count > 0) {
        m_buffer.append(chunk, count);
        if (m_buffer.size() > 64 * 1024 * 1024) m_buffer.clear(); // a line that never ends
        qsizetype end;
        while (!m_ending && (end = m_buffer.indexOf('\n')) >= 0) {
            std::string line = m_buffer.left(end).trimmed().toStdString();
            m_buffer.remove(0, end + 1);
            if (!line.empty()) handle(std::move(line));
        }
        return;
    }
    // End of input (or an unreadable stdin) ends the run like quit.
    m_input->setEnabled(false);
    m_ending = true;
    Q_EMIT finished();
}

QCoro::Task<> Cli::handle(std::string line) {
    ++m_running;
    Json command;
    std::string name;
    Json reply;
    try {
        command = Json::parse(line);
        if (!command.is_object() || !field(command, "cmd").is_string()) throw UserError("命令格式无效");
        name = command["cmd"].get<std::string>();
        if (name == "quit") {
            // Answered by run once the commands still running have answered.
            m_quitReply = Json{{"reply", name}, {"ok", true}};
            if (command.contains("tag")) (*m_quitReply)["tag"] = command["tag"];
            m_ending = true;
            m_input->setEnabled(false);
            --m_running;
            Q_EMIT finished();
            co_return;
        }
    } catch (const Json::exception &) {
        reply = Json{{"reply", nullptr}, {"ok", false}, {"error", "命令格式无效"}};
    } catch (const std::exception &e) {
        reply = Json{{"reply", nullptr}, {"ok", false}, {"error", toUtf8(errorText(e))}};
    }
    if (reply.is_null()) {
        try {
            reply = Json{{"reply", name}, {"ok", true}};
            reply.update(co_await execute(name, command));
        } catch (const std::exception &e) {
            reply = Json{{"reply", name}, {"ok", false}, {"error", toUtf8(errorText(e))}};
        }
    }
    if (command.is_object() && command.contains("tag")) reply["tag"] = command["tag"];
    if (!m_interrupted) print(reply);
    --m_running;
    Q_EMIT commandEnded();
}

QCoro::Task<Json> Cli::execute(const std::string &name, const Json &command) {
    LanEngine &engine = *m_startup.engine();
    if (engine.isClosed()) throw UserError("引擎已关闭");
    if (name == "profile") co_return Json{{"profile", engine.profile()}};
    if (name == "peers") {
        Json peers = Json::array();
        for (Peer *peer : engine.store.peerList()) {
            Json entry = peer->toJson();
            entry["online"] = peer->online;
            peers.push_back(std::move(entry));
        }
        co_return Json{{"peers", std::move(peers)}};
    }
    if (name == "connect") {
        const QString host = textField(command, "host");
        const QString id = textField(command, "id");
        const Json &port = field(command, "port");
        if (!port.is_number_integer()) throw UserError("缺少参数：port");
        co_await engine.connect(host, id, static_cast<int>(port.get<qint64>()));
        const Peer *peer = engine.peer(id);
        co_return Json{{"online", peer && peer->online}};
    }
    if (name == "addresses") {
        Json addresses = Json::array();
        for (const QString &address : usableAddresses(engine.port())) addresses.push_back(toUtf8(address));
        co_return Json{{"addresses", std::move(addresses)}, {"deviceNumber", toUtf8(deviceNumber(engine.identity.id))}};
    }
    if (name == "diagnose") co_return toJson(diagnoseNetwork(engine, m_startup.discovery()));
    if (name == "identify") {
        const QString host = textField(command, "host");
        const int port = portField(command);
        const protocol::DeviceProfile profile = co_await engine.identify(host, port);
        co_return describeProfile(profile);
    }
    if (name == "add") {
        // The device that answers there, as it proved itself, then the usual hello (pinned to that id).
        const QString host = bareHost(textField(command, "host"));
        const int port = portField(command);
        const protocol::DeviceProfile profile = co_await engine.identify(host, port);
        co_await engine.connect(host, profile.id, port);
        const Peer *peer = engine.peer(profile.id);
        if (!peer || !peer->online || peer->sendToken.isEmpty()) throw UserError("无法与对方配对，请稍后重试");
        co_return describeProfile(profile);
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
    const size_t before = peer->messages.size();
    const auto added = [&] {
        Json ids = Json::array();
        for (size_t i = before; i < peer->messages.size(); ++i) ids.push_back(toUtf8(peer->messages[i]->id));
        return ids;
    };
    if (name == "sendText") {
        co_await engine.sendText(*peer, textField(command, "text"));
        co_return Json{{"messages", added()}};
    }
    if (name == "sendPaths") {
        const Json &paths = field(command, "paths");
        if (!paths.is_array()) throw UserError("缺少参数：paths");
        QStringList list;
        for (const Json &path : paths) {
            if (!path.is_string()) throw UserError("缺少参数：paths");
            list.append(fromUtf8(path.get<std::string>()));
        }
        std::exception_ptr failure;
        try {
            co_await engine.sendPaths(*peer, list, flag(command, "folder"));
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
            co_return Json{{"ok", false}, {"error", toUtf8(text)}, {"messages", added()}};
        }
        co_return Json{{"messages", added()}};
    }

    const QString messageId = textField(command, "message");
    ChatMessage *message = peer->message(messageId);
    if (!message) throw UserError(QStringLiteral("未知消息：") + messageId);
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
        const auto state = stateFromName(toUtf8(textField(command, "state")));
        if (!state) throw UserError("操作无效");
        co_await engine.setTransferState(*peer, *message, *state);
        co_return describe();
    }
    throw UserError(QStringLiteral("未知命令：") + fromUtf8(name));
}

} // namespace qn
