/*
 * Exercises LocalStore against real files in a temporary folder: what load accepts, repairs or
 * refuses, the exact text encode yields, and how save puts that text on disk. The helpers build
 * state text by hand, the fixture writes it to state.json, a store loads it, and the tests compare
 * its fields or the bytes written back. Saves are coroutine tasks whose file work runs off the
 * calling thread in call order, so a test finishes one with run before reading the result.
 * Comparisons are textual, so key order and number format count as much as values. The writeHook
 * and messageEncodes members let the tests look inside a save.
 */
#include "core/Json.h"
#include "core/UserError.h"
#include "core/models/Ids.h"
#include "core/models/Peer.h"
#include "core/store/CompactJson.h"
#include "core/store/LocalStore.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace qn;
using qn::test::readFile;
using qn::test::run;
using qn::test::writeFile;

namespace {

// The same id as the default peer of storedPeer, 64 characters long; tokens and message ids in the
// stored form have 48.
const std::string kDevice(64, 'd');
const std::string kToken(48, 'e');

// A stored peer with one file message in its local form.
Json storedPeer(const std::string &state = "completed", char idDigit = 'd') {
    // This entry describes a plain file of 3 bytes, and the message below says 1 of them has been
    // transferred.
    Json entry = {{"path", "a.txt"}, {"size", 3}, {"digest", std::string(64, 'f')}, {"directory", false}};
    // The keys stand in the order the store writes them, because EncodesTheKeysInOrder compares
    // dump() of this object with the output of encode(). Reordering or adding a key here breaks
    // that test.
    Json message = {{"id", std::string(48, 'a')},
                    {"createdAt", "2025-03-01T08:15:30.123Z"},
                    {"text", ""},
                    {"name", "a.txt"},
                    {"folder", false},
                    {"entries", Json::array({entry})},
                    {"expiresAt", nullptr},
                    {"mine", false},
                    {"state", state},
                    {"transferred", 1},
                    {"cachePath", nullptr},
                    {"savedPath", nullptr},
                    {"error", nullptr},
                    {"announced", false}};
    // The read count is 0 with one message present, so the peer has an unread message unless a
    // test erases the key.
    return {{"id", std::string(64, idDigit)},
            {"name", "Mac"},
            {"model", ""},
            {"alias", ""},
            {"host", ""},
            {"port", 0},
            {"receiveToken", kToken},
            {"sendToken", ""},
            {"readCount", 0},
            {"visitor", false},
            {"messages", Json::array({message})}};
}

// Gives only the version and the peers, so a store that loads this text has its default settings.
std::string stateWith(const std::vector<Json> &peers) {
    Json root = {{"version", 1}, {"peers", Json::array()}};
    for (const Json &peer : peers) root["peers"].push_back(peer);
    return root.dump();
}

// Keeps the permission bits together with the set-id and sticky bits, so a comparison with 0700
// also fails if one of those is set. A failed stat yields mode_t(-1), which has bits outside the
// 07777 mask and so cannot equal a real result.
mode_t modeOf(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return mode_t(-1);
    return info.st_mode & 07777;
}

// Throws when the text is not JSON or has no name, which fails the calling test instead of
// comparing an empty string.
QString nameIn(const QByteArray &stateFile) {
    return fromUtf8(Json::parse(stateFile.toStdString()).at("name").get<std::string>());
}

// Gives each test its own temporary folder. Members are initialised in declaration order, so temp
// has to stay first: folder is built from its path and stateFile from folder. A store made inside
// a test body is destroyed before the fixture, so its queued writes end while the temporary folder
// still exists.
class StoreTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    QString folder = temp.path() + QStringLiteral("/data");
    QString stateFile = folder + QStringLiteral("/state.json");

    // Creates the folder when needed, so a test can place a state file before there is a store. An
    // earlier file is replaced, which lets table tests call this once per row.
    void writeState(const std::string &json) {
        QDir().mkpath(folder);
        writeFile(stateFile, QByteArray::fromStdString(json));
    }
};

