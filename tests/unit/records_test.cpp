#include "core/Json.h"
#include "core/UserError.h"
#include "core/device_naming.h"
#include "core/models/ChatMessage.h"
#include "core/models/Ids.h"
#include "core/models/ManifestEntry.h"
#include "core/models/MessageState.h"
#include "core/models/Paths.h"
#include "core/models/Peer.h"
#include "core/models/Time.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

// Sits in the global namespace next to QString, where GoogleTest finds it by argument-dependent
// lookup. Inside the unnamed namespace below it would not be found.
void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

using namespace std::chrono;
using qn::Json;

namespace {

// 48 lower-case hexadecimal digits, the form a message id must have.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef";
// 64 lower-case hexadecimal digits, the length of a digest and also of a device id.
const std::string kDigest(64, 'e');

// The text of the UserError that `action` throws, or "" when it succeeds.
QString failure(const std::function<void()> &action) {
    // Other exception types are not caught, so a stray library error fails the test and does not
    // pass for a rejected record.
    try {
        action();
    } catch (const qn::UserError &error) {
        return error.text();
    }
    return {};
}

QString u(const char *utf8) { return QString::fromUtf8(utf8); }

QString repeat(const QString &unit, qsizetype times) { return unit.repeated(times); }

Json fileEntry(const std::string &path) {
    // The size of 10 is used later: a folder with two such files adds up to 20.
    return Json{{"path", path}, {"size", 10}, {"digest", kDigest}, {"directory", false}};
}
Json dirEntry(const std::string &path) {
    // A directory has to carry size 0 and an empty digest; any other value makes the entry
    // invalid.
    return Json{{"path", path}, {"size", 0}, {"digest", ""}, {"directory", true}};
}

// A stored text message; tests change single keys of it.
Json textMessage() {
    return Json{{"id", kId},
                {"createdAt", "2025-03-01T08:15:30.123Z"},
                {"text", "你好"},
                {"name", ""},
                {"folder", false},
                {"entries", Json::array()},
                {"expiresAt", nullptr},
                {"mine", true},
                {"state", "delivered"},
                {"transferred", 0},
                {"cachePath", nullptr},
                {"savedPath", nullptr},
                {"error", nullptr},
                {"announced", true}};
}

Json fileMessage() {
    Json json = textMessage();
    json["text"] = "";
    json["name"] = "report.pdf";
    // A message for a single file needs exactly one entry whose path equals the name, here
    // report.pdf in both places.
    json["entries"] = Json::array({fileEntry("report.pdf")});
    json["state"] = "queued";
    return json;
}

Json folderMessage(const std::vector<Json> &entries) {
    Json json = fileMessage();
    json["name"] = "Docs";
    json["folder"] = true;
    // Parentheses matter here: with braces the JSON library may take the vector as the single
    // element of a new array and nest it one level too deep.
    json["entries"] = Json(entries);
    return json;
}

} // namespace

TEST(Json, ConvertsBetweenUtf16AndUtf8) {
    // The last text holds the edges of the UTF-8 lengths: 7f takes one byte, 80 and 7ff take two,
    // 800 and ffff take three. The emoji and the clef are surrogate pairs in UTF-16 and take four.
    for (const QString &text :
         {u(""), u("plain"), u("é ß"), u("报告 2024.pdf"), u("😀 a 𝄞"), u("\x7f\u0080\u07ff\u0800\uffff")})
        EXPECT_EQ(qn::toUtf8(text), text.toUtf8().toStdString()) << text.toStdString();
    EXPECT_EQ(qn::fromUtf8(qn::toUtf8(u("报告😀"))), u("报告😀"));
    // A lone surrogate must not reach the JSON writer, which rejects invalid UTF-8.
    const QString lone = QString(QChar(0xD800)) + u'a' + QChar(0xDC00);
    // Each lone surrogate turns into U+FFFD, the bytes EF BF BD, and the letter between them
    // survives. The literal is split because "\xBDa" would be read as one longer escape.
    EXPECT_EQ(qn::toUtf8(lone), "\xEF\xBF\xBD"
                                "a"
                                "\xEF\xBF\xBD");
    EXPECT_NO_THROW(Json(qn::toUtf8(lone)).dump());
}

// ---------------------------------------------------------------------------------------------- paths

TEST(SafeRelative, AcceptsPortablePathsUnchanged) {
    // Several names are near misses of the reserved device names: com0, lpt10, console and conx.
    // The two long paths are both 2048 UTF-16 units, the longest allowed, since each emoji counts
    // as two.
    for (const QString &path : {u("a/b.txt"), u("报告 2024.pdf"), u("com0"), u("console"), u("lpt10"), u("a/.hidden"),
                                u("x/conx.txt"), repeat(u("x"), 2048), repeat(u("😀"), 1024)}) {
        // The inner check compares the returned path and the outer one makes sure that nothing was
        // thrown.
        EXPECT_EQ(failure([&] { EXPECT_EQ(qn::safeRelative(path), path); }), QString()) << path.toStdString();
    }
}

