#pragma once

#include "core/Json.h"
#include "core/engine/PeerAdmission.h"
#include "core/http/Server.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace qn {

class LanEngine;
struct ChatMessage;
struct Peer;

// 网页互传: while sharing is on, a page server that browsers on the LAN open at
// https://<address>:<port>/<token>/ (http:// when sharing in plain text). Each sharing has a fresh token of 192
// random bits in its address; a request without it learns nothing but 401. The server stops on stop(), when this
// object goes, and after idleLimit without a request that carried the token. Its port is kept between runs in the
// data folder ("web-port"), like the engine's.
//
// Each browser is a visitor: its page keeps a random secret and sends it with every request of the API; the
// visitor's id is the secret's SHA-256, and it is a peer (Peer::visitor) with a conversation, online while its page
// asks. The page announces files (each becomes an offer the user accepts or rejects), uploads accepted ones, sends
// texts, and lists the conversation with download links for what the user sent to it.
class WebShare : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::minutes defaultIdleLimit{15};
    // Visitors whose page asked within the visitor time-out (10 s) count as there; no more than this many at once.
    static constexpr int maxVisitors = 8;
    static constexpr std::chrono::seconds defaultVisitorTimeout{10}; // the page asks every 1.5 s
    // Visitors ever stored, and undecided offers per visitor.
    static constexpr int maxStoredVisitors = 256;
    static constexpr qsizetype maxUndecided = 10000;
    // A conversation's latest messages the page is shown.
    static constexpr qsizetype listed = 300;
    static constexpr const char *visitorHeader = "X-Quillnest-Visitor";

    // A file name a browser announced, made a name every system can store in one folder and shows as it is:
    // characters that a path or a system refuses, control characters and the ones that reverse the text's
    // direction become "_", as do leading dots (no hidden files); trailing dots and spaces go, device names get a
    // "_" in front, and it is cut to 200 UTF-8 bytes keeping its extension. "../a?.txt" -> "___a_.txt"; nothing
    // left -> "未命名".
    static QString portableName(const QString &announced);
    // "网页访客 · Chrome, Android" from a User-Agent text.
    static QString visitorName(const QString &userAgent);
    // One file of the list a page announces ({"name", "size"}) as the offer it becomes, under its portable name,
    // not yet stored. Throws UserError ("文件清单无效", or the rule of a friend's offer it breaks).
    static std::unique_ptr<ChatMessage> announcedFile(const Json &file);
    // One range of "Range: bytes=…" over `size` bytes as [first, last]; nullopt when the header asks for none that
    // is served (several ranges, another unit: the whole file is sent), {-1, -1} when it cannot be satisfied.
    static std::optional<std::pair<qint64, qint64>> byteRange(QByteArrayView header, qint64 size);
    // A decimal count of at most 18 digits and nothing else (an upload's offset).
    static std::optional<qint64> decimalCount(QByteArrayView text);

    explicit WebShare(LanEngine &engine, QObject *parent = nullptr);
    ~WebShare() override;

    // Starts sharing with a fresh token, or, when sharing already, starts it again if `plain` differs. Throws
    // UserError when no port can be had.
    void start(bool plain = false);
    // Stops sharing; every connection is cut. Completes when the server has closed.
    QCoro::Task<> stop();

    bool isRunning() const { return m_server != nullptr; }
    bool isPlain() const { return m_plain; }
    int port() const { return m_port; }
    const QString &token() const { return m_token; }
    // The page's address for every usable address of this device (empty while not sharing).
    QStringList addresses() const;
    // The page's address on another host (loopback in tests).
    QString address(const QString &host) const;
    QString portFile() const;

    // Visitors whose page is open now.
    QStringList visitorsPresent() const;

    // Tests shorten them.
    void setIdleLimit(std::chrono::milliseconds limit) { m_idle.setInterval(limit); }
    void setVisitorTimeout(std::chrono::milliseconds timeout) { m_visitorTimeout = timeout; }

Q_SIGNALS:
    // Started, stopped (`idle` true when it stopped for lack of requests), or anything the panel shows changed.
    void changed();
    void stopped(bool idle);

private:
    QCoro::Task<> serve(http::Exchange &request);
    QCoro::Task<> route(http::Exchange &request, QByteArrayView rest);
    QCoro::Task<> idleStop();

    // The visitor the request names by its secret, or nullptr. `full` is set when it is one that has been away and
    // maxVisitors others are there now: it is not let back in until one of them goes.
    Peer *visitorOf(http::Exchange &request, bool &full);
    // Counts the visitor as there (true), unless it was not and maxVisitors others are.
    bool admit(Peer &visitor);
    // Marks the part [first, end) of a file sent to a visitor as sent; true once every byte of it has been.
    bool sentWhole(const QString &messageId, qint64 first, qint64 end, qint64 size);
    QCoro::Task<> hello(http::Exchange &request);
    QCoro::Task<> items(http::Exchange &request, Peer &visitor);
    QCoro::Task<> text(http::Exchange &request, Peer &visitor);
    QCoro::Task<> offer(http::Exchange &request, Peer &visitor);
    QCoro::Task<> upload(http::Exchange &request, Peer &visitor, ChatMessage &message);
    QCoro::Task<> fetch(http::Exchange &request, Peer &visitor, ChatMessage &message);
    // Visitors silent for longer than the visitor time-out go offline.
    void sweep();
    void present(Peer &visitor);

    LanEngine &m_engine;
    std::unique_ptr<http::Server> m_server;
    QString m_token;
    int m_port = 0;
    bool m_plain = false;
    QTimer m_idle;
    QTimer m_sweep;
    std::chrono::milliseconds m_visitorTimeout = defaultVisitorTimeout;
    QHash<QString, std::chrono::steady_clock::time_point> m_seen; // visitors by id: their last request
    PeerAdmission m_rates;                                         // requests per address
    QHash<QString, std::vector<std::pair<qint64, qint64>>> m_sent; // files sent to visitors: the ranges gone out
};

} // namespace qn