// The path is three levels deep to show that load creates the missing parents too, and that a
// parent such as a gets mode 0700 like the data folder itself. Loading alone writes no state.json.
TEST_F(StoreTest, StartsWithDefaultsAndCreatesThePrivateFolder) {
    LocalStore store(temp.path() + QStringLiteral("/a/b/data"));
    EXPECT_EQ(store.file(), temp.path() + QStringLiteral("/a/b/data/state.json"));
    store.load();
    EXPECT_TRUE(QFileInfo(store.folder()).isDir());
    EXPECT_EQ(modeOf(store.folder()), 0700u);
    EXPECT_EQ(modeOf(temp.path() + QStringLiteral("/a")), 0700u);
    EXPECT_FALSE(QFileInfo::exists(store.file()));
    EXPECT_TRUE(store.peers.empty());
    EXPECT_EQ(store.name, QString());
    EXPECT_FALSE(store.nameCustomized);
    EXPECT_EQ(store.expiryDays, 0);
    EXPECT_EQ(store.saveDirectory, QString());
    EXPECT_TRUE(store.autoFold);
    EXPECT_EQ(store.closeBehavior, QStringLiteral("ask"));
    EXPECT_TRUE(store.pinned);
    EXPECT_FALSE(store.collapseAnchor);
}

// The first half has only the backup: recover loads it and leaves the same bytes under both names.
TEST_F(StoreTest, RecoverUsesTheBackupOnlyWhenTheMainFileIsMissing) {
    QDir().mkpath(folder);
    const QByteArray backup = R"({"version":1,"name":"备份","peers":[]})";
    writeFile(stateFile + QStringLiteral(".backup"), backup);
    {
        LocalStore store(folder);
        store.recover();
        EXPECT_EQ(store.name, QStringLiteral("备份"));
        EXPECT_EQ(readFile(stateFile), backup);
        EXPECT_EQ(readFile(stateFile + QStringLiteral(".backup")), backup);
    }
    // The backup is still there with its own name, so reading the other name shows that the main
    // file wins when both exist.
    writeFile(stateFile, R"({"version":1,"name":"主","peers":[]})");
    LocalStore store(folder);
    store.recover();
    EXPECT_EQ(store.name, QStringLiteral("主"));
}

// Each row puts a few keys into an otherwise valid state. A value of the wrong type or outside the
// accepted set costs only its own key, which falls back to its default or, for the anchor, stays
// as it was; the load itself succeeds.
TEST_F(StoreTest, ReadsSettingsLeniently) {
    using Anchor = std::array<double, 4>;
    // A value found in none of the rows, so an anchor that was kept can be told from one that was
    // read or reset.
    const Anchor previous{9, 9, 9, 9};
    struct Row {
        std::string keys;
        std::function<void(const LocalStore &)> check;
    };
    const std::vector<Row> rows = {
        {R"("expiryDays":3)", [](auto &s) { EXPECT_EQ(s.expiryDays, 0); }},
        {R"("expiryDays":30)", [](auto &s) { EXPECT_EQ(s.expiryDays, 30); }},
        {R"("expiryDays":"7")", [](auto &s) { EXPECT_EQ(s.expiryDays, 0); }},
        {R"("closeBehavior":"hide")", [](auto &s) { EXPECT_EQ(s.closeBehavior, QStringLiteral("ask")); }},
        {R"("closeBehavior":"background")", [](auto &s) { EXPECT_EQ(s.closeBehavior, QStringLiteral("background")); }},
        {R"("autoFold":null,"pinned":0)",
         [](auto &s) {
             // Neither null nor 0 is a boolean, so both settings stay at their default of true;
             // the next row shows that a real false is taken.
             EXPECT_TRUE(s.autoFold);
             EXPECT_TRUE(s.pinned);
         }},
        {R"("autoFold":false,"pinned":false)",
         [](auto &s) {
             EXPECT_FALSE(s.autoFold);
             EXPECT_FALSE(s.pinned);
         }},
        {R"("nameCustomized":"true","name":5,"saveDirectory":null)",
         [](auto &s) {
             // The text "true" is not the boolean true, and a number or null is not a text, so all
             // three keys end at their defaults.
             EXPECT_FALSE(s.nameCustomized);
             EXPECT_EQ(s.name, QString());
             EXPECT_EQ(s.saveDirectory, QString());
         }},
        {R"("nameCustomized":true,"name":"栗","saveDirectory":"/s")",
         [](auto &s) {
             EXPECT_TRUE(s.nameCustomized);
             EXPECT_EQ(s.name, QStringLiteral("栗"));
             EXPECT_EQ(s.saveDirectory, QStringLiteral("/s"));
         }},
        {R"("notifications":null)", [](auto &s) { EXPECT_TRUE(s.notifications); }},
        {R"("notifications":false)", [](auto &s) { EXPECT_FALSE(s.notifications); }},
        {R"("collapseAnchor":[1,2,3])", [&](auto &s) { EXPECT_EQ(s.collapseAnchor, previous); }},
        {R"("collapseAnchor":[1,2,"3",4])", [&](auto &s) { EXPECT_EQ(s.collapseAnchor, previous); }},
        {R"("collapseAnchor":null)", [&](auto &s) { EXPECT_EQ(s.collapseAnchor, previous); }},
        {R"("collapseAnchor":[1,2.5,-3,4e2])",
         [](auto &s) {
             // Integers, fractions, negative values and exponents may be mixed; 4e2 is read as
             // 400.
             EXPECT_EQ(s.collapseAnchor, (Anchor{1, 2.5, -3, 400}));
         }},
        // Numbers beyond the range of double are invalid values of their keys, not a damaged file; tiny ones are 0.
        {R"("collapseAnchor":[1,2,3,1e400])", [&](auto &s) { EXPECT_EQ(s.collapseAnchor, previous); }},
        {R"("collapseAnchor":[-1E+400,2,3,4],"expiryDays":1)" + std::string(400, '0') + R"(,"name":"\"1e400")",
         [&](auto &s) {
             // Two numbers in this row are out of range: -1E+400 and a 1 followed by 400 zeros.
             // The name contains the characters 1e400 inside a string, after an escaped quote, so
             // whatever handles oversized numbers must leave string contents alone.
             EXPECT_EQ(s.collapseAnchor, previous);
             EXPECT_EQ(s.expiryDays, 0);
             EXPECT_EQ(s.name, QStringLiteral("\"1e400"));
         }},
        {R"("collapseAnchor":[1e-400,2,3,4],"pinned":false)",
         [](auto &s) {
             // 1e-400 is too small for a double and becomes 0, which is a valid coordinate, so the
             // whole anchor is taken.
             EXPECT_EQ(s.collapseAnchor, (Anchor{0, 2, 3, 4}));
             EXPECT_FALSE(s.pinned);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.keys);
        // The row's keys come after peers and are pasted in as text, because a number such as
        // 1e400 could not be held in a Json value and dumped again.
        writeState(R"({"version":1,"peers":[],)" + row.keys + "}");
        LocalStore store(folder);
        // Set before load, since the rows with an invalid anchor check that load leaves the
        // present value alone.
        store.collapseAnchor = previous;
        store.load();
        row.check(store);
    }
}