TEST(SafeRelative, RejectsWithTheTextOfTheFailedRule) {
    const QString invalid = u("文件路径无效");
    const QString unportable = u("文件名无法跨平台保存");
    // "Invalid" covers the path as a whole: empty, too long, absolute, or holding a backslash,
    // colon or control character. "Unportable" covers its segments: empty or dot segments, a dot
    // or space at the end, characters such as ? and *, and reserved names. Those are matched
    // without regard to case and up to the first dot, so docs/aUx.tar.gz fails. "a\x01" and "b"
    // are separate literals because \x01b would be a single escape.
    const std::vector<std::pair<QString, QString>> cases = {
        {u(""), invalid},
        {repeat(u("x"), 2049), invalid},
        {repeat(u("😀"), 1024) + u("a"), invalid}, // 2049 UTF-16 code units
        {u("/a"), invalid},
        {u("a\\b"), invalid},
        {u("C:x"), invalid},
        {u("a\x01") + u("b"), invalid},
        {u("a\tb"), invalid},
        {u("a/b\x1f"), invalid},
        {u("a//b"), unportable},
        {u("a/"), unportable},
        {u("a/./b"), unportable},
        {u("a/../b"), unportable},
        {u(".."), unportable},
        {u("name."), unportable},
        {u("name "), unportable},
        {u("dir /x"), unportable},
        {u("a?b"), unportable},
        {u("a<b"), unportable},
        {u("a>b"), unportable},
        {u("a|b"), unportable},
        {u("a*b"), unportable},
        {u("a\"b"), unportable},
        {u("CON"), unportable},
        {u("con.txt"), unportable},
        {u("Lpt9.log"), unportable},
        {u("com1"), unportable},
        {u("docs/aUx.tar.gz"), unportable},
        {u("a/nul"), unportable},
        // The first rule wins: a colon is "invalid" even in an otherwise unportable path.
        {u("a//b:c"), invalid},
    };
    for (const auto &[path, text] : cases)
        EXPECT_EQ(failure([&] { qn::safeRelative(path); }), text) << path.toStdString();
}

TEST(LocalPath, JoinsTheSegmentsUnderTheBase) {
    EXPECT_EQ(qn::localPath(u("/x/save"), u("a/b")), u("/x/save/a/b"));
    // A base that ends in a slash does not lead to a doubled one.
    EXPECT_EQ(qn::localPath(u("/x/save/"), u("报告.pdf")), u("/x/save/报告.pdf"));
    EXPECT_EQ(qn::localPath(u("/"), u("a")), u("/a"));
    // The relative part goes through the same rules as safeRelative, with the same texts, so
    // neither ".." nor an absolute path can leave the base.
    EXPECT_EQ(failure([] { qn::localPath(u("/x/save"), u("../save2/a")); }), u("文件名无法跨平台保存"));
    EXPECT_EQ(failure([] { qn::localPath(u("/x/save"), u("/etc/passwd")); }), u("文件路径无效"));
}

TEST(LocalPath, InsideMeansStrictlyBelowTheCleanedBase) {
    // Comparing plain text prefixes would wrongly accept /x/save2 under /x/save. Both sides are
    // cleaned first, so /x/save/a/../.. becomes /x and is outside. The root is a case of its own,
    // because it already ends in the slash that other bases need added. The base does not count as
    // inside itself.
    const std::vector<std::tuple<const char *, const char *, bool>> cases = {
        {"/x/save", "/x/save/a", true},         {"/x/save/", "/x/save/a/b", true},
        {"/x/save/../save", "/x/save/a", true}, {"/", "/a", true},
        {"/x/save", "/x/save2", false},         {"/x/save", "/x/save2/a", false},
        {"/x/save", "/x/save", false},          {"/x/save", "/x/save/", false},
        {"/x/save", "/x/save/a/../..", false},  {"/x/save", "/x", false},
    };
    for (const auto &[base, path, inside] : cases)
        EXPECT_EQ(qn::isStrictlyWithin(u(base), u(path)), inside) << base << " " << path;
}

// ------------------------------------------------------------------------------------------ manifest

TEST(ManifestEntry, ReadsFilesAndDirectoriesWithinTheirBounds) {
    // 2^50 is 1125899906842624 and is itself still allowed; one more is rejected.
    const auto maxSize = std::int64_t(1) << 50;
    struct Case {
        const char *what;
        Json json;
        QString error;
    };
    // Takes the object by value, so the change stays in the copy that is returned.
    const auto with = [](Json json, const char *key, Json value) {
        json[key] = std::move(value);
        return json;
    };
    const auto without = [](Json json, const char *key) {
        json.erase(key);
        return json;
    };
    const QString invalid = u("文件清单无效");
    // A size has to be a JSON integer: 1.0 fails although it is whole, and 2^64-1 must not wrap
    // round to -1 or any other signed value. When "directory" is 1 and not true, the entry counts
    // as a file, and then its empty digest is what makes it invalid. A bad path is reported before
    // a bad size.
    const std::vector<Case> cases = {
        {"file", fileEntry("a/b.txt"), {}},
        {"size 2^50", with(fileEntry("a"), "size", maxSize), {}},
        {"size 0", with(fileEntry("a"), "size", 0), {}},
        {"directory", dirEntry("d"), {}},
        {"size 2^50+1", with(fileEntry("a"), "size", maxSize + 1), invalid},
        {"size -1", with(fileEntry("a"), "size", -1), invalid},
        {"size 2^64-1", with(fileEntry("a"), "size", std::uint64_t(-1)), invalid},
        {"size float", with(fileEntry("a"), "size", 1.0), invalid},
        {"size text", with(fileEntry("a"), "size", "10"), invalid},
        {"size missing", without(fileEntry("a"), "size"), invalid},
        {"digest upper case", with(fileEntry("a"), "digest", std::string(64, 'E')), invalid},
        {"digest short", with(fileEntry("a"), "digest", std::string(63, 'e')), invalid},
        {"digest empty", with(fileEntry("a"), "digest", ""), invalid},
        {"digest number", with(fileEntry("a"), "digest", 5), invalid},
        {"digest missing", without(fileEntry("a"), "digest"), invalid},
        {"directory with size", with(dirEntry("d"), "size", 1), invalid},
        {"directory with digest", with(dirEntry("d"), "digest", kDigest), invalid},
        {"directory 1 is a file", with(dirEntry("d"), "directory", 1), invalid},
        {"path missing", without(fileEntry("a"), "path"), invalid},
        {"path number", with(fileEntry("a"), "path", 7), invalid},
        {"path unportable", with(fileEntry("a"), "path", "a/../b"), u("文件名无法跨平台保存")},
        {"path checked before size", with(with(fileEntry("a"), "path", "/a"), "size", -1), u("文件路径无效")},
        {"not an object", Json::array({"a", 1}), invalid},
    };
    for (const Case &c : cases) EXPECT_EQ(failure([&] { qn::ManifestEntry::fromJson(c.json); }), c.error) << c.what;
}

