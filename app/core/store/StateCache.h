#pragma once

#include "core/Json.h"
#include "core/models/Peer.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qn {

// A run of state-file text. Never changed once made, so the writer thread may read it while the UI thread
// goes on.
using Piece = std::shared_ptr<const std::string>;

// One peer's part of the state file: its own keys up to the opening of "messages", then each message as two
// pieces, the part fixed when the message was made and the rest.
struct PeerPieces {
    Piece head;
    std::vector<Piece> messages; // head and tail of each message in turn
};

// What one save writes, chosen on the UI thread at the call and joined into the file text on the writer.
struct StateSnapshot {
    std::string settings; // the object up to and including `"peers":[`
    std::vector<std::shared_ptr<const PeerPieces>> peers;

    std::string join() const;
};

// Keeps the encoded text of every peer and message between saves, so that a save encodes only the records
// whose stored fields changed since the last one. Records are told apart by position and address: they never
// move and are never freed while the store lives. The fields a message gets when it is made (id, times of
// creation, text, name, folder, entries, mine) are encoded once; the others are compared at each save, which
// reads one short line per message for the cache and the changing fields of the record.
class StateCache {
public:
    // The text of the records as loaded, made on another thread: one slot per peer head, message head and message
    // tail, in file order. The cells are written by run() and read only by writes queued after it.
    class Priming {
    public:
        // Reads the peers again from the loaded JSON, each as `settle` leaves it after loading, and encodes them.
        void run(const Json &peers, void (*settle)(Peer &));

    private:
        friend class StateCache;
        std::vector<std::shared_ptr<std::vector<std::string>>> m_cells; // per peer
    };

    // Takes the records just loaded (nothing has changed them yet) as the state of the last save, their pieces
    // to be made by the returned Priming: the first save then encodes only what changed since loading. The
    // Priming's run() must be queued before any write that uses the cache.
    std::shared_ptr<Priming> prime(const std::vector<std::unique_ptr<Peer>> &peers);
    StateSnapshot snapshot(std::string settings, const std::vector<std::unique_ptr<Peer>> &peers);
    // Forgets every record (after the store replaced them).
    void clear();
    // Messages encoded so far, counting each re-encoding.
    std::uint64_t messageEncodes() const { return m_messageEncodes; }

private:
    // The values a message's tail was made from. Its texts are known by their buffers, which the kept copies
    // hold alive: a record whose text still has the same buffer has the same text.
    struct MessageSeen {
        const ChatMessage *record = nullptr;
        qint64 transferred = 0;
        Instant::rep expiresAt = 0;
        quint32 revision = 0;
        const QChar *buffers[3] = {}; // cachePath, savedPath, error; null when absent
        std::uint32_t sizes[3] = {};
        MessageState state = MessageState::queued;
        bool expires = false;
        bool announced = false;
    };
    struct MessageKept {
        QString texts[3];
        Piece head, tail;
    };
    struct PeerEntry {
        const Peer *record = nullptr;
        // The values the head was made from.
        QString id, name, model, alias, host, receiveToken, sendToken;
        int port = 0;
        qsizetype readCount = 0;
        void takeHeadValues(const Peer &peer);
        Piece head;
        std::vector<MessageSeen> seen;
        std::vector<MessageKept> kept;
        std::shared_ptr<const PeerPieces> pieces; // null when one of the pieces changed since
    };

    static bool unchanged(const MessageSeen &seen, const ChatMessage &message);
    // Takes the message's changing values as the ones its tail is made from.
    static void takeTailValues(MessageSeen &seen, MessageKept &kept, const ChatMessage &message);

    std::vector<PeerEntry> m_peers;
    std::uint64_t m_messageEncodes = 0;
};

} // namespace qn