// A download recorded as transferring has nothing running after a restart, so load turns it into
// paused; a pending one stays pending.
TEST_F(StoreTest, LoadsPeersAndPausesDownloadsInProgress) {
    writeState(stateWith({storedPeer("transferring"), storedPeer("pending", 'c')}));
    LocalStore store(folder);
    store.load();
    ASSERT_EQ(store.peers.size(), 2u);
    EXPECT_EQ(store.peerList()[0]->messages.at(0)->state, MessageState::paused);
    EXPECT_EQ(store.peerList()[1]->messages.at(0)->state, MessageState::pending);
    EXPECT_FALSE(store.peers[0]->online);
    // The lookup by id returns the very object held in peers, and a null pointer for an id that is
    // not there.
    EXPECT_EQ(store.peer(fromUtf8(std::string(64, 'c'))), store.peers[1].get());
    EXPECT_EQ(store.peer(fromUtf8(std::string(64, '0'))), nullptr);
}

// Load has to check the entire file before it changes anything: after a refusal the store keeps
// its earlier name, has no peers, and the file still holds the same bytes. The rows also fix which
// message the user gets for damage, an unsupported version and invalid records.
TEST_F(StoreTest, RejectsBadFilesWithoutTouchingThemOrTheState) {
    Json noToken = storedPeer();
    noToken.erase("receiveToken");
    Json badMessage = storedPeer("completed", 'c');
    // The bad message is in the second peer, after a valid one, so a load that added peers as it
    // went would leave the first behind.
    badMessage["messages"][0]["id"] = "xyz";
    std::string hugeTransfer = stateWith({storedPeer()});
    // The 15 characters replaced are the quoted key (13), the colon and the digit 1. The change is
    // made in the text because an infinite Json number would be dumped as null.
    hugeTransfer.replace(hugeTransfer.find(R"("transferred":1)"), 15, R"("transferred":1e999)");
    const std::vector<std::pair<std::string, QString>> rows = {
        {R"({"version":2,"peers":[]})", QStringLiteral("本地记录版本不支持")},
        {R"({"peers":[]})", QStringLiteral("本地记录版本不支持")},
        {R"({"version":1,"peers":[)", QStringLiteral("本地记录损坏")},
        {R"({"version":1,"peers":[],"collapseAnchor":[1,2,3,1e400])", QStringLiteral("本地记录损坏")},
        {R"({"version":1,"peers":[],"collapseAnchor":[1,2,3,01e400]})", QStringLiteral("本地记录损坏")},
        {R"({"version":1e400,"peers":[]})", QStringLiteral("本地记录版本不支持")},
        {"", QStringLiteral("本地记录损坏")},
        {R"([1])", QStringLiteral("本地记录损坏")},
        {R"({"version":1})", QStringLiteral("本地记录无效")},
        {R"({"version":1,"peers":[1]})", QStringLiteral("本地记录无效")},
        {stateWith({noToken}), QStringLiteral("本地记录无效")},
        {stateWith({storedPeer(), badMessage}), QStringLiteral("消息标识无效")},
        {hugeTransfer, QStringLiteral("消息格式无效")},
    };
    for (const auto &[json, text] : rows) {
        SCOPED_TRACE(json);
        writeState(json);
        LocalStore store(folder);
        // Stands for state held before the load; it must survive the refusal.
        store.name = QStringLiteral("kept");
        try {
            store.load();
            // Records a failure without leaving the loop body, so the checks below still run for
            // this row.
            ADD_FAILURE() << "loaded";
        } catch (const UserError &error) {
            EXPECT_EQ(error.text(), text);
        }
        EXPECT_EQ(store.name, QStringLiteral("kept"));
        EXPECT_TRUE(store.peers.empty());
        EXPECT_EQ(readFile(stateFile), QByteArray::fromStdString(json));
        // Shows that the refused load left no backup or temporary file beside the original.
        EXPECT_EQ(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"state.json"});
    }
}