TEST(ManifestEntry, DirectoryMustBeExactlyTrue) {
    Json json = fileEntry("a");
    // The text "true" is not the boolean, so this reads as an ordinary file and keeps its size and
    // digest.
    json["directory"] = "true";
    const auto entry = qn::ManifestEntry::fromJson(json);
    EXPECT_FALSE(entry.directory);
    EXPECT_EQ(entry.size, 10);
    EXPECT_EQ(entry.digest, QString::fromStdString(kDigest));
    EXPECT_TRUE(qn::ManifestEntry::fromJson(dirEntry("d")).directory);
}

TEST(ManifestEntry, WritesItsKeysInOrder) {
    const qn::ManifestEntry entry{u("文件夹/a.txt"), std::int64_t(1) << 50, QString::fromStdString(kDigest), false};
    // Compares the exact text. The order path, size, digest, directory is not alphabetical, so a
    // JSON type that sorts its keys would fail here.
    EXPECT_EQ(entry.toJson().dump(),
              R"({"path":"文件夹/a.txt","size":1125899906842624,"digest":")" + kDigest + R"(","directory":false})");
    EXPECT_EQ(qn::ManifestEntry::fromJson(entry.toJson()).toJson(), entry.toJson());
}

// -------------------------------------------------------------------------------------------- times

TEST(Time, FormatsMillisecondsAlwaysAndMicrosecondsWhenSet) {
    // Built from calendar parts, so the expected texts can be read straight off it.
    const qn::Instant second{sys_days{2025y / March / 1} + 8h + 15min + 30s};
    EXPECT_EQ(qn::formatInstant(second), u("2025-03-01T08:15:30.000Z"));
    EXPECT_EQ(qn::formatInstant(second + 123ms), u("2025-03-01T08:15:30.123Z"));
    // Three decimals are written as long as the microseconds beyond them are zero, otherwise six:
    // 123456 µs gives .123456, while 123 ms stays .123.
    EXPECT_EQ(qn::formatInstant(second + 123456us), u("2025-03-01T08:15:30.123456Z"));
    EXPECT_EQ(qn::formatInstant(second + 1us), u("2025-03-01T08:15:30.000001Z"));
    EXPECT_EQ(qn::formatInstant(qn::Instant{}), u("1970-01-01T00:00:00.000Z"));
    // One microsecond before the epoch is a negative count. Rounding towards zero would land on
    // 1970-01-01, so the split into day and time has to round down.
    EXPECT_EQ(qn::formatInstant(qn::Instant{sys_days{1969y / December / 31} + 23h + 59min + 59s + 999999us}),
              u("1969-12-31T23:59:59.999999Z"));
}

