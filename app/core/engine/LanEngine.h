#pragma once

#include "core/Json.h"
#include "core/UserError.h"
#include "core/http/Client.h"
#include "core/http/Limits.h"
#include "core/http/Server.h"
#include "core/identity/DeviceIdentity.h"
#include "core/models/ChatMessage.h"
#include "core/models/MessageState.h"
#include "core/models/Peer.h"
#include "core/store/LocalStore.h"
#include "PeerAdmission.h"
#include "Protocol.h"
#include "Strangers.h"

#include <QFuture>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace qn {

namespace files {
class PartWriter;
}

// {"state": name}: the body of state answers and state reports.
inline Json stateAnswer(MessageState state) {
    Json body = Json::object();
    body["state"] = toUtf8(stateName(state));
    return body;
}

// The state an answer names in "state", or nullopt when it names none.
inline std::optional<MessageState> answeredState(const Json &answer) {
    const auto value = answer.find("state");
    if (value == answer.end() || !value->is_string()) return std::nullopt;
    return stateFromName(value->get_ref<const std::string &>());
}

// identify() reached a device that is already a friend: show that one instead.
class AlreadyFriend : public UserError {
public:
    explicit AlreadyFriend(protocol::DeviceProfile found)
        : UserError("已是好友"), peerId(found.id.text()), profile(std::move(found)) {}
    QString peerId;
    protocol::DeviceProfile profile; // as it answered now
};

// A device answered 429: it takes no more of this now (its undecided offers are full, or requests come too fast).
// What was being sent stays queued for a later pass; the device is not offline.
class PeerBusy : public UserError {
public:
    PeerBusy() : UserError("对方暂时无法接收更多请求，稍后自动重试") {}
};

// A device answered with a status other than 200 (and 429): "对方返回 <status>". It is reachable.
class PeerAnswered : public UserError {
public:
    explicit PeerAnswered(int code) : UserError(QStringLiteral("对方返回 ") + QString::number(code)), status(code) {}
    int status;
};

// An upload from a browser that cannot be taken as it stands: `status` is the HTTP answer, `offset` where the
// part file stands (the page resumes from there).
class UploadRefused : public UserError {
public:
    UploadRefused(int code, const char *text, qint64 at) : UserError(text), status(code), offset(at) {}
    int status;
    qint64 offset;
};

// The one object through which the app talks to other devices: the request server, pairing and polling,
// delivery of own messages and downloads. Everything runs on the UI thread; overlapping work is kept apart
// by the flags and sets below, never by locks.
class LanEngine : public QObject {
    Q_OBJECT
public:
    LanEngine(LocalStore &store, const DeviceIdentity &identity, QString model, http::Limits limits = {},
              QObject *parent = nullptr);
    ~LanEngine() override;

    LocalStore &store;
    const DeviceIdentity &identity;
    const QString model;
    QHostAddress address = QHostAddress::AnyIPv6;

    // Binds the server, starts the 4-second timer and a first tick. Throws when the server cannot bind.
    // The port of the last run is tried first (friends added by address and firewall rules keep working), then
    // one the system chooses; the port got is remembered for the next run.
    void start();
    // Stops everything, saves, and returns once every task of this engine has ended.
    QCoro::Task<> close();

    void changed();
    Peer *peer(const QString &id) const;
    QCoro::Task<> commit();
    Json profile() const;

