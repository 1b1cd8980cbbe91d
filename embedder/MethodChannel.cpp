/*
 * Carries calls and answers between two linked ends as encoded frames queued on the receiver's
 * event loop. A call leaves its callback in m_pending under a fresh id; the peer checks the frame
 * in deliver(), runs its handler, and the Reply sends back a frame that resolve() matches to the
 * callback by that id. Each end counts its own ids, so both may use the same number: the frame
 * kind tells a call from an answer. Callbacks and handlers may delete the channel, so state is
 * moved or copied out before they run.
 */
#include "embedder/MethodChannel.h"

#include "embedder/Codec.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include <stdexcept>

namespace qn::channel {

namespace {

Q_LOGGING_CATEGORY(lcChannel, "quillnest.channel")

constexpr qint64 kCall = 0;
constexpr qint64 kResult = 1;
constexpr qint64 kError = 2;
constexpr qint64 kNotImplemented = 3;

const QString &closedMessage() {
    static const QString text = QStringLiteral("the other side of the channel is gone");
    return text;
}

} // namespace

// ---- Reply ----

struct Reply::State {
    QPointer<MethodChannel> channel;
    qint64 id = 0;
    bool answered = false;

    // Runs when the last Reply copy goes. Id 0 marks a call that wants no answer, and the QPointer
    // reads null once the channel is gone, so neither case sends anything.
    ~State() {
        if (!answered && id != 0 && channel)
            channel->respond(id, Response::error(errors::kNoReply, QStringLiteral("the call was dropped unanswered")));
    }
};

void Reply::send(Response response) const {
    if (m_state->answered) {
        qCWarning(lcChannel) << "a call was answered twice; the later answer is ignored";
        return;
    }
    // Set even when nothing can be sent; it also keeps ~State from adding a NO_REPLY answer behind
    // this one.
    m_state->answered = true;
    if (m_state->id != 0 && m_state->channel) m_state->channel->respond(m_state->id, std::move(response));
}

bool Reply::answered() const { return m_state->answered; }

// ---- MethodChannel ----

MethodChannel::MethodChannel(QString name, QObject *parent) : QObject(parent), m_name(std::move(name)) {}

MethodChannel::~MethodChannel() {
    if (MethodChannel *peer = m_peer.data()) {
        // Cleared at once, so a call the peer makes from now on takes the no-peer branch of
        // invoke().
        peer->m_peer = nullptr;
        // Queued behind the answers this end has already sent, so those still arrive first.
        QMetaObject::invokeMethod(
            peer, [peer] { peer->failPending(closedMessage()); }, Qt::QueuedConnection);
    }
    // Events queued on this object would die with it, so the application object runs the callbacks
    // instead. Without an application object they are destroyed uncalled.
    if (!m_pending.empty() && QCoreApplication::instance()) {
        auto waiting = std::make_shared<std::map<qint64, ResponseCallback>>(std::move(m_pending));
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [waiting] {
                for (auto &[id, callback] : *waiting) callback(Response::error(errors::kClosed, closedMessage()));
            },
            Qt::QueuedConnection);
    }
}

void MethodChannel::link(MethodChannel &a, MethodChannel &b) {
    // Every check comes before either end is changed, so a throw leaves both as they were.
    if (&a == &b || a.m_name != b.m_name || a.isLinked() || b.isLinked())
        throw std::logic_error("a channel end links once, to another end of the same name");
    a.m_peer = &b;
    b.m_peer = &a;
}

void MethodChannel::invoke(const QString &method, const Value &argument, ResponseCallback onResponse) {
    // Incremented before use: the first call gets id 1, and 0 stays free for notify().
    const qint64 id = ++m_lastId;
    // Encoded before the callback is stored, so a CodecError leaves no entry waiting in m_pending.
    const QByteArray frame = encode(List{kCall, id, method, argument});
    m_pending.emplace(id, std::move(onResponse));
    if (MethodChannel *peer = m_peer.data()) {
        QMetaObject::invokeMethod(
            peer, [peer, frame] { peer->deliver(frame); }, Qt::QueuedConnection);
    } else {
        // Queued rather than resolved here, so onResponse never runs inside invoke(). If this end
        // is destroyed first, the event is dropped and the destructor passes the callback on.
        QMetaObject::invokeMethod(
            this, [this, id] { resolve(id, Response::error(errors::kClosed, closedMessage())); }, Qt::QueuedConnection);
    }
}

void MethodChannel::notify(const QString &method, const Value &argument) { transmit(List{kCall, 0, method, argument}); }