TEST(Time, ParsesUtcAndOffsetsAndRejectsEverythingElse) {
    const qn::Instant second{sys_days{2025y / March / 1} + 8h + 15min + 30s};
    // An offset is subtracted to reach UTC: 09:15:30+01:00 is 08:15:30, and 02:45:30.5-05:30 is
    // 08:15:30.5. Up to nine decimals are read and those after the sixth are dropped, so
    // .123456789 becomes 123456 µs, while ten decimals are an error. The years 0000 to 9999 are
    // checked after the offset has been applied, which is why a one-minute offset can push a
    // valid-looking date out of range.
    const std::vector<std::pair<std::string, std::optional<qn::Instant>>> cases = {
        {"2025-03-01T08:15:30.123Z", second + 123ms},
        {"2025-03-01T08:15:30.123456Z", second + 123456us},
        {"2025-03-01T08:15:30Z", second},
        {"2025-03-01T08:15:30.1Z", second + 100ms},
        {"2025-03-01T08:15:30.123456789Z", second + 123456us},
        {"2025-03-01T09:15:30+01:00", second},
        {"2025-03-01T02:45:30.5-05:30", second + 500ms},
        {"2025-03-01T08:15:30-00:00", second},
        {"2024-02-29T00:00:00Z", qn::Instant{sys_days{2024y / February / 29}}},
        {"0000-01-01T00:00:00Z", qn::Instant{sys_days{year{0} / January / 1}}},
        {"9999-12-31T23:59:59.999999Z", qn::Instant{sys_days{year{10000} / January / 1}} - 1us},
        {"2025-03-01T08:15:30", std::nullopt},
        {"2025-03-01 08:15:30Z", std::nullopt},
        {"2025-03-01t08:15:30Z", std::nullopt},
        {"2025-3-01T08:15:30Z", std::nullopt},
        {"2025-03-01T08:15:30.Z", std::nullopt},
        {"2025-03-01T08:15:30.1234567890Z", std::nullopt},
        {"2025-03-01T08:15:30+0100", std::nullopt},
        {"2025-03-01T08:15:30+01", std::nullopt},
        {"2025-03-01T08:15:30+24:00", std::nullopt},
        {"2025-03-01T08:15:30Z ", std::nullopt},
        {" 2025-03-01T08:15:30Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01T08:60:00Z", std::nullopt},
        {"2025-03-01T08:15:60Z", std::nullopt},
        {"0000-01-01T00:00:00+00:01", std::nullopt}, // before the year 0000
        {"9999-12-31T23:59:59-00:01", std::nullopt}, // after the year 9999
        {"", std::nullopt},
        {"2025-03-01", std::nullopt},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(qn::parseInstant(text), expected) << text;
}

// ---------------------------------------------------------------------------------- ids and states

TEST(Ids, NewIdsAre48LowerHexDigitsAndDistinct) {
    // A set drops duplicates, so its size of 1000 at the end shows that no id came twice.
    std::set<QString> seen;
    for (int i = 0; i < 1000; ++i) {
        const QString id = qn::newId();
        ASSERT_TRUE(qn::isMessageId(id)) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    // Upper case, 47 digits and 49 digits each break the form in one way.
    EXPECT_FALSE(qn::isMessageId(QString::fromStdString(kId).toUpper()));
    EXPECT_FALSE(qn::isMessageId(QString::fromStdString(kId).left(47)));
    EXPECT_FALSE(qn::isMessageId(QString::fromStdString(kId) + u'0'));
    EXPECT_TRUE(qn::isDeviceId(QString(64, u'f')));
    EXPECT_FALSE(qn::isDeviceId(QString(64, u'g')));
    // The two kinds of id differ in length, so a 48-digit message id does not pass as a device id
    // of 64.
    EXPECT_FALSE(qn::isDeviceId(QString::fromStdString(kId)));
}

TEST(MessageState, NamesRoundTripAndTheTerminalSetIsExact) {
    // The rows stand in the order of the enum, because the index is cast to the state. A state
    // added to the enum needs its row at the same position. A failed message is not terminal,
    // unlike a rejected, cancelled or expired one.
    const std::vector<std::pair<const char *, bool>> states = {
        {"queued", false},  {"pending", false},  {"transferring", false}, {"paused", false}, {"completed", true},
        {"rejected", true}, {"cancelled", true}, {"expired", true},       {"failed", false}, {"delivered", false}};
    for (size_t i = 0; i < states.size(); ++i) {
        const auto state = qn::MessageState(i);
        EXPECT_EQ(qn::stateName(state), u(states[i].first));
        EXPECT_EQ(qn::stateFromName(states[i].first), state);
        EXPECT_EQ(qn::isTerminal(state), states[i].second) << states[i].first;
    }
    // Names are matched with their case.
    EXPECT_EQ(qn::stateFromName("Queued"), std::nullopt);
    // A number is not a name, even one that follows directly on the last index, 9.
    EXPECT_EQ(qn::stateFromName("10"), std::nullopt);
}

// ----------------------------------------------------------------------------------------- messages

TEST(ChatMessage, ReportsTheFirstFailedCheck) {
    struct Case {
        const char *what;
        std::function<void(Json &)> change;
        QString error;
    };
    const QString badId = u("消息标识无效"), tooLong = u("消息过长或名称无效"), manifest = u("文件清单无效"),
                  format = u("消息格式无效");
    // One entry more than a message may hold; the case with 10000 leaves out the last.
    std::vector<Json> manyEntries;
    for (int i = 0; i < 10001; ++i) manyEntries.push_back(fileEntry("f" + std::to_string(i)));
    const auto folder = [](std::vector<Json> entries) {
        // Captures its own copy of the entries, because the returned function runs long after the
        // parameter is gone.
        return [entries](Json &json) { json = folderMessage(entries); };
    };
    // The cases fix the order of the checks: id, then text and name, then the entries one by one,
    // then their number and shape, then duplicates, then file and folder conflicts, and the
    // creation time last. Where two things are wrong, the earlier one gives the text. Text length
    // is counted in UTF-16 units, so 2500 emoji fill the 5000 allowed. An unreadable expiresAt is
    // accepted, an unreadable createdAt is not.
    const std::vector<Case> cases = {
        {"valid text", [](Json &) {}, {}},
        {"not an object", [](Json &json) { json = Json::array({json}); }, badId},
        {"id missing", [](Json &json) { json.erase("id"); }, badId},
        {"id upper case", [](Json &json) { json["id"] = QString::fromStdString(kId).toUpper().toStdString(); }, badId},
        {"id 47 digits", [](Json &json) { json["id"] = kId.substr(1); }, badId},
        {"id number", [](Json &json) { json["id"] = 12; }, badId},
        {"id before text", [](Json &json) { json["id"] = "x", json["text"] = std::string(5001, 'a'); }, badId},
        {"text and name absent", [](Json &json) { json.erase("text"), json.erase("name"); }, {}},
        {"text 5000", [](Json &json) { json["text"] = std::string(5000, 'a'); }, {}},
        {"text 5000 code units", [](Json &json) { json["text"] = repeat(u("😀"), 2500).toStdString(); }, {}},
        {"text 5001", [](Json &json) { json["text"] = std::string(5001, 'a'); }, tooLong},
        {"text 5001 code units", [](Json &json) { json["text"] = (repeat(u("😀"), 2500) + u'a').toStdString(); },
         tooLong},
        {"text null", [](Json &json) { json["text"] = nullptr; }, tooLong},
        {"name number", [](Json &json) { json["name"] = 1; }, tooLong},
        {"text before name", [](Json &json) { json["text"] = std::string(5001, 'a'), json["name"] = "a?"; }, tooLong},
        {"name with a slash", [](Json &json) { json = folderMessage({}), json["name"] = "a/b"; }, tooLong},
        {"name unportable", [](Json &json) { json = folderMessage({}), json["name"] = "con"; },
         u("文件名无法跨平台保存")},
        {"name before entries", [](Json &json) { json = fileMessage(), json["name"] = "a:b", json["entries"] = 5; },
         u("文件路径无效")},
        {"entries not a list", [](Json &json) { json = fileMessage(), json["entries"] = Json::object(); }, manifest},
        {"entry read first", [&](Json &json) { json = folderMessage(manyEntries), json["entries"][5]["path"] = "a/"; },
         u("文件名无法跨平台保存")},
        {"10001 entries", folder(manyEntries), manifest},
        {"10000 entries", folder({manyEntries.begin(), manyEntries.end() - 1}), {}},
        {"entry on a text", [](Json &json) { json["entries"] = Json::array({fileEntry("a")}); }, manifest},
        {"file without entry", [](Json &json) { json = fileMessage(), json["entries"] = Json::array(); }, manifest},
        {"file with two entries", [](Json &json) { json = fileMessage(), json["entries"].push_back(fileEntry("b")); },
         manifest},
        {"file entry is a directory",
         [](Json &json) { json = fileMessage(), json["entries"] = Json::array({dirEntry("report.pdf")}); }, manifest},
        {"file entry differs in case",
         [](Json &json) { json = fileMessage(), json["entries"][0]["path"] = "Report.pdf"; }, manifest},
        {"folder must be exactly true",
         [](Json &json) {
             // With 1 in place of true the message counts as a single file, and two entries are
             // then too many.
             json = folderMessage({fileEntry("a"), fileEntry("b")}), json["folder"] = 1;
         },
         manifest},
        {"empty folder", folder({}), {}},
        {"folder", folder({dirEntry("a"), fileEntry("a/b"), fileEntry("ab"), dirEntry("c")}), {}},
        {"duplicates ignoring case", folder({fileEntry("Docs/a.txt"), fileEntry("docs/A.TXT")}), u("文件路径重复")},
        {"duplicate directories", folder({dirEntry("d"), dirEntry("D")}), u("文件路径重复")},
        {"file and folder", folder({fileEntry("a"), fileEntry("A/b")}), u("文件与目录冲突")},
        {"file and deep entry", folder({dirEntry("x/b/c/d"), fileEntry("x/b")}), u("文件与目录冲突")},
        {"duplicates before conflicts", folder({fileEntry("a"), fileEntry("a/b"), fileEntry("z"), fileEntry("Z")}),
         u("文件路径重复")},
        {"conflict before time",
         [](Json &json) {
             // The time is removed as well, to show that the conflict is reported first.
             json = folderMessage({fileEntry("a"), fileEntry("a/b")}), json.erase("createdAt");
         },
         u("文件与目录冲突")},
        {"createdAt missing", [](Json &json) { json.erase("createdAt"); }, format},
        {"createdAt number", [](Json &json) { json["createdAt"] = 1740816930; }, format},
        {"createdAt not a time", [](Json &json) { json["createdAt"] = "yesterday"; }, format},
        {"expiresAt unreadable", [](Json &json) { json["expiresAt"] = "soon"; }, {}},
        {"expiresAt number", [](Json &json) { json["expiresAt"] = 5; }, {}},
        {"expiresAt missing", [](Json &json) { json.erase("expiresAt"); }, {}},
        {"local keys absent",
         [](Json &json) {
             // "state" is left out of this list on purpose: the local form cannot do without it,
             // as the next test shows.
             for (const char *key : {"mine", "transferred", "cachePath", "savedPath", "error", "announced"})
                 json.erase(key);
         },
         {}},
    };
    for (const Case &c : cases) {
        // Starts from a fresh text message in each round; cases about files replace it entirely.
        Json json = textMessage();
        c.change(json);
        // The shared checks must give the same text whether the message comes from a peer or from
        // the state file.
        EXPECT_EQ(failure([&] { qn::ChatMessage::fromJson(json, true); }), c.error) << c.what << " (remote)";
        EXPECT_EQ(failure([&] { qn::ChatMessage::fromJson(json, false); }), c.error) << c.what << " (local)";
    }
}

TEST(ChatMessage, LocalKeysAreCheckedOnlyInTheStateFile) {
    // Each of these is wrong in type or value for a key that has meaning just on this device. The
    // state names are matched exactly, so "Queued" fails.
    const std::vector<std::pair<const char *, Json>> badLocalKeys = {
        {"state", nullptr},
        {"state", "done"},
        {"state", 0},
        {"state", "Queued"},
        {"transferred", 1.5},
        {"transferred", "5"},
        {"transferred", std::uint64_t(-1)},
        {"cachePath", 5},
        {"savedPath", false},
        {"error", Json::array()},
    };
    for (const auto &[key, value] : badLocalKeys) {
        Json json = fileMessage();
        json[key] = value;
        EXPECT_EQ(failure([&] { qn::ChatMessage::fromJson(json); }), u("消息格式无效")) << key << value.dump();
        // From a peer the same value is ignored and not rejected, so a sender cannot make a
        // message fail through keys that are not its business.
        EXPECT_EQ(failure([&] { qn::ChatMessage::fromJson(json, true); }), QString()) << key << value.dump();
    }
    Json json = fileMessage();
    // A missing state is an error in the local form, whereas the other local keys may be absent.
    json.erase("state");
    EXPECT_EQ(failure([&] { qn::ChatMessage::fromJson(json); }), u("消息格式无效"));
}

TEST(ChatMessage, RemoteMessagesStartAsTheReceiverSeesThem) {
    // Sets the sender's own values on purpose, each different from what a receiver should start
    // with, so that one taken over by mistake would show.
    const auto remote = [](Json json) {
        json["mine"] = true;
        json["state"] = "completed";
        json["transferred"] = 99;
        json["cachePath"] = "/outbox/x";
        json["savedPath"] = "/save/x";
        json["error"] = "boom";
        json["announced"] = true;
        return qn::ChatMessage::fromJson(json, true);
    };
    const auto file = remote(fileMessage());
    // "completed" was sent, but a file starts as pending, since the receiver has yet to decide on
    // it.
    EXPECT_EQ(file.state, qn::MessageState::pending);
    EXPECT_FALSE(file.mine);
    EXPECT_EQ(file.transferred, 0);
    EXPECT_FALSE(file.cachePath || file.savedPath || file.error);
    EXPECT_FALSE(file.announced);
    // A text has nothing to accept, so it starts as delivered; a folder is an offer even when it
    // is empty.
    EXPECT_EQ(remote(textMessage()).state, qn::MessageState::delivered);
    EXPECT_EQ(remote(folderMessage({})).state, qn::MessageState::pending);
}

TEST(ChatMessage, ReadsTheStateFileForm) {
    Json json = folderMessage({dirEntry("sub"), fileEntry("sub/a"), fileEntry("b")});
    json["mine"] = 1; // only exactly true counts
    json["state"] = "failed";
    json["transferred"] = 7;
    json["cachePath"] = "/outbox/m";
    json["error"] = "磁盘已满";
    json["announced"] = true;
    json["expiresAt"] = "2025-03-08T08:15:30.123456Z";
    // Without the second argument the local form is read, so here the state, progress and paths
    // are taken over.
    const auto message = qn::ChatMessage::fromJson(json);
    EXPECT_FALSE(message.mine);
    EXPECT_EQ(message.state, qn::MessageState::failed);
    EXPECT_EQ(message.transferred, 7);
    EXPECT_EQ(message.cachePath, u("/outbox/m"));
    EXPECT_EQ(message.savedPath, std::nullopt);
    EXPECT_EQ(message.error, u("磁盘已满"));
    EXPECT_TRUE(message.announced);
    EXPECT_TRUE(message.folder);
    // The creation time comes from the basic text message on which the folder message is built.
    EXPECT_EQ(message.createdAt, qn::Instant{sys_days{2025y / March / 1} + 8h + 15min + 30s + 123ms});
    EXPECT_EQ(message.expiresAt, qn::Instant{sys_days{2025y / March / 8} + 8h + 15min + 30s + 123456us});
    // Two files of 10 bytes make 20. The directory entry adds nothing to the size and is not
    // counted among the 2.
    EXPECT_EQ(message.size(), 20);
    EXPECT_EQ(message.count(), 2);
    EXPECT_FALSE(message.isText());
    EXPECT_TRUE(qn::ChatMessage::fromJson(textMessage()).isText());
}

TEST(ChatMessage, WritesEveryKeyInOrderAndRoundTrips) {
    qn::ChatMessage message;
    message.id = QString::fromStdString(kId);
    message.createdAt = qn::Instant{sys_days{2025y / March / 1} + 8h + 15min + 30s + 123456us};
    message.name = u("报告.pdf");
    message.entries.push_back({u("报告.pdf"), 10, QString::fromStdString(kDigest), false});
    message.state = qn::MessageState::paused;
    message.transferred = 4;
    message.savedPath = u("/save/报告.pdf");
    // The part that goes to a peer. The local form begins with the same keys and adds the device's
    // own ones, so the two checks below share this text.
    const std::string wire =
        R"({"id":")" + kId +
        R"(","createdAt":"2025-03-01T08:15:30.123456Z","text":"","name":"报告.pdf","folder":false,)"
        R"("entries":[{"path":"报告.pdf","size":10,"digest":")" +
        kDigest + R"(","directory":false}],"expiresAt":null)";
    // State, progress, paths and error stay out of what is sent.
    EXPECT_EQ(message.toJson(true).dump(), wire + "}");
    EXPECT_EQ(message.toJson().dump(), wire + R"(,"mine":false,"state":"paused","transferred":4,"cachePath":null,)"
                                              R"("savedPath":"/save/报告.pdf","error":null,"announced":false})");

    message.mine = true;
    message.expiresAt = qn::Instant{sys_days{2025y / March / 8}};
    message.cachePath = u("/outbox/1");
    message.announced = true;
    const Json stored = message.toJson();
    // Midnight still gets its three decimals.
    EXPECT_EQ(stored["expiresAt"], "2025-03-08T00:00:00.000Z");
    EXPECT_EQ(qn::ChatMessage::fromJson(stored).toJson(), stored);
    // Reading the sent form resets the local fields, but sending leaves those out, so the result
    // is the same as before.
    EXPECT_EQ(qn::ChatMessage::fromJson(message.toJson(true), true).toJson(true), message.toJson(true));
}