    // Pairs with the device at that address. A call while a hello to the same address is under way waits for that
    // one; a call for another address supersedes it: the older gives way at once and returns when the newer has
    // ended. Afterwards connectFailure() tells the result.
    QCoro::Task<> connect(QString host, QString id, int port);
    // Why the last connect to that device failed ("连接超时", say); empty once one succeeded or none was made.
    QString connectFailure(const QString &id) const { return m_connectFailures.value(id); }
    // Who answers at host:port (numeric, bracketed IPv6 or a host name): its profile, asked for without a pin
    // (the only unpinned request) and believed only when the certificate presented is the one its id names.
    // Throws UserError: "参数无效：host…" / "参数无效：port…" (checkedAddress), "无法连接到 <host>:<port>，…",
    // "对方不是栗舟设备", "这是本机", or AlreadyFriend.
    // Adding it is then connect(host, profile.id, port).
    QCoro::Task<protocol::DeviceProfile> identify(QString host, int port);
    // One polling pass: online friends are asked for their identity and get their queued deliveries, other
    // peers with an address and strangers get a hello. A few peers at a time, for at most 7/8 of the period. A peer whose
    // hellos keep failing is tried again one pass later, then 2, 4, … up to 64 passes later (4 s to 256 s);
    // connect() called directly tries at once.
    QCoro::Task<> tick();
    // The time between two passes: 4 s. Tests shorten it.
    void setPollPeriod(std::chrono::milliseconds period);

    // `made`, when given, gets the id of each message made (others may be added to the peer meanwhile).
    QCoro::Task<> sendText(Peer &peer, QString text, QStringList *made = nullptr);
    // Stages each path (all folders when `folder`, else all regular files) as one message. Throws UserError.
    QCoro::Task<> sendPaths(Peer &peer, QStringList paths, bool folder, QStringList *made = nullptr);
    // Accepts or resumes a received file message; returns when the download has ended.
    QCoro::Task<> receive(Peer &peer, ChatMessage &message);
    // A folder's files are fetched over up to this many kept-alive connections at once, each taking the next file
    // when it is done with one: round trips of small files overlap, and a large file does not hold up the rest.
    // Beyond the first connection of each download, a friend's downloads share 8 (its server takes 32 from one
    // address).
    int folderConnections = 4;
    // The user's pause or reject of a received message, or cancel of an own one. Throws UserError.
    QCoro::Task<> setTransferState(Peer &peer, ChatMessage &message, MessageState state);

    // Uploads of web exchange visitors (a visitor's offer accepted by receive() waits for its page to send it).
    // The bytes of the message's file that are here so far: its part file's length, the size once placed.
    qint64 uploadOffset(const ChatMessage &message) const;
    // Takes the request's body as the bytes of the offered file from `offset` on: streamed into the part file and
    // hashed as it arrives, the file placed under a free name in the save folder once all is here and its digest
    // recorded. Refused (UploadRefused, before a byte is read) unless the offer is accepted and not already
    // arriving, `offset` is where the part file stands and the body is exactly the rest of the announced size.
    // A body cut short keeps what arrived; a pause or reject cuts it at once.
    QCoro::Task<> takeUpload(Peer &visitor, ChatMessage &message, http::Exchange &request, qint64 offset);
    // The visitor withdrew its offer: cancelled, a running upload cut, what arrived removed.
    QCoro::Task<> withdrawUpload(ChatMessage &message);
    // Every byte of a file sent to a visitor has gone out: it is completed. Its outbox copy stays, so that the
    // visitor can fetch it again while the sharing lasts; releaseFetched() lets the copies go.
    QCoro::Task<> visitorFetched(ChatMessage &message);
    // Releases the outbox copies of the files visitors have completed.
    QCoro::Task<> releaseFetched();

    // Every message of the peer so far counts as seen: reported and saved when something was unseen.
    QCoro::Task<> markRead(Peer &peer);

    // A JSON object from a request body: nesting and UTF-8 checked, a large one parsed on a worker. Throws UserError.
    static QCoro::Task<Json> parseJson(QByteArray body);

    // Publishes a text for the user unless closed.
    void notice(const QString &text);