void MethodChannel::transmit(const Value &message) {
    // Encoding comes before the peer check, so an argument the codec refuses throws even on an end
    // without a peer.
    const QByteArray frame = encode(message);
    // Bound to the peer: if it goes away first, the frame is dropped with it.
    if (MethodChannel *peer = m_peer.data())
        QMetaObject::invokeMethod(
            peer, [peer, frame] { peer->deliver(frame); }, Qt::QueuedConnection);
}

void MethodChannel::respond(qint64 id, Response response) {
    Value message;
    switch (response.kind) {
    case Response::Kind::Success: message = List{kResult, id, std::move(response.value)}; break;
    case Response::Kind::Error:
        message = List{kError, id, std::move(response.code), std::move(response.message), std::move(response.details)};
        break;
    case Response::Kind::NotImplemented: message = List{kNotImplemented, id}; break;
    }
    // A handler may answer with a value the codec refuses. The caller then gets a codec error
    // under the same id instead of waiting on.
    try {
        transmit(message);
    } catch (const CodecError &error) {
        transmit(List{kError, id, errors::kCodec, QString::fromUtf8(error.what()), Value()});
    }
}

void MethodChannel::deliver(QByteArrayView frame) {
    Value message;
    try {
        message = decode(frame);
    } catch (const CodecError &error) {
        qCWarning(lcChannel) << m_name << "dropped an unreadable frame:" << error.what();
        return;
    }
    // Points into message, so payloads can be moved out below. Moves happen only after the checks,
    // because malformed() still prints the whole message. For example [1, 7, "ok"] resolves call
    // 7, while [1, 7] is one item short and is dropped.
    List *parts = std::get_if<List>(&message.data());
    const auto malformed = [&] {
        qCWarning(lcChannel) << m_name << "dropped a malformed frame:" << message.describe();
    };
    if (!parts || parts->size() < 2 || !(*parts)[0].isInt() || !(*parts)[1].isInt()) return malformed();
    const qint64 kind = (*parts)[0].toInt();
    const qint64 id = (*parts)[1].toInt();
    switch (kind) {
    case kCall:
        if (parts->size() != 4 || id < 0 || !(*parts)[2].isString()) return malformed();
        return handleCall(id, MethodCall{(*parts)[2].toString(), std::move((*parts)[3])});
    case kResult:
        if (parts->size() != 3) return malformed();
        return resolve(id, Response::success(std::move((*parts)[2])));
    case kError:
        if (parts->size() != 5 || !(*parts)[2].isString() || !(*parts)[3].isString()) return malformed();
        return resolve(id, Response::error((*parts)[2].toString(), (*parts)[3].toString(), std::move((*parts)[4])));
    case kNotImplemented:
        if (parts->size() != 2) return malformed();
        return resolve(id, Response::notImplemented());
    default: return malformed();
    }
}

void Reply::fail(const std::exception &failure) const {
    // The local pointer hides the method error() in every branch, hence this->error.
    if (const auto *error = dynamic_cast<const ChannelError *>(&failure))
        this->error(error->code(), error->message(), error->details());
    else if (dynamic_cast<const NotImplemented *>(&failure))
        notImplemented();
    else
        this->error(errors::kFailed, QString::fromUtf8(failure.what()));
}

void MethodChannel::handleCall(qint64 id, MethodCall call) {
    auto state = std::make_shared<Reply::State>();
    state->channel = this;
    state->id = id;
    // This copy lives until handleCall() returns, so a handler that drops its own copy cannot
    // trigger NO_REPLY while it is still running.
    const Reply reply(std::move(state));
    // A copy: the handler may replace itself or delete this channel.
    const Handler handler = m_handler;
    if (!handler) return reply.notImplemented();
    try {
        handler(call, reply);
    } catch (const std::exception &failure) {
        reply.fail(failure);
    }
}

void MethodChannel::resolve(qint64 id, Response response) {
    auto found = m_pending.find(id);
    if (found == m_pending.end()) {
        qCWarning(lcChannel) << m_name << "dropped an answer to no waiting call, id" << id;
        return;
    }
    // Taken out before it runs: a second answer with the same id finds nothing, and the callback
    // is free to change m_pending by calling invoke().
    ResponseCallback callback = std::move(found->second);
    m_pending.erase(found);
    // May delete this channel; nothing here is touched afterwards.
    callback(std::move(response));
}

void MethodChannel::failPending(const QString &message) {
    // Taken out first: a callback may delete this channel.
    auto waiting = std::move(m_pending);
    // A moved-from map has no guaranteed content. Once cleared, it collects only calls made by the
    // callbacks below, which this loop does not touch.
    m_pending.clear();
    for (auto &[id, callback] : waiting) callback(Response::error(errors::kClosed, message));
}

} // namespace qn::channel