TEST(ChatMessage, ExpiresExactlyAtExpiresAt) {
    // The extra microsecond makes sure that the comparison is not rounded to milliseconds.
    const qn::Instant at{sys_days{2030y / May / 4} + 12h + 1us};
    qn::ChatMessage message;
    // Without an expiry time a message does not expire.
    EXPECT_FALSE(message.isExpired());
    message.expiresAt = at;
    for (const auto &[now, expired] :
         std::vector<std::pair<qn::Instant, bool>>{{at - 1us, false}, {at, true}, {at + 1us, true}}) {
        // Replaces the clock, so the instants just before, at and after the expiry can be tried
        // without waiting. The moment itself already counts as expired.
        qn::Clock::set([now] { return now; });
        EXPECT_EQ(message.isExpired(), expired) << qn::formatInstant(now).toStdString();
    }
    // The replaced clock is shared by the whole process, so it is cleared before later tests ask
    // for the time.
    qn::Clock::set(nullptr);
    message.state = qn::MessageState::expired;
    EXPECT_TRUE(message.terminal());
}

// -------------------------------------------------------------------------------------------- peers

TEST(Peer, CreateFillsTheDefaults) {
    const auto peer = qn::Peer::create(QString(64, u'a'), u("书房"), u("192.168.1.5"), 4433);
    EXPECT_EQ(peer->model, QString());
    EXPECT_EQ(peer->alias, QString());
    EXPECT_EQ(peer->sendToken, QString());
    // A generated token has the same form as a message id, 48 lower-case hexadecimal digits.
    EXPECT_TRUE(qn::isMessageId(peer->receiveToken));
    EXPECT_FALSE(peer->online);
    EXPECT_TRUE(peer->messages.empty());
    // A token that is passed in is kept as it is, even one that lacks the generated form.
    const auto given = qn::Peer::create(QString(64, u'b'), u("x"), {}, 0, u("ThinkPad · Linux"), u("token"));
    EXPECT_EQ(given->model, u("ThinkPad · Linux"));
    EXPECT_EQ(given->receiveToken, u("token"));
    // Two peers created without a token must not end up with the same one.
    EXPECT_NE(qn::Peer::create({}, {}, {}, 0)->receiveToken, peer->receiveToken);
}

