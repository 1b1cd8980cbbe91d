/*
 * Drives the dialog that reaches a device by a typed address. The usual path is find(), which
 * parses the text and asks the address who answers, then add(), which connects to the device found
 * and opens its conversation. Both run as coroutines and share m_busy, so one excludes the other;
 * after each wait they check that this object still exists before touching members. Almost all
 * state is published through the single changed() signal.
 */
#include "ui/dialogs/DirectConnect.h"

#include "ui/home/QuillnestHomeState.h"
#include "core/UserError.h"
#include "core/engine/DeviceAddresses.h"
#include "core/engine/LanEngine.h"
#include "services/discovery/NetworkDiagnosis.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>

namespace qn {

DirectConnect::DirectConnect(QuillnestHomeState &home) : QObject(&home), m_home(home) {}

// An IPv6 host must be in brackets: "[fd00::5]:41234" matches, while "fd00::5:41234" does not,
// because it would be unclear where the port begins.
std::optional<DirectConnect::Address> DirectConnect::parse(const QString &text) {
    // "[v6]:port", or "host:port" where the host has no colon of its own.
    static const QRegularExpression pattern(QStringLiteral(R"(^\s*(\[[0-9A-Fa-f:.]+\]|[^\s:\[\]/]+):(\d{1,5})\s*$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const int port = match.captured(2).toInt();
    // The pattern lets through up to five digits, so 0 and 65536 to 99999 are turned away here.
    if (port < 1 || port > 65535) return std::nullopt;
    return Address{bareHost(match.captured(1)), port};
}

QString DirectConnect::deviceNumber() const {
    LanEngine *engine = m_home.engine();
    // The qn:: prefix is needed: inside the class the plain name finds this method and not the
    // free function.
    return engine ? qn::deviceNumber(engine->identity.id) : QString();
}

QString DirectConnect::foundNumber() const { return qn::deviceNumber(m_foundId); }

void DirectConnect::refresh() {
    LanEngine *engine = m_home.engine();
    m_addresses = engine ? usableAddresses(engine->port()) : QStringList();
    Q_EMIT changed();
}

void DirectConnect::diagnose() {
    // Cleared first, so without an engine the list ends up empty instead of keeping old lines.
    m_diagnosis.clear();
    if (const LanEngine *engine = m_home.engine()) {
        for (const DiagnosisLine &line : describe(diagnoseNetwork(*engine, m_home.discovery()))) {
            m_diagnosis.append(QVariantMap{{QStringLiteral("level"), QString::fromLatin1(line.levelName())},
                                           {QStringLiteral("text"), line.text}});
        }
    }
    Q_EMIT changed();
}

void DirectConnect::copyDiagnosis() {
    QStringList texts;
    for (const QVariant &line : std::as_const(m_diagnosis)) texts.append(line.toMap().value(QStringLiteral("text")).toString());
    if (QClipboard *clipboard = QGuiApplication::clipboard()) clipboard->setText(texts.join(QLatin1Char('\n')));
    m_home.notify(QStringLiteral("已复制诊断结果"), 2000);
}

// Leaves m_busy alone: a search already under way is not cancelled and still writes its result
// when it ends.
void DirectConnect::reset() {
    m_error.clear();
    m_note.clear();
    m_foundId.clear();
    Q_EMIT changed();
}

void DirectConnect::copy(const QString &text) {
    if (QClipboard *clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    m_home.notify(QStringLiteral("已复制 ") + text, 2000);
}

// Error, note and found device exclude each other, so setting one clears the rest. An empty text
// clears all three.
void DirectConnect::setError(const QString &text) {
    m_error = text;
    m_note.clear();
    m_foundId.clear();
    Q_EMIT changed();
}

void DirectConnect::show(const QString &peerId) {
    // Selecting the selected friend again would close its conversation.
    if (!m_home.selected || m_home.selected->id != peerId) m_home.selectPeer(peerId);
}

void DirectConnect::find(const QString &text) {
    // The coroutine starts at once and runs on after its task object is dropped, so nothing has to
    // keep it.
    auto finding = findTask(text);
    Q_UNUSED(finding);
}

void DirectConnect::add() {
    auto adding = addTask();
    Q_UNUSED(adding);
}

// Takes the text by value so that the coroutine owns its copy and does not depend on the caller's
// string.
QCoro::Task<> DirectConnect::findTask(QString text) {
    LanEngine *engine = m_home.engine();
    if (m_busy || !engine) co_return;
    const std::optional<Address> address = parse(text);
    if (!address) {
        setError(QStringLiteral("请输入 IP 地址:端口，例如 192.168.1.20:41234"));
        co_return;
    }
    // Set before the first wait, so a second find() or add() arriving meanwhile returns at the
    // busy check.
    m_busy = true;
    m_error.clear();
    m_note.clear();
    m_foundId.clear();
    Q_EMIT changed();

    QPointer self(this);
    QString failure;
    std::optional<QString> friendId;
    std::optional<protocol::DeviceProfile> profile;
    try {
        // Ends in one of three ways: a profile, a known friend's id or a failure text. They are
        // carried out in locals because C++ forbids co_await inside a catch block, and the friend
        // case has to wait again.
        profile = co_await engine->identify(address->host, address->port);
    } catch (const AlreadyFriend &known) {
        friendId = known.peerId;
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    if (!self) co_return;
    if (friendId) {
        // Already a friend: show that one instead, reached where it answered now when it is offline or was
        // elsewhere (its address changed). The pin holds: this is the certificate identify checked.
        bool reached = false;
        if (const Peer *known = engine->peer(*friendId);
            known && (!known->online || known->host != address->host || known->port != address->port)) {
            co_await engine->connect(address->host, *friendId, address->port);
            if (!self) co_return;
            // Looked up again, since the pointer taken before the wait may no longer be valid.
            const Peer *after = engine->peer(*friendId);
            reached = after && after->online;
        }
        m_busy = false;
        // Has to come before the note is set, because setError() clears the note.
        setError(QString());
        m_note = reached ? QStringLiteral("已是好友，已按这个地址重新连接") : QStringLiteral("已是好友");
        Q_EMIT changed();
        show(*friendId);
        co_return;
    }
    m_busy = false;
    if (!profile) {
        setError(failure);
        co_return;
    }
    // A non-empty id is what makes isFound() true; the other fields only describe that device.
    m_foundId = profile->id.text();
    m_foundName = profile->name;
    m_foundModel = profile->model;
    m_foundHost = address->host;
    m_foundPort = address->port;
    Q_EMIT changed();
}

QCoro::Task<> DirectConnect::addTask() {
    LanEngine *engine = m_home.engine();
    if (m_busy || !engine || m_foundId.isEmpty()) co_return;
    m_busy = true;
    Q_EMIT changed();
    QPointer self(this);
    // Copied because reset() may clear m_foundId while the connection is being made.
    const QString id = m_foundId;
    co_await engine->connect(m_foundHost, id, m_foundPort);
    if (!self) co_return;
    m_busy = false;
    // Both the engine and the peer are fetched anew after the wait. A peer without a send token
    // counts as not paired.
    Peer *peer = m_home.engine() ? m_home.engine()->peer(id) : nullptr;
    if (!peer || peer->sendToken.isEmpty()) {
        setError(QStringLiteral("无法与对方配对，请稍后重试"));
        co_return;
    }
    m_foundId.clear();
    Q_EMIT changed();
    show(id);
    Q_EMIT added();
}

} // namespace qn