    int port() const { return m_port; }
    // Connections the request server has accepted so far (each a TLS handshake).
    int connectionsAccepted() const;
    // Where the port of the last run is kept: a small file in the data folder, beside the state file.
    QString portFile() const;
    bool isClosed() const { return m_closed; }

Q_SIGNALS:
    void changes();
    void notices(const QString &text);
    // A new message from that peer was stored: a text or an offer.
    void arrived(const QString &peerId, const QString &messageId);
    void tasksDrained();
    // An upload of that message ended (placed, stopped or failed).
    void uploadEnded(const QString &messageId);
    // A download of that message ended (finished, stopped or failed) and its part files hold what arrived.
    void downloadEnded(const QString &messageId);
    // A connect() to that device ended (paired, failed, or given way to a newer one).
    void connectEnded(const QString &id);

private:
    // Counts running tasks so that close() can wait for them; every task that outlives a wait holds one.
    struct TaskToken {
        explicit TaskToken(LanEngine *engine);
        TaskToken(const TaskToken &) = delete;
        TaskToken &operator=(const TaskToken &) = delete;
        ~TaskToken();
        LanEngine *engine;
    };
    TaskToken track() { return TaskToken(this); }

    // request server
    QCoro::Task<> _serve(http::Exchange &request);
    QCoro::Task<> _hello(http::Exchange &request);
    // A stranger's first offer comes with `newcomer`, the peer it becomes once the offer is stored.
    QCoro::Task<> _offer(http::Exchange &request, Peer &peer, std::unique_ptr<Peer> newcomer);
    QCoro::Task<> _stateChange(http::Exchange &request, Peer &caller, ChatMessage &message);
    QCoro::Task<> _serveFile(http::Exchange &request, ChatMessage &message, const QString &index);
    // The content of a small file of a folder of ours being downloaded (nullopt: missing or changed), read on a worker
    // together with the small files after it, which the next requests then find read.
    QCoro::Task<std::optional<QByteArray>> _readAhead(const ChatMessage &message, size_t index);
    QCoro::Task<> _reply(http::Exchange &request, const Json &map, int status = 200);

    // client side
    // A client pinned to the device with this id.
    std::unique_ptr<http::Client> _client(const QString &peerId);
    // `current`, when given, names the client while it is in use (so that it can be cut off).
    QCoro::Task<Json> _request(const Peer &peer, const QString &path, bool auth = true, const Json *body = nullptr,
                               http::Client **current = nullptr);
    static QCoro::Task<Json> _readJson(http::Exchange &request);
    static QCoro::Task<Json> _readJson(http::Client &client);
    static QCoro::Task<std::unique_ptr<ChatMessage>> _readOffer(http::Exchange &request);
    // Stores a stranger as a peer (or returns the peer stored for its id meanwhile).
    Peer &_adopt(std::unique_ptr<Peer> newcomer);

    // The device was reached another way (its hello was called back): a connect() to it under way gives way
    // without failing, and no earlier failure is remembered.
    void _settleConnect(const QString &id);
    // A peer that did not answer: offline until the next hello or poll reaches it.
    void _markOffline(Peer &peer);

    // One peer's share of a pass. `running` counts the pass's probes still running.
    QCoro::Task<> _probe(QString id, quint64 pass, std::shared_ptr<int> running);

    // delivery
    QCoro::Task<> _flush(Peer &peer);
    // Saves a message just made; it is sent only once that save has ended well (failed when it did not).
    QCoro::Task<> _commitNew(ChatMessage &message);
    QCoro::Task<> _expire(ChatMessage &message);
    QCoro::Task<> _releaseCache(ChatMessage &message);
    QCoro::Task<> _report(Peer &peer, ChatMessage &message, MessageState state);

