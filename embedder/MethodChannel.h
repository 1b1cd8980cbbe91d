#pragma once

#include "embedder/ChannelError.h"
#include "embedder/Value.h"

#include <QByteArrayView>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <map>
#include <memory>

namespace qn::channel {

// The one channel between the host and the application library.
inline constexpr char kWindowChannel[] = "quillnest/window";

struct MethodCall {
    QString method;
    Value argument;
};

// What came back for a call: a result, an error reply, or the not-implemented reply.
struct Response {
    enum class Kind { Success, Error, NotImplemented };

    Kind kind = Kind::Success;
    Value value;     // Success
    QString code;    // Error
    QString message; // Error
    Value details;   // Error

    static Response success(Value value = {}) { return {Kind::Success, std::move(value), {}, {}, {}}; }
    static Response error(QString code, QString message = {}, Value details = {}) {
        return {Kind::Error, {}, std::move(code), std::move(message), std::move(details)};
    }
    static Response notImplemented() { return {Kind::NotImplemented, {}, {}, {}, {}}; }
};

class MethodChannel;

// The answer a handler owes for one call. It may be kept and answered long after the handler returned
// (a "claimInstance" waiting for the launch gate). Copies share one answer: the first one counts, later ones
// are ignored. When the last copy goes away unanswered the caller gets error NO_REPLY, so it never waits
// forever. Answering after the channel is gone, or for a call that wanted no reply, does nothing.
class Reply {
public:
    void success(Value result = {}) const { send(Response::success(std::move(result))); }
    void error(QString code, QString message = {}, Value details = {}) const {
        send(Response::error(std::move(code), std::move(message), std::move(details)));
    }
    void notImplemented() const { send(Response::notImplemented()); }
    // Answers with what a handler threw: ChannelError as that error, NotImplemented as the not-implemented
    // reply, anything else as error FAILED with its text.
    void fail(const std::exception &failure) const;
    void send(Response response) const;
    bool answered() const;

private:
    friend class MethodChannel;
    struct State;
    explicit Reply(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// One end of a method channel. Two ends live in this process, one on the host's side and one on the library's,
// joined with link(); every call and every answer is encoded to bytes and decoded again on the other side, and
// is delivered on the event loop, never inside the call that sent it. Frames from one end arrive in the order
// they were sent, so answers given in order arrive in order.
//
// Frames are codec lists: [0, id, method, argument] a call (id 0: no reply wanted), [1, id, result] a result,
// [2, id, code, message, details] an error reply, [3, id] the not-implemented reply.
//
// Calls are answered by the one handler; with no handler every call gets the not-implemented reply. A handler
// that throws ChannelError answers with that error, NotImplemented with the not-implemented reply, anything else
// with error FAILED (unless it had answered already). When an end goes away, calls still waiting on either end
// get error CLOSED; so do calls made on an end that has no peer.
class MethodChannel : public QObject {
    Q_OBJECT

public:
    using Handler = std::function<void(const MethodCall &call, Reply reply)>;
    using ResponseCallback = std::function<void(Response response)>;

    explicit MethodChannel(QString name, QObject *parent = nullptr);
    ~MethodChannel() override;

    const QString &name() const { return m_name; }

    // Joins two ends of the same name that have no peer yet (std::logic_error otherwise).
    static void link(MethodChannel &a, MethodChannel &b);
    bool isLinked() const { return !m_peer.isNull(); }

    // An empty handler removes it.
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // Sends a call; onResponse runs on the event loop with the answer. Throws CodecError (nothing sent) when the
    // argument cannot be encoded. For a call awaited as a task see ChannelTasks.h.
    void invoke(const QString &method, const Value &argument, ResponseCallback onResponse);
    // Sends a call that wants no reply.
    void notify(const QString &method, const Value &argument = {});

    // One frame from the peer; malformed frames are dropped with a warning.
    void deliver(QByteArrayView frame);

    // Calls sent from this end that have not been answered yet.
    qsizetype pendingCalls() const { return qsizetype(m_pending.size()); }

private:
    friend class Reply;

    void transmit(const Value &frame);
    void respond(qint64 id, Response response);
    void resolve(qint64 id, Response response);
    void handleCall(qint64 id, MethodCall call);
    void failPending(const QString &message);

    QString m_name;
    QPointer<MethodChannel> m_peer;
    Handler m_handler;
    qint64 m_lastId = 0;
    std::map<qint64, ResponseCallback> m_pending;
};

} // namespace qn::channel
