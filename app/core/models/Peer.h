#pragma once

#include "ChatMessage.h"
#include "core/Json.h"

#include <QString>

#include <memory>
#include <vector>

namespace qn {

// A known remote device and its conversation. Messages are held by pointer so that a ChatMessage* stays
// valid while others are appended; nothing removes a message.
struct Peer {
    QString id;                                         // device id: 64 lowercase hex digits
    QString name;                                       // as the peer announced it
    QString model;                                      // the peer's device label
    QString alias;                                      // given by the local user; empty when none
    QString host;                                       // last known numeric address; empty when not learnt
    int port = 0;                                       // last known HTTPS port; 0 when not learnt
    QString receiveToken;                               // handed to the peer; it presents it to us
    QString sendToken;                                  // handed to us by the peer; empty until the first hello
    bool online = false;                                // runtime only, never stored
    // How many of the first messages have been seen; what the peer sent after them is unread. A file without it
    // loads with every message seen.
    qsizetype readCount = 0;
    // A browser of the web exchange, not a device: never polled, said hello to, or found by discovery; its id is
    // the SHA-256 of the secret its page keeps, and it is online while its page is open.
    bool visitor = false;
    std::vector<std::unique_ptr<ChatMessage>> messages; // in order of arrival

    // An empty receiveToken gets a fresh one from newId().
    static std::unique_ptr<Peer> create(const QString &id, const QString &name, const QString &host, int port,
                                        const QString &model = {}, const QString &receiveToken = {});

    // The alias, or else the detailed device name.
    QString displayName() const;
    // The first message with that id, or nullptr.
    ChatMessage *message(const QString &id) const;
    ChatMessage &append(std::unique_ptr<ChatMessage> message);
    // A snapshot, safe to iterate while messages are appended.
    std::vector<ChatMessage *> messageList() const;
    // Messages from the peer after readCount.
    int unreadCount() const;
    // Everything up to now seen; false when nothing was unseen.
    bool markRead();

    Json toJson() const;
    // Throws UserError("本地记录无效") for a missing or mistyped key, or a message's own failure.
    static std::unique_ptr<Peer> fromJson(const Json &json);
};

} // namespace qn