    // downloads
    QCoro::Task<bool> _verifySaved(const ChatMessage &message);
    QCoro::Task<> _receive(Peer &peer, ChatMessage &message);
    QCoro::Task<> _download(Peer &peer, ChatMessage &message);
    // The files of one download still to fetch, shared by the connections fetching them.
    struct Fetch;
    // Fetches every file of the message not yet in its staging folder; returns when all are there or the download
    // stopped, throws the failure that stopped it.
    QCoro::Task<> _fetchAll(Peer &peer, ChatMessage &message, const QString &staging);
    // Small files of one connection that have arrived whole, to be checked and written on a worker.
    struct Placing;
    // One connection's share: takes the next file until none is left, the download stops or a connection failed
    // (the first failure is the download's).
    QCoro::Task<> _fetchLane(Peer &peer, ChatMessage &message, Fetch &fetch);
    QCoro::Task<> _fetchFile(Peer &peer, ChatMessage &message, Fetch &fetch, size_t item, http::Client &client,
                             files::PartWriter &writer, Placing &placing);
    void _fetched(ChatMessage &message, Fetch &fetch, qint64 bytes);
    // A received message that ended (rejected, cancelled, expired, or done) keeps no staging folder; at start,
    // staging folders of ended or unknown messages are removed.
    QCoro::Task<> _dropStaging(ChatMessage &message);
    QCoro::Task<> _cleanStaging();

    http::Limits m_limits;
    std::unique_ptr<http::Server> m_server;
    QTimer m_timer;
    std::chrono::milliseconds m_period{4000};
    QTimer m_passWake; // a pass waits on it for a probe to end or its time to be up
    bool m_closed = false;
    bool m_ticking = false;
    int m_port = 0;
    int m_tasks = 0;

    // One kept-alive client per online friend, with the address it was used for: the poll and the deliveries
    // reuse its connection (its certificate checked once, when it was made) instead of a handshake per request.
    struct PooledClient {
        QString host;
        int port = 0;
        std::unique_ptr<http::Client> client;
    };
    std::map<QString, PooledClient> m_pool; // by device id
    std::unique_ptr<http::Client> _takePooled(const QString &peerId, const QString &host, int port);
    void _givePooled(const QString &peerId, const QString &host, int port, std::unique_ptr<http::Client> client);

    QMultiHash<QString, http::Client *> clients; // the connections of running downloads by message id
    QHash<QString, int> m_extraConnections;      // by device id: folder connections beyond one per download
    // Small files of folders being downloaded from this device, read a batch at a time: one hand-off to a worker
    // for many requests.
    struct ReadAhead {
        using Batch = QFuture<std::vector<std::optional<QByteArray>>>;
        struct Pending {
            Batch batch;
            size_t position = 0;
        };
        std::map<size_t, Pending> files; // by manifest index, until asked for
    };
    QHash<QString, ReadAhead> m_readAhead; // by message id
    QSet<http::Client *> m_inflight;        // every open client, cut off by close()
    // A hello under way to a device; a newer connect() to it makes this one give way.
    struct ConnectAttempt {
        QString host;
        int port = 0;
        http::Client *client = nullptr; // while the hello is being sent
        std::shared_ptr<ConnectAttempt> successor;
        bool done = false;
    };
    QHash<QString, std::shared_ptr<ConnectAttempt>> connecting; // by device id
    PeerAdmission m_admission; // what each paired device may ask of this one
    QHash<QString, QString> m_connectFailures; // by device id, a bounded few
    QSet<QString> flushing;
    QSet<QString> flushAgain; // peers whose delivery pass under way goes over their messages once more
    QSet<QString> unsaved;    // own messages whose first save has not ended: nobody is told of them yet
    QSet<QString> receiving;
    // Received messages whose download is asking the sender to start (their state changes once it answers).
    QSet<QString> starting;
    QHash<QString, http::Exchange *> uploads; // running uploads of visitors by message id
    QSet<QString> reservedPaths; // save paths chosen by running downloads, until their result is moved
    QHash<QString, std::chrono::steady_clock::time_point> helloTimes; // by address
    Strangers m_strangers;

    // Polling of each stored peer, for this run only.
    struct PollState {
        int failures = 0;                                // hellos of passes that failed in a row
        quint64 nextPass = 0;                            // no pass before this one probes it
        std::chrono::steady_clock::time_point lastStart; // the longest unprobed goes first
    };
    QHash<QString, PollState> m_polls; // by device id
    quint64 m_passes = 0;              // passes run so far
    QSet<QString> m_probing;           // peers with a probe running, maybe one an earlier pass started
};

} // namespace qn