// Files written before read marks and the notification switch existed.
TEST_F(StoreTest, AFileWithoutReadMarksLoadsAllReadAndKeepsEverythingElse) {
    // One message is still pending and the other completed, so the result shows that both states
    // count as read when the read count is absent.
    Json old = storedPeer("pending");
    old.erase("readCount");
    old.erase("visitor");
    Json second = storedPeer("completed", 'c');
    second.erase("readCount");
    second.erase("visitor");
    // The settings are written out in the order encode uses, because the file saved later is
    // compared with this text character by character.
    const std::string text = R"({"version":1,"name":"n","nameCustomized":false,"expiryDays":0,"saveDirectory":"/s",)"
                             R"("autoFold":true,"closeBehavior":"ask","pinned":true,"collapseAnchor":null,"peers":[)" +
                             old.dump() + "," + second.dump() + "]}";
    writeState(text);
    LocalStore store(folder);
    store.load();
    EXPECT_TRUE(store.notifications);
    for (const auto &peer : store.peers) {
        // Each peer holds one message, so a read count of 1 leaves nothing unread. With a default
        // of 0 an upgrade would mark the old history as new.
        EXPECT_EQ(peer->readCount, 1);
        EXPECT_EQ(peer->unreadCount(), 0);
    }
    // Written back, it differs only by the new keys.
    run(store.save());
    std::string expected = text;
    expected.insert(expected.find(R"("peers")"), R"("notifications":true,)");
    const std::string added = R"("readCount":1,"visitor":false,)";
    // After an insertion the found key has moved right by the length of the added text. Stepping
    // one character further puts the search past its opening quote, so the next find reaches the
    // following peer instead of matching the same key again without end.
    for (std::size_t at = 0; (at = expected.find(R"("messages")", at)) != std::string::npos; at += added.size() + 1)
        expected.insert(at, added);
    EXPECT_EQ(readFile(stateFile).toStdString(), expected);
}

// Fixes the stored format as literal text. Whole anchor coordinates are written with a fraction,
// so 1 becomes 1.0, and the peers come last.
TEST_F(StoreTest, EncodesTheKeysInOrder) {
    LocalStore store(folder);
    store.name = QStringLiteral("栗");
    store.nameCustomized = true;
    store.expiryDays = 7;
    store.saveDirectory = QStringLiteral("/s");
    store.autoFold = false;
    store.closeBehavior = QStringLiteral("quit");
    store.pinned = false;
    store.collapseAnchor = std::array<double, 4>{1, 2.5, 3, 4};
    store.notifications = false;
    EXPECT_EQ(store.encode(),
              R"({"version":1,"name":"栗","nameCustomized":true,"expiryDays":7,"saveDirectory":"/s",)"
              R"("autoFold":false,"closeBehavior":"quit","pinned":false,"collapseAnchor":[1.0,2.5,3.0,4.0],)"
              R"("notifications":false,"peers":[]})");

    // Peers are written in their own stored form, unchanged by a load.
    writeState(stateWith({storedPeer()}));
    // The stored message is completed, a state that load leaves alone; a transferring one would
    // come back paused and the texts would differ.
    LocalStore other(folder);
    other.load();
    EXPECT_EQ(other.encode(), R"({"version":1,"name":"","nameCustomized":false,"expiryDays":0,"saveDirectory":"",)"
                              R"("autoFold":true,"closeBehavior":"ask","pinned":true,"collapseAnchor":null,)"
                              R"("notifications":true,"peers":[)" +
                                  storedPeer().dump() + "]}");
}

