/*
 * Keeps the encoded text of peers and messages between saves, so that a save encodes little more
 * than what changed. snapshot() compares the records with the values last seen, replaces outdated
 * pieces and returns shared pointers to the text, which join() later strings together on the
 * writer thread. After a load, prime() hands out still empty pieces and Priming::run() fills them
 * on that same thread, which must happen before the first join(). Apart from that filling, a piece
 * is replaced rather than edited, so snapshots waiting to be written keep the state they were
 * taken from.
 */
#include "StateCache.h"

#include "CompactJson.h"
#include "core/Json.h"
#include "core/models/Time.h"

#include <array>
#include <cstddef>
#include <stdexcept>

namespace qn {

namespace {

// Equal text; a field left alone still shares its buffer with the kept copy, which settles it at once.
bool same(const QString &a, const QString &b) {
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

using Texts = std::array<const std::optional<QString> *, 3>;

// The order is shared by buffers, sizes and kept texts, which are all indexed by the same k.
Texts textsOf(const ChatMessage &message) { return {&message.cachePath, &message.savedPath, &message.error}; }

// Null stands for "no text" alone: a present but empty text still yields an address, so the two
// can be told apart by the pointer.
const QChar *bufferOf(const std::optional<QString> &text) {
    static const QChar empty;
    if (!text) return nullptr;
    const QChar *data = text->constData();
    return data ? data : &empty;
}

// Walks the messages of every peer a fixed distance ahead of the check, asking for the lines it will read:
// most records are unchanged and only read here, each from a page of its own.
class ReadAhead {
public:
    static constexpr std::size_t distance = 32;

    // Starts 32 messages ahead; one next() per checked message then keeps that lead, and near the
    // end the calls do nothing.
    explicit ReadAhead(const std::vector<std::unique_ptr<Peer>> &peers) : m_peers(peers) {
        for (std::size_t k = 0; k < distance; ++k) next();
    }

    void next() {
        // A loop rather than a single step, because several peers in a row may have no messages.
        while (m_peer < m_peers.size() && m_message >= m_peers[m_peer]->messages.size()) {
            ++m_peer;
            m_message = 0;
        }
        if (m_peer == m_peers.size()) return;
        // Only the pointer is read here; touching the record itself would cause the very wait the
        // prefetch is meant to hide.
        const char *record = reinterpret_cast<const char *>(m_peers[m_peer]->messages[m_message++].get());
        __builtin_prefetch(record + offsetof(ChatMessage, expiresAt));
        __builtin_prefetch(record + offsetof(ChatMessage, savedPath));
        __builtin_prefetch(record + offsetof(ChatMessage, announced));
    }

private:
    const std::vector<std::unique_ptr<Peer>> &m_peers;
    std::size_t m_peer = 0;
    std::size_t m_message = 0;
};

} // namespace

// The fast check of every save: nothing but the kept line and the record's changing fields are read.
bool StateCache::unchanged(const MessageSeen &seen, const ChatMessage &message) {
    if (seen.revision != message.revision || seen.state != message.state || seen.transferred != message.transferred || seen.announced != message.announced ||
        seen.expires != message.expiresAt.has_value() ||
        (seen.expires && seen.expiresAt != message.expiresAt->time_since_epoch().count()))
        return false;
    const Texts texts = textsOf(message);
    // Address and size are enough because the kept copy shares the buffer: it cannot be freed and
    // reused meanwhile, and editing a shared QString moves the edited one to a new buffer. A
    // mismatch only means a closer look, as snapshot() then compares the text itself.
    for (std::size_t k = 0; k < texts.size(); ++k)
        if (seen.buffers[k] != bufferOf(*texts[k]) ||
            seen.sizes[k] != std::uint32_t(texts[k]->has_value() ? (*texts[k])->size() : 0))
            return false;
    return true;
}

namespace {

// Null keeps an absent text distinct from an empty one in the file.
Json nullable(const std::optional<QString> &text) { return text ? Json(toUtf8(*text)) : Json(nullptr); }

Piece piece(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// `{"id":…,"sendToken":…,"messages":[`, the peer's own keys in the order of Peer::toJson.
std::string peerHeadText(const Peer &peer) {
    Json json = Json::object();
    auto &object = json.get_ref<Json::object_t &>();
    object.reserve(10);
    object.emplace_back("id", toUtf8(peer.id));
    object.emplace_back("name", toUtf8(peer.name));
    object.emplace_back("model", toUtf8(peer.model));
    object.emplace_back("alias", toUtf8(peer.alias));
    object.emplace_back("host", toUtf8(peer.host));
    object.emplace_back("port", peer.port);
    object.emplace_back("receiveToken", toUtf8(peer.receiveToken));
    object.emplace_back("sendToken", toUtf8(peer.sendToken));
    object.emplace_back("readCount", peer.readCount);
    object.emplace_back("visitor", peer.visitor);
    std::string text;
    appendCompactJson(text, json);
    // The closing brace becomes a comma so that the object stays open: {"port":1} turns into
    // {"port":1,"messages":[ and join() adds the closing "]}".
    text.back() = ',';
    text += R"("messages":[)";
    return text;
}

// The text functions are separate from these wrappers because Priming::run() stores plain strings
// into slots that already exist.
Piece encodePeerHead(const Peer &peer) { return piece(peerHeadText(peer)); }

// `{"id":…,"entries":[…]`: the wire keys before "expiresAt", fixed since the message was made (but for its
// revision).
std::string messageHeadText(const ChatMessage &message) {
    Json json = message.toJson(/*wire=*/true);
    auto &object = json.get_ref<Json::object_t &>();
    Q_ASSERT(!object.empty() && object.back().first == "expiresAt");
    // The expiry can change during a message's life, so it belongs to the tail.
    // ChatMessage::toJson must keep it as the last wire key, since whatever comes last is dropped
    // here.
    object.pop_back();
    std::string text;
    appendCompactJson(text, json);
    // Without its closing brace the head can be continued by the tail, whose opening brace is
    // turned into a comma: {"id":"x" and ,"mine":true} make one object.
    text.pop_back();
    return text;
}

Piece encodeMessageHead(const ChatMessage &message) { return piece(messageHeadText(message)); }

// `,"expiresAt":…,"announced":…}`: the keys that follow, in the order of ChatMessage::toJson.
std::string messageTailText(const ChatMessage &message) {
    Json json = Json::object();
    auto &object = json.get_ref<Json::object_t &>();
    object.reserve(8);
    object.emplace_back("expiresAt",
                        message.expiresAt ? Json(toUtf8(formatInstant(*message.expiresAt))) : Json(nullptr));
    object.emplace_back("mine", message.mine);
    object.emplace_back("state", toUtf8(stateName(message.state)));
    object.emplace_back("transferred", message.transferred);
    object.emplace_back("cachePath", nullable(message.cachePath));
    object.emplace_back("savedPath", nullable(message.savedPath));
    object.emplace_back("error", nullable(message.error));
    object.emplace_back("announced", message.announced);
    std::string text;
    appendCompactJson(text, json);
    text.front() = ',';
    return text;
}

Piece encodeMessageTail(const ChatMessage &message) { return piece(messageTailText(message)); }

} // namespace

// Called by the write that LocalStore::save() queues; a throw here becomes that save's failure,
// after which the cache is cleared.
std::string StateSnapshot::join() const {
    // Every piece holds text; an empty one was never made (the loaded records' encoding failed) and writing
    // without it would lose records.
    std::size_t size = settings.size() + 2;
    for (const auto &peer : peers) {
        if (peer->head->empty()) throw std::runtime_error("state text incomplete");
        size += peer->head->size() + 3;
        for (const Piece &part : peer->messages) {
            if (part->empty()) throw std::runtime_error("state text incomplete");
            size += part->size() + 1;
        }
    }
    std::string text;
    // The sum allows for a comma after every piece and for the closing brackets, so it is never
    // too small and the text is allocated once.
    text.reserve(size);
    text += settings;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i > 0) text += ',';
        const PeerPieces &peer = *peers[i];
        text += *peer.head;
        // Heads and tails alternate, so the pieces h0 t0 h1 t1 become h0t0,h1t1 with a comma only
        // between messages.
        for (std::size_t m = 0; m + 1 < peer.messages.size(); m += 2) {
            if (m > 0) text += ',';
            text += *peer.messages[m];
            text += *peer.messages[m + 1];
        }
        text += "]}";
    }
    // Closes the "peers" array and the root object, both left open by the settings text.
    text += "]}";
    return text;
}

// Expects settings that end with the opening of the "peers" array. It reads the live records, so
// it runs at the call to save(), not on the writer thread.
StateSnapshot StateCache::snapshot(std::string settings, const std::vector<std::unique_ptr<Peer>> &peers) {
    StateSnapshot result{std::move(settings), {}};
    result.peers.reserve(peers.size());
    m_peers.resize(peers.size());
    ReadAhead ahead(peers);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const Peer &peer = *peers[i];
        PeerEntry &entry = m_peers[i];
        // Entries are matched by position; if another peer now stands here, nothing kept for the
        // old one may be reused.
        if (entry.record != &peer) {
            entry = PeerEntry{};
            entry.record = &peer;
        }
        bool changed = !entry.pieces;

        if (!entry.head || !same(entry.id, peer.id) || !same(entry.name, peer.name) || !same(entry.model, peer.model) ||
            !same(entry.alias, peer.alias) || !same(entry.host, peer.host) || entry.port != peer.port ||
            entry.readCount != peer.readCount || !same(entry.receiveToken, peer.receiveToken) || !same(entry.sendToken, peer.sendToken)) {
            // Values and text are replaced together, otherwise later comparisons would be made
            // against values the text does not hold.
            entry.takeHeadValues(peer);
            entry.head = encodePeerHead(peer);
            changed = true;
        }

        const auto &messages = peer.messages;
        if (entry.seen.size() != messages.size()) {
            // Resizing leaves the earlier entries in place, so appending a message does not cause
            // the ones before it to be encoded again.
            entry.seen.resize(messages.size());
            entry.kept.resize(messages.size());
            changed = true;
        }
        for (std::size_t m = 0; m < messages.size(); ++m) {
            // Must run for every message, before the early continue, or the lead over the check
            // would shrink.
            ahead.next();
            const ChatMessage &message = *messages[m];
            MessageSeen &seen = entry.seen[m];
            if (seen.record == &message && unchanged(seen, message)) continue;

            MessageKept &kept = entry.kept[m];
            // Tells whether the kept tail is still right, so it has to be worked out before
            // takeTailValues() overwrites the seen values. If transferred goes from 100 to 200,
            // only the tail is made again; if only the revision changes, only the head is.
            bool equal = seen.record == &message && seen.state == message.state &&
                         seen.transferred == message.transferred && seen.announced == message.announced &&
                         seen.expires == message.expiresAt.has_value() &&
                         (!seen.expires || seen.expiresAt == message.expiresAt->time_since_epoch().count());
            if (seen.record != &message || seen.revision != message.revision) {
                // Evaluated before the next line stores the new record, after which the comparison
                // would always hold.
                equal = equal && seen.record == &message;
                seen.record = &message;
                seen.revision = message.revision;
                kept.head = encodeMessageHead(message);
                changed = true;
            }
            // A text given a new buffer may still be the same text; then only the kept copy moves to it.
            const Texts texts = textsOf(message);
            for (std::size_t k = 0; k < texts.size(); ++k) {
                const std::optional<QString> &text = *texts[k];
                // Presence is compared first: an error going from absent to empty has equal kept
                // text but must change from null to "" in the file.
                equal =
                    equal && (seen.buffers[k] != nullptr) == text.has_value() && (!text || same(kept.texts[k], *text));
            }
            // Done even when the text is equal, so that the new buffer addresses let the next save
            // take the fast path.
            takeTailValues(seen, kept, message);
            if (equal) continue;
            kept.tail = encodeMessageTail(message);
            ++m_messageEncodes;
            changed = true;
        }

        if (changed) {
            // A new object is built because earlier snapshots may still hold the old one. An
            // unchanged peer costs the snapshot a single shared pointer.
            auto pieces = std::make_shared<PeerPieces>();
            pieces->head = entry.head;
            pieces->messages.reserve(2 * entry.kept.size());
            for (const MessageKept &kept : entry.kept) {
                pieces->messages.push_back(kept.head);
                pieces->messages.push_back(kept.tail);
            }
            entry.pieces = std::move(pieces);
        }
        result.peers.push_back(entry.pieces);
    }
    return result;
}

