/*
 * Converts a file message's entry to JSON and back. Writing emits the fields unchecked, while
 * reading tests the path, the size and then whether the digest fits the kind of entry, throwing at
 * the first failure so that no half-filled entry is returned.
 */
#include "ManifestEntry.h"

#include "JsonRead.h"
#include "Paths.h"
#include "core/UserError.h"

namespace qn {

namespace {
[[noreturn]] void invalid() { throw UserError("文件清单无效"); }

// Uppercase hex is refused, so one digest has just one spelling and can be compared as text.
bool isDigest(const std::string &text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
} // namespace

Json ManifestEntry::toJson() const {
    Json json = Json::object();
    auto &object = json.get_ref<Json::object_t &>();
    object.reserve(4);
    object.emplace_back("path", toUtf8(path));
    object.emplace_back("size", size);
    object.emplace_back("digest", toUtf8(digest));
    object.emplace_back("directory", directory);
    return json;
}

ManifestEntry ManifestEntry::fromJson(const Json &json) {
    if (!json.is_object()) invalid();
    const Json *path = json::member(json, "path");
    if (!path || !path->is_string()) invalid();
    ManifestEntry entry;
    entry.path = safeRelative(fromUtf8(path->get_ref<const std::string &>()));

    const Json *size = json::member(json, "size");
    const Json *digest = json::member(json, "digest");
    if (!size || !size->is_number_integer() || !digest || !digest->is_string()) invalid();
    entry.directory = json::isTrue(json, "directory");

    // An unsigned value beyond 64 signed bits is far above the limit as well.
    const auto bytes = json::int64(*size);
    // The limit itself is accepted: 1125899906842624 passes, one byte more does not.
    if (!bytes || *bytes < 0 || *bytes > maxSize) invalid();
    const auto &hash = digest->get_ref<const std::string &>();
    // A directory must carry size 0 and an empty digest; a file needs a full digest even when its
    // size is 0.
    if (entry.directory ? (*bytes != 0 || !hash.empty()) : !isDigest(hash)) invalid();
    entry.size = *bytes;
    entry.digest = QString::fromLatin1(hash.data(), qsizetype(hash.size()));
    return entry;
}

} // namespace qn
