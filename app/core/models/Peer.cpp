#include "Peer.h"

#include "Ids.h"
#include "JsonRead.h"
#include "core/UserError.h"
#include "core/device_naming.h"

#include <limits>

namespace qn {

namespace {

[[noreturn]] void invalid() { throw UserError("本地记录无效"); }

QString requiredText(const Json &json, const char *key) {
    const Json *value = json::member(json, key);
    if (!value || !value->is_string()) invalid();
    return fromUtf8(value->get_ref<const std::string &>());
}

QString optionalText(const Json &json, const char *key) {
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

Json Peer::toJson() const {
    Json json = Json::object();
    json["id"] = toUtf8(id);
    json["name"] = toUtf8(name);
    json["model"] = toUtf8(model);
    json["alias"] = toUtf8(alias);
    json["host"] = toUtf8(host);
    json["port"] = port;
    json["receiveToken"] = toUtf8(receiveToken);
    json["sendToken"] = toUtf8(sendToken);
    Json list = Json::array();
    for (const auto &message : messages) list.push_back(message->toJson());
    json["messages"] = std::move(list);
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
        if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) invalid();
        peer->port = int(*value);
    }
    peer->receiveToken = requiredText(json, "receiveToken");
    peer->sendToken = optionalText(json, "sendToken");
    const Json *messages = json::member(json, "messages");
    if (!messages || !messages->is_array()) invalid();
    peer->messages.reserve(messages->size());
    for (const Json &message : *messages)
        peer->messages.push_back(std::make_unique<ChatMessage>(ChatMessage::fromJson(message, false)));
    return peer;
}

} // namespace qn