TEST(Peer, MessagesStayInPlaceWhileOthersAreAppended) {
    const auto peer = qn::Peer::create(QString(64, u'a'), u("x"), {}, 0);
    auto first = std::make_unique<qn::ChatMessage>(qn::ChatMessage::fromJson(textMessage()));
    // A plain pointer into the peer's list. It stays good because the list stores owning pointers:
    // when the list grows, those move but the messages do not.
    qn::ChatMessage *held = &peer->append(std::move(first));
    // Enough additions to make the list move its storage several times.
    for (int i = 0; i < 100; ++i) {
        auto next = std::make_unique<qn::ChatMessage>();
        next->id = qn::newId();
        peer->append(std::move(next));
    }
    // A second message with the same id. Lookup must still return the first, whose text is
    // unchanged.
    auto twin = std::make_unique<qn::ChatMessage>(*held);
    twin->text = u("later");
    peer->append(std::move(twin));
    EXPECT_EQ(peer->message(QString::fromStdString(kId)), held);
    EXPECT_EQ(held->text, u("你好"));
    EXPECT_EQ(peer->message(qn::newId()), nullptr);
    const auto list = peer->messageList();
    // The first message, the 100 others and the twin.
    ASSERT_EQ(list.size(), 102u);
    EXPECT_EQ(list.front(), held);
    EXPECT_EQ(list.back()->text, u("later"));
}