// Checks appendCompactJson against dump() at the places where two writers could part: the ends of
// the 64-bit integer ranges, negative zero, exponents, control characters, characters outside
// ASCII and empty containers. The literal holding \x02 is split in two because the b after it
// would otherwise be read as part of the hexadecimal escape.
TEST(CompactJson, WritesWhatTheLibraryWrites) {
    const std::vector<Json> values = {
        Json::parse(R"({"b":1,"a":[true,false,null,-7,18446744073709551615,-9223372036854775808,{}],"c":[]})"),
        Json::parse(R"(["\"\\\b\t\n\f\r\u0001\u001f\u007f/é栗😀", "", "plain"])"),
        Json::parse(R"([0.1,-2.0,1e300,4.5e-7,-0.0,3])"),
        Json("a\x02"
             "b\"c"),
        Json(nullptr),
    };
    for (const Json &value : values) {
        // Starts with some text to show that the function appends and does not clear what is
        // there.
        std::string text = "x";
        appendCompactJson(text, value);
        EXPECT_EQ(text, "x" + value.dump());
    }
}

// Saves a store and loads the file into a second one, then compares the two encodings, which
// covers the fields in the stored form without naming them. The message is delivered because load
// would change a transferring state.
TEST_F(StoreTest, SavedStateLoadsBackTheSame) {
    LocalStore store(folder);
    store.load();
    store.name = QStringLiteral("栗舟");
    store.expiryDays = 30;
    store.collapseAnchor = std::array<double, 4>{0.1, -2, 1e300, 4};
    Peer &peer = store.append(Peer::create(fromUtf8(kDevice), QStringLiteral("Mac"), QStringLiteral("::1"), 4242));
    auto message = std::make_unique<ChatMessage>();
    message->id = newId();
    message->text = QStringLiteral("你好");
    message->state = MessageState::delivered;
    peer.append(std::move(message));
    run(store.save());
    EXPECT_EQ(modeOf(stateFile), 0600u);

    LocalStore again(folder);
    again.load();
    EXPECT_EQ(again.encode(), store.encode());
    EXPECT_EQ(readFile(stateFile).toStdString(), store.encode());
}

// Adds a message whose contents depend on its position, so that neighbouring records differ and a
// mixed-up encoding would show. The tests keep the returned reference and change the message
// through it after further appends.
ChatMessage &addMessage(Peer &peer, const QString &text, const QString &name = {}, bool folder = false,
                        int entries = 0) {
    auto message = std::make_unique<ChatMessage>();
    message->id = newId();
    // The first message is the user's own, the second is not, and so on.
    message->mine = peer.messages.size() % 2 == 0;
    // Times rise by one microsecond per message, and the base has digits below the millisecond.
    message->createdAt = Instant{std::chrono::microseconds(1740816930123456 + qint64(peer.messages.size()))};
    message->text = text;
    message->name = name;
    message->folder = folder;
    for (int i = 0; i < entries; ++i) {
        ManifestEntry entry;
        entry.path = folder ? QStringLiteral("资料/文件 %1.txt").arg(i) : name;
        // Makes sizes that do not fit in 32 bits: entry 1 has 1099511627776 bytes.
        entry.size = qint64(i) << 40;
        // The digest repeats one hexadecimal digit chosen by position; entry 17 gets 64 times the
        // digit 1.
        entry.digest = QString(64, QChar(u"0123456789abcdef"[i % 16]));
        message->entries.push_back(entry);
        // In a folder, a directory entry with no size or digest follows files 0, 5, 10 and so on.
        // For 300 files that is 60 directories, 360 entries in total.
        if (folder && i % 5 == 0) message->entries.push_back({QStringLiteral("目录%1").arg(i), 0, {}, true});
    }
    message->state = name.isEmpty() ? MessageState::delivered : MessageState::queued;
    return peer.append(std::move(message));
}

