#pragma once

#include "ManifestEntry.h"
#include "MessageState.h"
#include "core/Clock.h"
#include "core/Json.h"

#include <QString>

#include <optional>
#include <vector>

namespace qn {

// One message of a conversation: a text when `name` is empty, otherwise a file or a folder.
struct ChatMessage {
    QString id; // 48 lowercase hex digits
    bool mine = false;
    Instant createdAt{};
    QString text;
    QString name;
    bool folder = false;
    std::vector<ManifestEntry> entries;
    std::optional<Instant> expiresAt; // nullopt: never
    MessageState state = MessageState::queued;
    qint64 transferred = 0;
    std::optional<QString> cachePath; // sender: staged copies in the outbox
    std::optional<QString> savedPath; // receiver: the final file or folder
    std::optional<QString> error;     // receiver: the last download failure
    bool announced = false;           // sender: the peer has been told at least once
    // Runtime only: counts changes of the entries after the message was made (an upload's digest once it arrived),
    // so that a cached encoding of them is made again.
    quint32 revision = 0;

    static constexpr qsizetype maxText = 5000;
    static constexpr size_t maxEntries = 10000;

    bool isText() const { return name.isEmpty(); }
    bool terminal() const { return isTerminal(state); }
    // Expires exactly at expiresAt.
    bool isExpired() const;
    qint64 size() const;  // bytes of all entries
    qint64 count() const; // entries that are files

    // wire: the keys a peer sees; otherwise followed by the local keys of the state file.
    Json toJson(bool wire = false) const;
    // remote: read from a peer, so the local keys are ignored and the state is the receiver's first one.
    // Throws UserError with the text of the first failed check.
    static ChatMessage fromJson(const Json &json, bool remote = false);
};

} // namespace qn