TEST(Peer, RoundTripsWithoutTheOnlineFlag) {
    auto peer = qn::Peer::create(QString(64, u'c'), u("iPhone"), u("fe80::1"), 50123, u("iPhone 15 · iOS"), u("recv"));
    peer->alias = u("小王");
    peer->sendToken = u("send");
    peer->online = true;
    peer->append(std::make_unique<qn::ChatMessage>(qn::ChatMessage::fromJson(fileMessage())));
    peer->append(std::make_unique<qn::ChatMessage>(qn::ChatMessage::fromJson(textMessage())));

    const Json json = peer->toJson();
    std::vector<std::string> keys;
    for (const auto &item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "model", "alias", "host", "port", "receiveToken",
                                              "sendToken", "readCount", "visitor", "messages"}));
    EXPECT_EQ(json["messages"][0], peer->messages[0]->toJson());

    Json withOnline = json;
    withOnline["online"] = true;
    const auto loaded = qn::Peer::fromJson(withOnline);
    EXPECT_FALSE(loaded->online);
    EXPECT_EQ(loaded->toJson(), json);
    EXPECT_EQ(loaded->port, 50123);
    EXPECT_EQ(loaded->displayName(), u("小王"));
    loaded->alias.clear();
    EXPECT_EQ(loaded->displayName(), u("iPhone 15"));
}

TEST(Peer, ReadsDefaultsAndRejectsMissingOrMistypedKeys) {
    // The four keys a peer cannot do without; everything else falls back to an empty text or 0.
    const Json minimal = {{"id", "d"}, {"name", "n"}, {"receiveToken", "r"}, {"messages", Json::array()}};
    const auto peer = qn::Peer::fromJson(minimal);
    EXPECT_EQ(peer->model, QString());
    EXPECT_EQ(peer->alias, QString());
    EXPECT_EQ(peer->host, QString());
    EXPECT_EQ(peer->port, 0);
    EXPECT_EQ(peer->sendToken, QString());
    EXPECT_EQ(peer->readCount, 0);

    // One text for all faults of the peer itself. A present key of the wrong type is an error even
    // where its absence is not, as with an alias of null. A port must be an integer, so 1.0 fails,
    // and 2^40 is beyond a 32-bit value.
    const QString invalid = u("本地记录无效");
    // nullopt: the key is left out.
    const std::vector<std::pair<const char *, std::optional<Json>>> bad = {
        {"id", std::nullopt},
        {"name", 1},
        {"receiveToken", std::nullopt},
        {"messages", std::nullopt},
        {"messages", "[]"},
        {"model", 1},
        {"alias", nullptr},
        {"host", false},
        {"port", 1.0},
        {"port", "443"},
        {"port", std::int64_t(1) << 40},
        {"sendToken", 1},
    };
    for (const auto &[key, value] : bad) {
        // Each round damages a new copy, so a rejection comes from the one key under test.
        Json json = minimal;
        if (value)
            json[key] = *value;
        else
            json.erase(key);
        EXPECT_EQ(failure([&] { qn::Peer::fromJson(json); }), invalid) << key << " " << (value ? value->dump() : "");
    }
    EXPECT_EQ(failure([] { qn::Peer::fromJson(Json::array()); }), invalid);

    Json withBadMessage = minimal;
    Json message = fileMessage();
    message.erase("state");
    withBadMessage["messages"].push_back(message);
    // A faulty message keeps its own error text and is not reported as a bad peer record.
    EXPECT_EQ(failure([&] { qn::Peer::fromJson(withBadMessage); }), u("消息格式无效"));
}