// A save writes the text the whole state encodes to at its call, however the records changed in between; only
// the messages that changed are encoded again.
TEST_F(StoreTest, SavesWriteTheWholeStateEncodingWhileEncodingOnlyChangedMessages) {
    LocalStore store(folder);
    store.load();
    store.name = QStringLiteral("栗舟 \"家\"\t\x01");
    store.nameCustomized = true;
    store.expiryDays = 7;
    store.saveDirectory = QStringLiteral("/home/用户/下载");
    store.closeBehavior = QStringLiteral("background");
    store.collapseAnchor = std::array<double, 4>{0.1, -2, 1e300, 4};

    Peer &first = store.append(Peer::create(fromUtf8(kDevice), QStringLiteral("Mac \"Pro\""), QStringLiteral("::1"),
                                            4242, QStringLiteral("MacBook · macOS")));
    first.alias = QStringLiteral("老王 😀");
    first.sendToken = newId();
    // Half of an emoji pair has no UTF-8 form of its own, so save and encode() must turn it into
    // the same bytes.
    const QString lone = QString(QChar(0xD83D)) + QStringLiteral("x"); // an unpaired surrogate
    ChatMessage &text = addMessage(first, QStringLiteral("引号\" 反斜杠\\ 换行\n 控制\x1f\x7f 表情😀🀄 ") + lone);
    ChatMessage &file = addMessage(first, {}, QStringLiteral("报告 2024.pdf"), false, 1);
    ChatMessage &tree = addMessage(first, {}, QStringLiteral("资料"), true, 300);
    ChatMessage &plain = addMessage(first, QStringLiteral("plain"));
    file.expiresAt = file.createdAt + std::chrono::hours(24 * 7);
    file.cachePath = QStringLiteral("/data/outbox/") + file.id;
    tree.error = QString(); // present but empty: not the same as absent
    store.append(Peer::create(QString(64, u'c'), QStringLiteral("空"), {}, 0));

    // The expected text is taken before save is called, and encode() builds it from the whole
    // state, so a stale stored encoding of a message would show as a difference.
    const auto check = [&](const char *step) {
        SCOPED_TRACE(step);
        const std::string expected = store.encode();
        run(store.save());
        EXPECT_EQ(readFile(stateFile).toStdString(), expected);
    };
    check("first save");
    // The four messages of the first peer; the second peer has none.
    EXPECT_EQ(store.messageEncodes(), 4u);

    // One change made between two saves, with the number of message encodings the following save
    // may add.
    struct Step {
        const char *name;
        std::function<void()> change;
        std::uint64_t encodes;
    };
    const std::vector<Step> steps = {
        {"nothing changed", [] {}, 0},
        {"settings",
         [&] {
             store.pinned = false;
             store.autoFold = false;
             store.collapseAnchor.reset();
         },
         0},
        {"progress",
         [&] {
             // Two fields change but they belong to one message, so one encoding is expected.
             tree.state = MessageState::transferring;
             tree.transferred = qint64(1) << 45;
         },
         1},
        {"optional texts set and cleared",
         [&] {
             // Setting one optional text and clearing two others touches two messages, tree and
             // file.
             tree.savedPath = QStringLiteral("/下载/资料");
             tree.error.reset();
             file.cachePath.reset();
         },
         2},
        {"a text changed in place", [&] { tree.savedPath->append(QStringLiteral(" (2)")); }, 1},
        {"same values in new buffers",
         [&] {
             // The text is copied into a new buffer and the state is set to the value it already
             // has. No encoding is expected, so a change must be judged by value and not by buffer
             // address or by the fact of an assignment.
             tree.savedPath = QString(tree.savedPath->constData(), tree.savedPath->size());
             plain.state = MessageState::delivered;
         },
         0},
        {"expiry, announcement, failure",
         [&] {
             file.expiresAt.reset();
             text.announced = true;
             tree.error = QStringLiteral("错误\"\n");
         },
         3},
        {"peer fields",
         [&] {
             // These fields belong to the peer, so the file changes while its messages keep their
             // encodings.
             first.alias.clear();
             first.host = QStringLiteral("192.168.1.9");
             first.port = 1;
             first.sendToken = newId();
             first.readCount = 2;
         },
         0},
        {"a digest learnt once an upload arrived",
         [&] {
             // The digest is replaced inside an existing entry and the revision raised with it;
             // the step expects the count of message encodings to stay the same.
             file.entries.front().digest = QString(64, u'e');
             ++file.revision;
         },
         0},
        {"new message and peer",
         [&] {
             tree.state = MessageState::paused; // a load would pause it
             // Together with the paused tree and the message of the third peer this makes the
             // three encodings expected.
             addMessage(first, QStringLiteral("新"));
             Peer &third = store.append(Peer::create(QString(64, u'b'), QStringLiteral("third"), {}, 0));
             addMessage(third, {}, QStringLiteral("a.txt"), false, 1);
         },
         3},
    };
    for (const Step &step : steps) {
        // The counter runs on over the life of the store, so each step looks at the difference.
        const std::uint64_t before = store.messageEncodes();
        step.change();
        check(step.name);
        EXPECT_EQ(store.messageEncodes() - before, step.encodes) << step.name;
    }

    // A store that loads the file writes it back as it is, its records encoded at load off the calling thread: its
    // first save encodes only what changed since loading, and still writes every change.
    tree.state = MessageState::transferring; // a load pauses it
    check("before loading");
    LocalStore again(folder);
    again.load();
    const QByteArray saved = readFile(stateFile);
    run(again.save());
    // Load has already encoded the records, with the paused state included, so this save adds none
    // although the file it writes differs from the one loaded.
    EXPECT_EQ(again.messageEncodes(), 0u);
    EXPECT_EQ(readFile(stateFile).toStdString(), again.encode());
    EXPECT_NE(readFile(stateFile), saved); // the download in progress was paused

    LocalStore changedAtOnce(folder);
    changedAtOnce.load();
    Peer &loaded = *changedAtOnce.peers.front();
    // The changes come straight after load, with no wait for the encoding it does on another
    // thread, so an encoding of the old values must not reach the file.
    loaded.messages[1]->state = MessageState::cancelled;
    loaded.messages[2]->savedPath = QStringLiteral("/下载/别处");
    loaded.host = QStringLiteral("10.0.0.7");
    addMessage(loaded, QStringLiteral("刚到"));
    const std::string expected = changedAtOnce.encode();
    run(changedAtOnce.save());
    // The cancelled message, the one with a new saved path and the new one; the changed host
    // belongs to the peer and adds nothing.
    EXPECT_EQ(changedAtOnce.messageEncodes(), 3u);
    EXPECT_EQ(readFile(stateFile).toStdString(), expected);
}

