/*
 * Converts chat messages to and from JSON, for peers as well as for the local state file. Reading
 * is where the rules are enforced: fromJson checks the id, texts, file list and times in a fixed
 * order and throws at the first violation, so a message it returns has a consistent file list.
 * Local keys are read after those shared checks, and not at all for a remote message. Writing does
 * no checks and relies on the fields being valid.
 */
#include "ChatMessage.h"

#include "JsonRead.h"
#include "Paths.h"
#include "Time.h"
#include "core/UserError.h"

#include <QSet>

namespace qn {

namespace {

// Works on the raw UTF-8 bytes, before any conversion to QString.
bool isMessageId(const std::string &text) {
    if (text.size() != 48) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A string key that may be absent (empty).
bool optionalText(const Json &json, std::string_view key, QString &out) {
    // An absent key leaves `out` as it was, while null counts as a wrong type and fails, unlike in
    // nullableText.
    const Json *value = json::member(json, key);
    if (!value) return true;
    if (!value->is_string()) return false;
    out = fromUtf8(value->get_ref<const std::string &>());
    return true;
}

// A string key that may be absent or null.
bool nullableText(const Json &json, std::string_view key, std::optional<QString> &out) {
    const Json *value = json::member(json, key);
    if (!value || value->is_null()) return true;
    if (!value->is_string()) return false;
    out = fromUtf8(value->get_ref<const std::string &>());
    return true;
}

// The writing side of nullableText: nullopt becomes null and is read back as nullopt.
Json nullable(const std::optional<QString> &text) { return text ? Json(toUtf8(*text)) : Json(nullptr); }

// Entries whose paths are equal ignoring case, then a file that other entries would need as their folder.
void checkPaths(const std::vector<ManifestEntry> &entries) {
    // A conflict takes two entries, so the usual single-file message skips the work.
    if (entries.size() < 2) return;
    QList<QString> lowered;
    lowered.reserve(qsizetype(entries.size()));
    QSet<QString> seen;
    seen.reserve(qsizetype(entries.size()));
    QSet<QString> files;
    for (const ManifestEntry &entry : entries) {
        // Comparing in lower case treats "A.txt" and "a.txt" as the same path, as they would be on
        // a file system that ignores case.
        lowered.append(entry.path.toLower());
        if (seen.contains(lowered.back())) throw UserError("文件路径重复");
        seen.insert(lowered.back());
        if (!entry.directory) files.insert(lowered.back());
    }
    // Every "/" in a path ends one of its parent folders; none may be a file.
    for (const QString &path : std::as_const(lowered)) {
        // "docs/a/b.txt" looks up "docs" and then "docs/a", but not the full path, which is the
        // entry itself. This needs the complete set of files, hence the second loop: a file "docs"
        // conflicts whether it is listed before or after.
        for (qsizetype slash = path.indexOf(u'/'); slash >= 0; slash = path.indexOf(u'/', slash + 1))
            if (files.contains(QStringView(path).left(slash).toString())) throw UserError("文件与目录冲突");
    }
}

} // namespace

bool ChatMessage::isExpired() const { return expiresAt && *expiresAt <= Clock::now(); }

qint64 ChatMessage::size() const {
    qint64 total = 0;
    for (const ManifestEntry &entry : entries) total += entry.size;
    return total;
}

qint64 ChatMessage::count() const {
    qint64 files = 0;
    for (const ManifestEntry &entry : entries)
        if (!entry.directory) ++files;
    return files;
}

Json ChatMessage::toJson(bool wire) const {
    Json json = Json::object();
    auto &object = json.get_ref<Json::object_t &>();
    // Seven keys for the wire plus seven local ones. The object keeps its members in insertion
    // order, and emplace_back does not look for duplicates, so each key has to be added just once.
    object.reserve(14);
    object.emplace_back("id", toUtf8(id));
    object.emplace_back("createdAt", toUtf8(formatInstant(createdAt)));
    object.emplace_back("text", toUtf8(text));
    object.emplace_back("name", toUtf8(name));
    object.emplace_back("folder", folder);
    Json list = Json::array();
    list.get_ref<Json::array_t &>().reserve(entries.size());
    for (const ManifestEntry &entry : entries) list.push_back(entry.toJson());
    object.emplace_back("entries", std::move(list));
    object.emplace_back("expiresAt", expiresAt ? Json(toUtf8(formatInstant(*expiresAt))) : Json(nullptr));
    if (wire) return json;
    object.emplace_back("mine", mine);
    object.emplace_back("state", toUtf8(stateName(state)));
    object.emplace_back("transferred", transferred);
    object.emplace_back("cachePath", nullable(cachePath));
    object.emplace_back("savedPath", nullable(savedPath));
    object.emplace_back("error", nullable(error));
    object.emplace_back("announced", announced);
    return json;
}

// `message` starts with the member defaults, so an absent optional key keeps its default.
ChatMessage ChatMessage::fromJson(const Json &json, bool remote) {
    if (!json.is_object()) throw UserError("消息标识无效");
    ChatMessage message;

    const Json *id = json::member(json, "id");
    if (!id || !id->is_string() || !isMessageId(id->get_ref<const std::string &>())) throw UserError("消息标识无效");
    // The check above admits ASCII only, so Latin-1 conversion is exact and the length is known to
    // be 48.
    message.id = QString::fromLatin1(id->get_ref<const std::string &>().data(), 48);

    // size() counts UTF-16 units, so a character outside the basic plane, such as most emoji, uses
    // two of the 5000.
    if (!optionalText(json, "text", message.text) || !optionalText(json, "name", message.name) ||
        message.text.size() > maxText)
        throw UserError("消息过长或名称无效");
    // A name is a single path component; subfolders belong in the entries.
    if (!message.name.isEmpty() && safeRelative(message.name).contains(u'/')) throw UserError("消息过长或名称无效");

    if (const Json *entries = json::member(json, "entries")) {
        if (!entries->is_array()) throw UserError("文件清单无效");
        message.entries.reserve(entries->size());
        for (const Json &entry : *entries) message.entries.push_back(ManifestEntry::fromJson(entry));
    }
    // A text carries no entries. The limit is checked before checkPaths builds its sets.
    if (message.entries.size() > maxEntries || (message.isText() && !message.entries.empty()))
        throw UserError("文件清单无效");
    message.folder = json::isTrue(json, "folder");
    // A single file named "a.txt" needs exactly one entry, which is not a directory and has the
    // path "a.txt". A folder message may have no entries at all.
    if (!message.isText() && !message.folder &&
        (message.entries.size() != 1 || message.entries.front().directory ||
         message.entries.front().path != message.name))
        throw UserError("文件清单无效");
    checkPaths(message.entries);

    const Json *createdAt = json::member(json, "createdAt");
    std::optional<Instant> created;
    if (createdAt && createdAt->is_string()) created = parseInstant(createdAt->get_ref<const std::string &>());
    if (!created) throw UserError("消息格式无效");
    message.createdAt = *created;
    // Absent and null both leave expiresAt unset, null being what toJson writes for a message that
    // never expires.
    if (const Json *expiresAt = json::member(json, "expiresAt"); expiresAt && expiresAt->is_string())
        message.expiresAt = parseInstant(expiresAt->get_ref<const std::string &>());

    if (remote) {
        // A text is complete once it has arrived, whereas a file or folder starts out as pending.
        message.state = message.isText() ? MessageState::delivered : MessageState::pending;
        return message;
    }

    message.mine = json::isTrue(json, "mine");
    const Json *state = json::member(json, "state");
    std::optional<MessageState> known;
    // A missing state, one that is not a string and an unknown name all end in the same error.
    if (state && state->is_string()) known = stateFromName(state->get_ref<const std::string &>());
    if (!known) throw UserError("消息格式无效");
    message.state = *known;
    // May be absent and then stays 0; a present value has to be a JSON integer, so 1.0 is refused.
    if (const Json *transferred = json::member(json, "transferred")) {
        const auto bytes = json::int64(*transferred);
        if (!bytes) throw UserError("消息格式无效");
        message.transferred = *bytes;
    }
    if (!nullableText(json, "cachePath", message.cachePath) || !nullableText(json, "savedPath", message.savedPath) ||
        !nullableText(json, "error", message.error))
        throw UserError("消息格式无效");
    message.announced = json::isTrue(json, "announced");
    return message;
}

} // namespace qn