// Snapshots already taken own their pieces and are not affected.
void StateCache::clear() { m_peers.clear(); }

// The copies share their buffers with the peer, which lets same() settle untouched fields by
// address.
void StateCache::PeerEntry::takeHeadValues(const Peer &peer) {
    id = peer.id;
    name = peer.name;
    model = peer.model;
    alias = peer.alias;
    host = peer.host;
    port = peer.port;
    readCount = peer.readCount;
    receiveToken = peer.receiveToken;
    sendToken = peer.sendToken;
}

void StateCache::takeTailValues(MessageSeen &seen, MessageKept &kept, const ChatMessage &message) {
    seen.state = message.state;
    seen.transferred = message.transferred;
    seen.announced = message.announced;
    seen.expires = message.expiresAt.has_value();
    seen.expiresAt = seen.expires ? message.expiresAt->time_since_epoch().count() : 0;
    const Texts texts = textsOf(message);
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const std::optional<QString> &text = *texts[k];
        // This copy keeps the buffer alive whose address is noted next; the fast check depends on
        // both being taken together.
        kept.texts[k] = text.value_or(QString());
        seen.buffers[k] = bufferOf(text);
        seen.sizes[k] = std::uint32_t(text ? text->size() : 0);
    }
}

// Fills the cache as if every record had been encoded, though the text does not exist yet. The
// returned Priming shares the slots and has to run before any write that uses them.
std::shared_ptr<StateCache::Priming> StateCache::prime(const std::vector<std::unique_ptr<Peer>> &peers) {
    auto priming = std::make_shared<Priming>();
    priming->m_cells.reserve(peers.size());
    m_peers.clear();
    m_peers.resize(peers.size());
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const Peer &peer = *peers[i];
        const std::size_t count = peer.messages.size();
        // Cell 0 is the peer's head, followed by a head and a tail per message: 3 messages need 7
        // cells, with heads in 1, 3, 5 and tails in 2, 4, 6. The vector must never be resized, as
        // pieces point into it.
        auto cells = std::make_shared<std::vector<std::string>>(1 + 2 * count);
        priming->m_cells.push_back(cells);
        // Each piece is a slot of the peer's vector, kept alive by it.
        const auto slot = [&cells](std::size_t k) { return Piece(cells, &(*cells)[k]); };

        PeerEntry &entry = m_peers[i];
        entry.record = &peer;
        entry.takeHeadValues(peer);
        entry.head = slot(0);
        entry.seen.resize(count);
        entry.kept.resize(count);
        auto pieces = std::make_shared<PeerPieces>();
        pieces->head = entry.head;
        pieces->messages.reserve(2 * count);
        for (std::size_t m = 0; m < count; ++m) {
            const ChatMessage &message = *peer.messages[m];
            MessageSeen &seen = entry.seen[m];
            MessageKept &kept = entry.kept[m];
            seen.record = &message;
            // Notes the values as loaded, so a change made before the first save is noticed by
            // snapshot() and gets a piece of its own instead of the slot.
            takeTailValues(seen, kept, message);
            kept.head = slot(1 + 2 * m);
            kept.tail = slot(2 + 2 * m);
            pieces->messages.push_back(kept.head);
            pieces->messages.push_back(kept.tail);
        }
        entry.pieces = std::move(pieces);
    }
    return priming;
}

// Decodes its own peers from the parsed tree, because the live records may change on the UI thread
// meanwhile. settle must make the same changes the loaded records received, or the text would
// differ from the values prime() noted.
void StateCache::Priming::run(const Json &peers, void (*settle)(Peer &)) {
    for (std::size_t i = 0; i < m_cells.size() && i < peers.size(); ++i) {
        const std::unique_ptr<Peer> peer = Peer::fromJson(peers[i]);
        settle(*peer);
        std::vector<std::string> &cells = *m_cells[i];
        // Writing in place makes the text appear in pieces already handed out; snapshot() copies
        // their pointers without reading them. If decoding throws, the remaining cells stay empty
        // and join() refuses them.
        cells[0] = peerHeadText(*peer);
        for (std::size_t m = 0; m < peer->messages.size() && 2 + 2 * m < cells.size(); ++m) {
            cells[1 + 2 * m] = messageHeadText(*peer->messages[m]);
            cells[2 + 2 * m] = messageTailText(*peer->messages[m]);
        }
    }
}

} // namespace qn