TEST_F(StoreTest, AChangeAfterTheCallIsInTheNextSaveOnly) {
    LocalStore store(folder);
    store.load();
    Peer &peer = store.append(Peer::create(fromUtf8(kDevice), QStringLiteral("Mac"), {}, 0));
    ChatMessage &message = addMessage(peer, {}, QStringLiteral("a.txt"), false, 1);
    run(store.save());

    std::vector<QByteArray> seen; // state.json as each write found it
    // Set after the first save has finished, so it records only the two writes under test.
    store.writeHook = [&] { seen.push_back(readFile(stateFile)); };
    message.transferred = 5;
    const std::string atFirstCall = store.encode();
    auto first = store.save();
    message.transferred = 9;
    message.state = MessageState::paused;
    const std::string atSecondCall = store.encode();
    auto second = store.save();
    // Made after both calls but before either is awaited, so neither write may contain it; only
    // the third save does.
    message.transferred = 11;
    message.error = QStringLiteral("later");
    run(std::move(first));
    run(std::move(second));

    ASSERT_EQ(seen.size(), 2u);
    // The second write finds exactly what the first one left, which is the state at the first call
    // without the later progress of 9.
    EXPECT_EQ(seen[1].toStdString(), atFirstCall);
    EXPECT_EQ(readFile(stateFile).toStdString(), atSecondCall);
    run(store.save());
    EXPECT_EQ(readFile(stateFile).toStdString(), store.encode());
    EXPECT_EQ(Json::parse(readFile(stateFile).toStdString())["peers"][0]["messages"][0]["transferred"], 11);
}

TEST_F(StoreTest, WritesOffTheCallingThreadOneAfterAnotherInCallOrder) {
    LocalStore store(folder);
    store.load();
    QSemaphore gate;
    QMutex lock;
    std::vector<QThread *> threads;
    std::vector<QByteArray> seen; // state.json as each write found it
    int writes = 0;
    // Runs at the start of each write, before state.json is replaced. The lock is released before
    // the wait on the gate, so holding the first write does not hold the lock as well.
    store.writeHook = [&] {
        {
            QMutexLocker locked(&lock);
            threads.push_back(QThread::currentThread());
            seen.push_back(QFileInfo::exists(stateFile) ? readFile(stateFile) : QByteArray());
            ++writes;
            if (writes > 1) return;
        }
        // The wait ends after 10 seconds at the latest, so a failed test cannot hang here.
        gate.tryAcquire(1, 10000); // hold the first write until the test has queued the second
    };

    store.name = QStringLiteral("one");
    auto first = store.save();
    store.name = QStringLiteral("two");
    store.append(Peer::create(fromUtf8(kDevice), QStringLiteral("Mac"), {}, 0));
    auto second = store.save();
    store.name = QStringLiteral("three"); // after the call: not part of the second write

    EXPECT_FALSE(QFileInfo::exists(stateFile)); // both calls returned while the first write is held
    gate.release();
    run(std::move(first));
    run(std::move(second));

    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], QThread::currentThread());
    EXPECT_NE(threads[1], QThread::currentThread());
    EXPECT_TRUE(seen[0].isEmpty());
    // The second write began only after the first had put its file in place.
    EXPECT_EQ(nameIn(seen[1]), QStringLiteral("one"));
    const Json saved = Json::parse(readFile(stateFile).toStdString());
    EXPECT_EQ(saved.at("name"), "two");
    EXPECT_EQ(saved.at("peers").size(), 1u);
    // After two saves the backup holds the state before the last one.
    EXPECT_EQ(nameIn(readFile(stateFile + QStringLiteral(".backup"))), QStringLiteral("one"));
    EXPECT_EQ(modeOf(stateFile), 0600u);
    EXPECT_EQ(modeOf(stateFile + QStringLiteral(".backup")), 0600u);
}

