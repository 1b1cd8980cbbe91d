/*
 * Builds, searches and serialises one remote device together with its conversation. create() makes
 * a new record, while fromJson() rebuilds one that toJson() wrote and throws at the first key that
 * fails its check. readCount splits the message list by position into a seen front part and a
 * rest, and unreadCount() and markRead() work on that split.
 */
#include "Peer.h"

#include "Ids.h"
#include "JsonRead.h"
#include "core/UserError.h"
#include "core/device_naming.h"

#include <algorithm>
#include <limits>

namespace qn {

namespace {

// Being noreturn, it lets the readers below dereference a value right after their check.
[[noreturn]] void invalid() { throw UserError("本地记录无效"); }

// An empty string passes; an absent key or another type is refused.
QString requiredText(const Json &json, std::string_view key) {
    const Json *value = json::member(json, key);
    if (!value || !value->is_string()) invalid();
    return fromUtf8(value->get_ref<const std::string &>());
}

// An absent key gives an empty text, but one present with another type, null included, still fails
// the load.
QString optionalText(const Json &json, std::string_view key) {
    const Json *value = json::member(json, key);
    if (!value) return {};
    if (!value->is_string()) invalid();
    return fromUtf8(value->get_ref<const std::string &>());
}

} // namespace

std::unique_ptr<Peer> Peer::create(const QString &id, const QString &name, const QString &host, int port,
                                   const QString &model, const QString &receiveToken) {
    auto peer = std::make_unique<Peer>();
    peer->id = id;
    peer->name = name;
    peer->model = model;
    peer->host = host;
    peer->port = port;
    peer->receiveToken = receiveToken.isEmpty() ? newId() : receiveToken;
    return peer;
}

QString Peer::displayName() const { return alias.isEmpty() ? detailedDeviceName(name, model) : alias; }

ChatMessage *Peer::message(const QString &messageId) const {
    for (const auto &message : messages)
        if (message->id == messageId) return message.get();
    return nullptr;
}

// Growing the vector moves only the owning pointers, so the returned reference outlives later
// appends.
ChatMessage &Peer::append(std::unique_ptr<ChatMessage> message) {
    messages.push_back(std::move(message));
    return *messages.back();
}

std::vector<ChatMessage *> Peer::messageList() const {
    std::vector<ChatMessage *> list;
    list.reserve(messages.size());
    for (const auto &message : messages) list.push_back(message.get());
    return list;
}

int Peer::unreadCount() const {
    int count = 0;
    // The clamp keeps a mark outside the list from indexing past it: with 3 messages and readCount
    // 5 the loop starts at 3 and counts nothing.
    for (auto i = std::size_t(std::clamp<qsizetype>(readCount, 0, qsizetype(messages.size()))); i < messages.size(); ++i)
        if (!messages[i]->mine) ++count;
    return count;
}

bool Peer::markRead() {
    if (readCount == qsizetype(messages.size())) return false;
    readCount = qsizetype(messages.size());
    return true;
}

Json Peer::toJson() const {
    Json json = Json::object();
    auto &object = json.get_ref<Json::object_t &>();
    object.reserve(11);
    // StateCache's peerHeadText writes these keys in the same order, so a change here must be made
    // there too; "messages" stays last because the cached head ends by opening it.
    object.emplace_back("id", toUtf8(id));
    object.emplace_back("name", toUtf8(name));
    object.emplace_back("model", toUtf8(model));
    object.emplace_back("alias", toUtf8(alias));
    object.emplace_back("host", toUtf8(host));
    object.emplace_back("port", port);
    object.emplace_back("receiveToken", toUtf8(receiveToken));
    object.emplace_back("sendToken", toUtf8(sendToken));
    object.emplace_back("readCount", readCount);
    object.emplace_back("visitor", visitor);
    Json list = Json::array();
    list.get_ref<Json::array_t &>().reserve(messages.size());
    for (const auto &message : messages) list.push_back(message->toJson());
    object.emplace_back("messages", std::move(list));
    return json;
}

std::unique_ptr<Peer> Peer::fromJson(const Json &json) {
    if (!json.is_object()) invalid();
    auto peer = std::make_unique<Peer>();
    peer->id = requiredText(json, "id");
    peer->name = requiredText(json, "name");
    peer->model = optionalText(json, "model");
    peer->alias = optionalText(json, "alias");
    peer->host = optionalText(json, "host");
    if (const Json *port = json::member(json, "port")) {
        const auto value = json::int64(*port);
        // Checked before narrowing to int, so 3000000000 is refused rather than wrapped; without
        // the key the port stays 0.
        if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) invalid();
        peer->port = int(*value);
    }
    peer->receiveToken = requiredText(json, "receiveToken");
    peer->sendToken = optionalText(json, "sendToken");
    peer->visitor = json::isTrue(json, "visitor");
    const Json *messages = json::member(json, "messages");
    if (!messages || !messages->is_array()) invalid();
    peer->messages.reserve(messages->size());
    for (const Json &message : *messages)
        peer->messages.push_back(std::make_unique<ChatMessage>(ChatMessage::fromJson(message, false)));
    // Absent (a file from before read marks) or out of range: everything counts as seen.
    peer->readCount = qsizetype(peer->messages.size());
    // With 3 messages a stored 1 is taken, while 7, -1 or a non-integer leaves the 3 set above.
    if (const Json *read = json::member(json, "readCount"))
        if (const auto value = json::int64(*read); value && *value >= 0 && *value < peer->readCount)
            peer->readCount = qsizetype(*value);
    return peer;
}

} // namespace qn