TEST(Peer, UnreadAreThePeersMessagesAfterTheReadMark) {
    // Three messages: mine, the peer's, the peer's.
    Json json = {{"id", "d"}, {"name", "n"}, {"receiveToken", "r"}, {"messages", Json::array()}};
    for (const bool mine : {true, false, false}) {
        Json message = textMessage();
        // 47 letters and one digit make a valid id of 48. The digit is the number of messages so
        // far, so the three ids differ.
        message["id"] = std::string(47, 'a') + char('0' + json["messages"].size());
        message["mine"] = mine;
        json["messages"].push_back(message);
    }
    // The stored mark, and what loading makes of it: a file without one (or a value out of range) is all read.
    const std::vector<std::tuple<std::optional<Json>, qsizetype, int>> cases = {
        {std::nullopt, 3, 0}, {0, 0, 2}, {1, 1, 2}, {2, 2, 1}, {3, 3, 0},
        {4, 3, 0},            {-1, 3, 0}, {"1", 3, 0}, {nullptr, 3, 0}, {1.5, 3, 0},
    };
    // The mark says how many messages from the start have been read. With 0 the two from the peer
    // are unread, as the first is our own; with 2 just the third is left. Values of 4, -1, "1",
    // null and 1.5 are no usable mark for three messages, so they become 3.
    for (const auto &[stored, readCount, unread] : cases) {
        Json withMark = json;
        if (stored) withMark["readCount"] = *stored;
        const auto peer = qn::Peer::fromJson(withMark);
        EXPECT_EQ(peer->readCount, readCount) << (stored ? stored->dump() : "absent");
        EXPECT_EQ(peer->unreadCount(), unread) << (stored ? stored->dump() : "absent");
        // Saving writes the corrected mark, and loading it again changes nothing.
        EXPECT_EQ(qn::Peer::fromJson(peer->toJson())->readCount, readCount);
    }

    // There is no mark in this record, so it loads with all three messages read.
    auto peer = qn::Peer::fromJson(json);
    Json mine = textMessage();
    mine["id"] = std::string(48, 'b');
    peer->append(std::make_unique<qn::ChatMessage>(qn::ChatMessage::fromJson(mine)));
    EXPECT_EQ(peer->unreadCount(), 0); // own messages are never unread
    // Read as a remote message, which makes it the peer's although the JSON says mine is true.
    peer->append(std::make_unique<qn::ChatMessage>(qn::ChatMessage::fromJson(textMessage(), true)));
    EXPECT_EQ(peer->unreadCount(), 1);
    EXPECT_TRUE(peer->markRead());
    EXPECT_EQ(peer->unreadCount(), 0);
    // Three loaded and two appended messages; our own one is included in the mark.
    EXPECT_EQ(peer->readCount, 5);
    // The result tells whether anything changed, so a second call gives false.
    EXPECT_FALSE(peer->markRead());
}

// ------------------------------------------------------------------------------------ device naming

TEST(DeviceNaming, GenericPhoneNamesShowTheModel) {
    // Just a generic name gives way to the model, and one "· iOS" at its end is removed: "A · iOS
    // · iOS" becomes "A · iOS". The ending is matched with its case, so "ios" stays, and the space
    // before the dot is optional. If nothing is left of the model, the trimmed name is shown. A
    // name someone chose is returned untouched, including its outer spaces.
    const std::vector<std::tuple<const char *, const char *, const char *>> cases = {
        {"iPhone", "iPhone 15 Pro · iOS", "iPhone 15 Pro"},
        {"  iPad  ", "", "iPad"},
        {"iPod Touch", "iPod touch 7 · iOS ", "iPod touch 7"},
        {"IPOD", "  ", "IPOD"},
        {"iPhone 12", "iPhone 12 · iOS", "iPhone 12"},
        {" 书房的 Mac ", "MacBook · Mac", " 书房的 Mac "},
        {"iphone", "Pixel 8 · Android", "Pixel 8 · Android"},
        {"iPhone", "iPhone · ios", "iPhone · ios"},
        {"iPhone", "iPhone 13·iOS", "iPhone 13"},
        {"iPhone", "· iOS", "iPhone"},
        {"iPhone", "A · iOS · iOS", "A · iOS"},
        {"iPhone", "A · iOS x", "A · iOS x"},
    };
    for (const auto &[name, model, shown] : cases)
        EXPECT_EQ(qn::detailedDeviceName(u(name), u(model)), u(shown)) << name << " / " << model;
    // Case and outer spaces do not matter for a generic name.
    for (const char *name : {"iphone", " iPad", "IPOD", "ipod touch"}) EXPECT_TRUE(qn::isGenericDeviceName(u(name)));
    // The inside has to match exactly: two spaces or none in "ipod touch" do not count, and
    // neither does an empty name.
    for (const char *name : {"iPhone 12", "ipodtouch", "ipod  touch", "", "Mac"})
        EXPECT_FALSE(qn::isGenericDeviceName(u(name)));
}