TEST_F(StoreTest, FailedWriteFailsItsCallerAndLeavesTheOldFile) {
    LocalStore store(folder);
    store.load();
    store.name = QStringLiteral("old");
    run(store.save());
    const QByteArray old = readFile(stateFile);

    // A directory where the temporary file goes, or a backup that cannot be deleted: the reason reads in Chinese.
    for (const auto &[suffix, step] : {std::pair{QStringLiteral(".tmp"), QStringLiteral("打开")},
                                       std::pair{QStringLiteral(".backup"), QStringLiteral("删除")}}) {
        SCOPED_TRACE(suffix.toStdString());
        const QString obstacle = stateFile + suffix;
        // A plain file under this name would stop mkpath from making the directory. The inner
        // folder keeps the obstacle from being empty, so it cannot be removed as an empty
        // directory either.
        QFile::remove(obstacle);
        ASSERT_TRUE(QDir().mkpath(obstacle + QStringLiteral("/inside")));
        store.name = QStringLiteral("new");
        try {
            run(store.save());
            ADD_FAILURE() << "the save should fail";
        } catch (const UserError &error) {
            EXPECT_EQ(error.text(), QStringLiteral("无法保存本地记录：%1“%2”失败：是文件夹").arg(step, obstacle));
        }
        // Whichever step fails, opening the temporary file or deleting the backup, the last good
        // state.json must still be in place.
        EXPECT_EQ(readFile(stateFile), old);
        ASSERT_TRUE(QDir(obstacle).removeRecursively());
    }

    // A failure does not stop the writes queued after it.
    QFile::remove(stateFile + QStringLiteral(".tmp")); // left by the failure at the backup
    ASSERT_TRUE(QDir().mkpath(stateFile + QStringLiteral(".tmp")));
    store.name = QStringLiteral("first");
    auto first = store.save();
    // Clears the obstacle when the second write starts, so that write can open its temporary file.
    store.writeHook = [&] { QDir(stateFile + QStringLiteral(".tmp")).removeRecursively(); };
    store.name = QStringLiteral("second");
    auto second = store.save();
    // The error reaches the caller that awaits the failed save and nobody else; the second save
    // completes normally.
    EXPECT_THROW(run(std::move(first)), UserError);
    run(std::move(second));
    EXPECT_EQ(nameIn(readFile(stateFile)), QStringLiteral("second"));
}

TEST_F(StoreTest, SetCloseBehaviorSavesOrPutsTheOldValueBack) {
    LocalStore store(folder);
    store.load();
    run(store.setCloseBehavior(QStringLiteral("quit")));
    EXPECT_EQ(Json::parse(readFile(stateFile).toStdString()).at("closeBehavior"), "quit");

    // A directory in place of the temporary file makes the save inside setCloseBehavior fail. The
    // setting must then return to quit, so that memory and file still agree.
    ASSERT_TRUE(QDir().mkpath(stateFile + QStringLiteral(".tmp")));
    EXPECT_THROW(run(store.setCloseBehavior(QStringLiteral("background"))), UserError);
    EXPECT_EQ(store.closeBehavior, QStringLiteral("quit"));
    EXPECT_EQ(Json::parse(readFile(stateFile).toStdString()).at("closeBehavior"), "quit");
}

TEST_F(StoreTest, DestructionWaitsForQueuedWrites) {
    {
        // The inner scope ends the store's life before the file is read.
        LocalStore store(folder);
        store.load();
        store.name = QStringLiteral("last");
        // With the returned task dropped, only the destructor can make sure the write is finished
        // by the check below.
        store.save(); // not awaited: the application is closing
    }
    EXPECT_EQ(nameIn(readFile(stateFile)), QStringLiteral("last"));
}

} // namespace
