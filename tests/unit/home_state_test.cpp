/*
 * Drives the home screen's state without a real window or host and checks what it shows, asks for
 * and saves. Tests call the state directly or send host calls from one end of a linked channel,
 * then read its fields, the fake window's records and the saved file. Calls in the other direction
 * end in a handler that logs them and may hold back the reply. Channel traffic needs the event
 * loop, so tests wait for a condition with waitUntil before checking its results. Time comes from
 * a field of the fixture that moves only when a test moves it. The label and notification texts
 * are tested on a single Peer without the fixture.
 */
#include "ui/home/Friends.h"
#include "ui/home/QuillnestHomeState.h"
#include "ui/common/Labels.h"

#include "core/Clock.h"
#include "core/models/Ids.h"
#include "embedder/ChannelTasks.h"
#include "embedder/WindowManager.h"

#include "FakeWindow.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

using namespace qn;
using namespace std::chrono_literals;
using channel::MethodCall;
using channel::MethodChannel;
using channel::Reply;
using channel::Value;
using test::waitUntil;

namespace {

using test::FakeWindow;

// Gives each message a fresh id. A text message passes only text; a file or folder passes an empty
// text and a name, with the flag telling the two apart. Entries, state and `mine` keep their
// defaults until a test sets them.
std::unique_ptr<ChatMessage> message(const QString &text, const QString &name = {}, bool folder = false) {
    auto m = std::make_unique<ChatMessage>();
    m->id = newId();
    m->text = text;
    m->name = name;
    m->folder = folder;
    return m;
}

// A store with four friends, the host's end of the window channel and a window: the home state as it runs,
// without a network. The host keeps "fold" and "initializeDesktop" unanswered until a test answers them.
class HomeStateTest : public ::testing::Test {
protected:
    // Declared before the store, so the directory is removed only after the store that uses it is
    // gone.
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store;
    // Both ends carry the same channel name; SetUp links them, so what one sends arrives at the
    // other's handler.
    MethodChannel host{QString::fromUtf8(channel::kWindowChannel)};
    MethodChannel library{QString::fromUtf8(channel::kWindowChannel)};
    FakeWindow window;
    // Calls in order of arrival, never cleared during a test: `back()` is the latest, and callsOf
    // counts from the start.
    std::vector<MethodCall> calls;
    // Replies held back by the handler, oldest first. Each answer is popped, so a size of 1 tells
    // a test that a new call has arrived.
    std::deque<Reply> waiting;
    // Holds references to the store, the channel and the window, so it is declared after them and
    // destroyed before them.
    std::unique_ptr<QuillnestHomeState> home;
    // An arbitrary fixed start. Only differences from it matter to the tests.
    Instant now = Instant(std::chrono::seconds(1'800'000'000));

    // Point into the store, which owns the peers; they are valid only as long as it lives.
    Peer *mac = nullptr, *phone = nullptr, *desk = nullptr, *pixel = nullptr;

    // The order matters: the friends, the host's handler and the test clock are in place before
    // the home state is built, so it never meets an empty store, an unlinked channel or the real
    // time.
    void SetUp() override {
        store = std::make_unique<LocalStore>(dir.path());
        store->recover();
        // Of the four friends a and c start online, which gives the online count of 2 that later
        // tests expect.
        mac = &addPeer("a", "Alice Air", "Mac14,2 · Linux", {}, true);
        phone = &addPeer("b", "iPhone", "iPhone15,2 · iOS", {}, false);
        desk = &addPeer("c", "desk", "Windows PC", "Boss", true);
        pixel = &addPeer("d", "pixel", "Pixel 7 · Android", {}, false);

        MethodChannel::link(host, library);
        // The call is logged before the reply is handled, so a test that sees a held reply can
        // also read the call's argument from `calls`.
        host.setHandler([this](const MethodCall &call, Reply reply) {
            calls.push_back(call);
            // Holding these two replies lets a test look at the state between the request and the
            // host's answer. Other methods succeed at once.
            if (call.method == u"fold" || call.method == u"initializeDesktop")
                waiting.push_back(std::move(reply));
            else
                reply.success();
        });
        // Reads the field at each call, so `now += 3s` in a test moves the time without any
        // waiting.
        Clock::set([this] { return now; });
        home = std::make_unique<QuillnestHomeState>(*store, library, window);
        home->fold()->autoFoldTimer.stop(); // the tests tick by hand
    }

    // The clock function captures the fixture, so it has to be taken out before the fixture is
    // destroyed.
    void TearDown() override { Clock::set(nullptr); }

    // Repeats a one-letter id 64 times, and rowIds cuts it back to that letter. SetUp keeps the
    // returned peer's address while further friends are appended, which relies on the store
    // leaving its peers in place.
    Peer &addPeer(const QString &id, const QString &name, const QString &model, const QString &alias, bool online) {
        Peer &peer = store->append(Peer::create(id.repeated(64), name, QStringLiteral("127.0.0.1"), 1, model));
        peer.alias = alias;
        peer.online = online;
        return peer;
    }

    int callsOf(const char *method) const {
        return int(std::count_if(calls.begin(), calls.end(),
                                 [&](const MethodCall &c) { return c.method == QLatin1String(method); }));
    }

    // Lets queued frames arrive.
    static void settle() {
        // Handling one frame may queue another, hence several rounds. Meant for tests that expect
        // nothing to happen and so have no condition to wait for.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    // The visible rows in order, one letter per friend, so that expected lists stay short.
    QStringList rowIds() const {
        QStringList ids;
        for (Peer *peer : home->friends()->rows()) ids << peer->id.left(1);
        return ids;
    }

    // Answers the oldest held call, so wait until one has arrived. A failed ASSERT leaves only
    // this helper, not the test that called it.
    void answerFold(bool ok = true) {
        ASSERT_FALSE(waiting.empty());
        if (ok)
            waiting.front().success();
        else
            waiting.front().error(QStringLiteral("FOLD"), QStringLiteral("无法收起窗口"));
        waiting.pop_front();
    }
};

} // namespace

TEST(FriendText, DeviceIconsAndSummaries) {
    const std::vector<std::pair<QString, QString>> icons = {
        {QStringLiteral("Pixel 7 · Android"), QStringLiteral("smartphone")},
        {QStringLiteral("iPhone15,2 · iOS"), QStringLiteral("smartphone")},
        {QStringLiteral("ANDROID tablet"), QStringLiteral("smartphone")},
        {QStringLiteral("Windows PC"), QStringLiteral("desktop_windows")},
        {QStringLiteral("windows pc"), QStringLiteral("laptop")}, // "Windows" only in that case
        {QStringLiteral("Mac14,2 · Linux"), QStringLiteral("laptop")},
        {QString(), QStringLiteral("laptop")},
    };
    // The phone words match in any case, as "ANDROID tablet" shows. A model that matches nothing,
    // or an empty one, falls back to the laptop icon.
    for (const auto &[model, icon] : icons) EXPECT_EQ(deviceIcon(model), icon) << model.toStdString();

    // With no messages a fixed line is shown. After that each append changes the summary, so the
    // latest message decides: its text, or its name behind a file or folder label.
    auto peer = Peer::create(QString(64, u'e'), QStringLiteral("x"), {}, 0);
    EXPECT_EQ(friendSummary(*peer), QStringLiteral("局域网设备，直接互传"));
    peer->append(message(QStringLiteral("你好")));
    EXPECT_EQ(friendSummary(*peer), QStringLiteral("你好"));
    peer->append(message({}, QStringLiteral("report.pdf")));
    EXPECT_EQ(friendSummary(*peer), QStringLiteral("[文件] report.pdf"));
    peer->append(message({}, QStringLiteral("photos"), true));
    EXPECT_EQ(friendSummary(*peer), QStringLiteral("[文件夹] photos"));
}

TEST_F(HomeStateTest, SearchFiltersRowsButNotTheOnlineCount) {
    const std::vector<std::pair<QString, QStringList>> cases = {
        {QString(), {"a", "b", "c", "d"}},       {QStringLiteral("MAC14"), {"a"}}, // model part, any case
        {QStringLiteral("boss"), {"c"}},                                           // alias
        {QStringLiteral("iphone15,2"), {"b"}},   // the display name of a generic phone name
        {QStringLiteral("desk windows"), {"c"}}, // name, blank, model
        {QStringLiteral("·"), {"a", "b", "d"}},  {QStringLiteral("nobody"), {}},
    };
    // "·" finds a, b and d because their models contain it, while "Windows PC" does not. An empty
    // search keeps every friend.
    for (const auto &[search, ids] : cases) {
        home->setSearchText(search);
        EXPECT_EQ(rowIds(), ids) << search.toStdString();
        EXPECT_EQ(home->friends()->rowCount(), ids.size());
        // Counted over all friends, not the rows: it stays 2 even for "nobody", which leaves no
        // row.
        EXPECT_EQ(home->onlineCount(), 2);
    }
}

TEST_F(HomeStateTest, RowsFollowEngineChangesAndSelection) {
    home->setSearchText(QStringLiteral("pixel"));
    pixel->online = true;
    pixel->append(message(QStringLiteral("到了")));
    // The test changes the peer directly, as the engine would, so the rows are brought up to date
    // by hand. The search leaves only pixel, which is why row 0 is the right one.
    home->rebuild();
    const QModelIndex row = home->friends()->index(0);
    EXPECT_EQ(row.data(FriendsModel::OnlineRole).toBool(), true);
    EXPECT_EQ(row.data(FriendsModel::SummaryRole).toString(), QStringLiteral("到了"));
    EXPECT_EQ(row.data(FriendsModel::IconRole).toString(), QStringLiteral("smartphone"));
    EXPECT_EQ(home->onlineCount(), 3);

    // The index is fetched anew after selecting, since a QModelIndex should not be kept across
    // changes to its model.
    home->select(pixel);
    EXPECT_TRUE(home->friends()->index(0).data(FriendsModel::SelectedRole).toBool());
}

TEST_F(HomeStateTest, SelectKeepsUnsentTextsPerFriend) {
    int bottoms = 0;
    QObject::connect(home->conversation(), &ConversationState::bottomRequested, [&] { ++bottoms; });

    home->select(mac);
    home->conversation()->setComposerText(QStringLiteral("x"));
    home->select(phone);
    EXPECT_EQ(home->selected, phone);
    EXPECT_EQ(home->conversation()->composerText(), QString());
    home->conversation()->setComposerText(QStringLiteral("y"));

    home->select(mac);
    EXPECT_EQ(home->conversation()->composerText(), QStringLiteral("x"));
    EXPECT_EQ(home->conversation()->unsentTexts.value(phone->id), QStringLiteral("y"));

    // The selected friend again closes its conversation; its text is kept for later.
    home->conversation()->setComposerText(QStringLiteral("x2"));
    // Selecting mac while it is selected works as a toggle. "x2" has to be stored on this way out
    // too, or reopening the friend below would bring back "x" or nothing.
    home->select(mac);
    EXPECT_EQ(home->selected, nullptr);
    EXPECT_EQ(home->conversation()->composerText(), QString());
    home->select(nullptr);
    EXPECT_EQ(home->selected, nullptr);
    home->selectPeer(mac->id);
    EXPECT_EQ(home->conversation()->composerText(), QStringLiteral("x2"));
    // mac, phone, mac, mac again, none, and mac by its id: six calls, including the two that leave
    // no friend selected.
    EXPECT_EQ(bottoms, 6); // every select asks for the end of the list
}

TEST_F(HomeStateTest, CollapseFlipsOnlyAfterTheHostAnswered) {
    home->launch(home->fold()->collapse());
    ASSERT_TRUE(waitUntil([&] { return waiting.size() == 1; }));
    // The argument is the wanted state: true folds, false unfolds.
    EXPECT_EQ(calls.back().argument, Value(true));
    EXPECT_TRUE(home->fold()->collapsing);
    EXPECT_FALSE(home->fold()->folded);

    home->launch(home->fold()->collapse()); // in flight: ignored
    // Gives a wrongly sent second call time to reach the host before the count is checked.
    settle();
    EXPECT_EQ(callsOf("fold"), 1);

    answerFold();
    ASSERT_TRUE(waitUntil([&] { return home->fold()->folded; }));
    EXPECT_FALSE(home->fold()->collapsing);

    // Goes through the same request and answer as folding. The first reply was popped, so one
    // waiting reply again means a new call.
    home->fold()->dockOpen(); // the handle's click unfolds
    ASSERT_TRUE(waitUntil([&] { return waiting.size() == 1; }));
    EXPECT_EQ(calls.back().argument, Value(false));
    answerFold();
    ASSERT_TRUE(waitUntil([&] { return !home->fold()->folded; }));
}

TEST_F(HomeStateTest, FailedFoldKeepsTheStateAndShowsTheError) {
    home->fold()->foldTool();
    ASSERT_TRUE(waitUntil([&] { return waiting.size() == 1; }));
    answerFold(false);
    // `folded` does not change on failure, so the end of the attempt is seen by `collapsing` going
    // back to false. If it stayed true, the next fold would be ignored as still in flight.
    ASSERT_TRUE(waitUntil([&] { return !home->fold()->collapsing; }));
    EXPECT_FALSE(home->fold()->folded);
    EXPECT_EQ(home->snackText(), QStringLiteral("无法收起窗口"));

    // And the next fold goes through again.
    home->fold()->foldTool();
    ASSERT_TRUE(waitUntil([&] { return waiting.size() == 1; }));
    answerFold();
    ASSERT_TRUE(waitUntil([&] { return home->fold()->folded; }));
}

// The shown text is not part of the waiting list: after two notices one is shown and one waits.
// Moving on from the last leaves an empty text, and a later notice then shows at once.
TEST_F(HomeStateTest, SnackBarsWaitTheirTurn) {
    home->notify(QStringLiteral("一"));
    home->notify(QStringLiteral("二"));
    EXPECT_EQ(home->snackText(), QStringLiteral("一"));
    EXPECT_EQ(home->waitingSnacks().size(), 1u);
    home->nextSnack();
    EXPECT_EQ(home->snackText(), QStringLiteral("二"));
    home->nextSnack();
    EXPECT_EQ(home->snackText(), QString());
    home->notify(QStringLiteral("三"));
    EXPECT_EQ(home->snackText(), QStringLiteral("三"));
}

TEST_F(HomeStateTest, HostCallsWhileTheScreenExists) {
    host.notify(QStringLiteral("dockState"),
                channel::Map{{QStringLiteral("edge"), QStringLiteral("left")}, {QStringLiteral("near"), true}});
    ASSERT_TRUE(waitUntil([&] { return home->fold()->dockEdge.has_value(); }));
    EXPECT_EQ(*home->fold()->dockEdge, QStringLiteral("left"));
    EXPECT_TRUE(home->fold()->dockNear);

    // Only a true "near" counts; a null edge is a floating handle.
    host.notify(QStringLiteral("dockState"),
                channel::Map{{QStringLiteral("edge"), nullptr}, {QStringLiteral("near"), QStringLiteral("yes")}});
    ASSERT_TRUE(waitUntil([&] { return !home->fold()->dockEdge.has_value(); }));
    EXPECT_FALSE(home->fold()->dockNear);

    // Set directly, without a call to the host. Nothing in this test answers a "fold" call, so
    // "reopen" has to clear the flag without waiting for such an answer.
    home->fold()->folded = true;
    host.notify(QStringLiteral("reopen"));
    ASSERT_TRUE(waitUntil([&] { return !home->fold()->folded; }));
    EXPECT_EQ(window.shows, 1);
    EXPECT_EQ(window.focuses, 1);

    // Disposal removes the handler: the host's calls no longer reach the screen.
    home.reset();
    std::optional<channel::Response> answer;
    // The host end still works after the screen is gone, and its call gets a definite
    // NotImplemented response instead of waiting forever.
    host.invoke(QStringLiteral("reopen"), {}, [&](channel::Response response) { answer = std::move(response); });
    ASSERT_TRUE(waitUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->kind, channel::Response::Kind::NotImplemented);
}

TEST_F(HomeStateTest, AutoFoldAfterFiveSecondsUnfocused) {
    window.focused = false;
    home->fold()->autoFoldTick();
    // The first tick without focus only notes the time; folding needs a later tick.
    ASSERT_EQ(home->fold()->unfocusedSince, now);

    now += 3s;
    window.focused = true; // focused meanwhile: the count starts again
    home->fold()->autoFoldTick();
    EXPECT_FALSE(home->fold()->unfocusedSince);
    window.focused = false;
    home->fold()->autoFoldTick();
    const Instant since = now;

    // The count now runs from 3 s after the start. Had the first start been kept, 7.999 s would
    // have passed here and the window would fold.
    now += 4999ms;
    home->fold()->autoFoldTick();
    settle();
    EXPECT_EQ(callsOf("fold"), 0);
    EXPECT_EQ(home->fold()->unfocusedSince, since);

    // Exactly 5000 ms since the second start, so the limit itself already folds. The start time is
    // cleared along with it.
    now += 1ms;
    home->fold()->autoFoldTick();
    EXPECT_FALSE(home->fold()->unfocusedSince);
    ASSERT_TRUE(waitUntil([&] { return callsOf("fold") == 1; }));
    EXPECT_EQ(calls.back().argument, Value(true));
}

TEST_F(HomeStateTest, AutoFoldWaitsForBusyStatesAndTheSetting) {
    window.focused = false;
    // Each entry switches one obstacle on or off. For "autoFold off" and "hidden" the flag is
    // inverted, because there the obstacle is a false value.
    const std::vector<std::pair<const char *, std::function<void(bool)>>> blockers = {
        {"autoFold off", [&](bool on) { store->autoFold = !on; }},
        {"settingsOpen", [&](bool on) { home->settingsOpen = on; }},
        {"sending", [&](bool on) { home->conversation()->sending = on; }},
        {"closing", [&](bool on) { home->closing = on; }},
        {"dragOver", [&](bool on) { home->conversation()->dragOver = on; }},
        {"collapsing", [&](bool on) { home->fold()->collapsing = on; }},
        {"folded", [&](bool on) { home->fold()->folded = on; }},
        {"hidden", [&](bool on) { window.visible = !on; }},
    };
    // Each round starts a count, blocks, and lets 10 s pass, twice what folding needs. If the
    // blocked tick kept the old start, the next round's first tick would find those 10 s gone by
    // and fold.
    for (const auto &[name, block] : blockers) {
        home->fold()->autoFoldTick();
        ASSERT_TRUE(home->fold()->unfocusedSince) << name;
        block(true);
        now += 10s;
        home->fold()->autoFoldTick();
        EXPECT_FALSE(home->fold()->unfocusedSince) << name; // cleared, so the count starts again afterwards
        block(false);
    }
    settle();
    EXPECT_EQ(callsOf("fold"), 0);
}

TEST_F(HomeStateTest, PinToolFlipsAndRemembersOnlyWhenTheWindowAgrees) {
    // The pin starts out on, so the first click asks to turn it off. On refusal the home state and
    // the store must both still say true.
    window.refuseAlwaysOnTop = true;
    home->pinTool();
    ASSERT_TRUE(waitUntil([&] { return !home->snackText().isEmpty(); }));
    EXPECT_EQ(home->snackText(), QStringLiteral("置顶被拒绝"));
    EXPECT_TRUE(home->pinned);
    EXPECT_TRUE(store->pinned);
    EXPECT_FALSE(QFile::exists(store->file())); // nothing saved

    window.refuseAlwaysOnTop = false;
    home->pinTool();
    // One entry after two clicks: the refused request left nothing in the window's record.
    EXPECT_EQ(window.alwaysOnTop, std::vector<bool>{false});
    EXPECT_FALSE(home->pinned);
    EXPECT_FALSE(store->pinned);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(store->file()); }));
    // A second store on the same directory reads the file itself, so the check does not rest on
    // the first store's memory.
    LocalStore reread(dir.path());
    reread.load();
    EXPECT_FALSE(reread.pinned);
}

TEST_F(HomeStateTest, FirstFrameInitializesTheDesktopThenPinsAndShowsTheNotice) {
    store->pinned = false;
    // Built again because the state from SetUp was made before the store's flag was changed.
    home = std::make_unique<QuillnestHomeState>(*store, library, window);
    home->setNotice(QStringLiteral("自动发现暂不可用，请检查本地网络权限：无"));
    home->firstFrame();
    home->firstFrame(); // once only
    EXPECT_EQ(home->snackText(), QStringLiteral("自动发现暂不可用，请检查本地网络权限：无"));
    ASSERT_TRUE(waitUntil([&] { return waiting.size() == 1; }));
    EXPECT_TRUE(window.alwaysOnTop.empty()); // only after the host's answer

    // A failed login entry must not stop the start: pinning still follows, and the error does not
    // join the waiting snack bars.
    waiting.front().error(QStringLiteral("LOGIN"), QStringLiteral("登录项失败")); // ignored
    waiting.pop_front();
    ASSERT_TRUE(waitUntil([&] { return !window.alwaysOnTop.empty(); }));
    EXPECT_EQ(window.alwaysOnTop, std::vector<bool>{false});
    EXPECT_EQ(home->waitingSnacks().size(), 0u);
    EXPECT_EQ(callsOf("initializeDesktop"), 1);
}

TEST_F(HomeStateTest, ExitSavesClosesAndDestroysTheWindow) {
    home->fold()->dockExit();
    ASSERT_TRUE(waitUntil([&] { return window.destroys == 1; }));
    // Checked without waiting: the save has to be finished by the time the window is destroyed.
    EXPECT_TRUE(QFile::exists(store->file()));
}

TEST_F(HomeStateTest, AConversationIsReadOnlyWhileSeenInTheActiveUnfoldedWindow) {
    // Three texts from the phone, none seen yet.
    for (const char *text : {"一", "二", "三"}) phone->append(message(QString::fromUtf8(text)));
    // The user's own message does not count as unread, so four messages give 3.
    phone->append(message(QStringLiteral("mine"))).mine = true;
    home->rebuild();
    EXPECT_EQ(phone->unreadCount(), 3);
    EXPECT_EQ(home->unreadTotal(), 3);
    EXPECT_EQ(window.title, QStringLiteral("(3) 栗舟"));

    // Not selected, not focused, folded: each keeps it unread.
    struct Case {
        const char *name;
        bool select, focused, folded;
    };
    for (const Case &c : {Case{"another friend shown", false, true, false}, Case{"window not active", true, false, false},
                          Case{"folded", true, true, true}}) {
        SCOPED_TRACE(c.name);
        // Assigned directly instead of through select(), so that rebuild() alone decides whether
        // the messages become read.
        home->selected = c.select ? phone : mac;
        window.focused = c.focused;
        home->fold()->folded = c.folded;
        home->rebuild();
        EXPECT_EQ(phone->unreadCount(), 3);
    }

    // Selected in the active unfolded window: read at once, the title plain, and the mark saved.
    home->fold()->folded = false;
    // Rebuilding without focus first leaves the messages unread, so the change below can come only
    // from the window becoming active.
    window.focused = false;
    home->selected = phone;
    home->rebuild();
    window.focused = true;
    // Setting the fake's `focused` field announces nothing, so the signal is sent by hand.
    Q_EMIT window.activeChanged(); // the user comes back to the window
    EXPECT_EQ(phone->unreadCount(), 0);
    EXPECT_EQ(home->unreadTotal(), 0);
    EXPECT_EQ(window.title, QStringLiteral("栗舟"));
    // The saved mark is 4, not 3: it counts messages in the conversation, the user's own included.
    // Each try loads a fresh store, because the save may still be under way.
    ASSERT_TRUE(waitUntil([&] {
        LocalStore saved(dir.path());
        saved.load();
        return saved.peer(phone->id) && saved.peer(phone->id)->readCount == 4;
    }));
}

TEST(NotificationText, NameLatestMessageCountAndActions) {
    auto peer = Peer::create(QString(64, u'e'), QStringLiteral("iPhone"), {}, 0, QStringLiteral("iPhone 15 · iOS"));
    peer->online = true;
    const auto add = [&](std::unique_ptr<ChatMessage> m) -> ChatMessage & {
        // Replaces the random id with one made from the message's index, taken before the append,
        // so ids are predictable and differ within the conversation.
        m->id = QString(47, u'0') + QString::number(peer->messages.size());
        return peer->append(std::move(m));
    };
    add(message(QStringLiteral("早")));
    // A single unread message gives a body without a count line. The generic name "iPhone" gives
    // way to the model's first part.
    DesktopNotifications::Content content = notificationContent(*peer);
    EXPECT_EQ(content.summary, QStringLiteral("iPhone 15"));
    EXPECT_EQ(content.body, QStringLiteral("早"));
    ASSERT_EQ(content.actions.size(), 2);
    EXPECT_EQ(content.actions[0].key, QStringLiteral("default"));
    EXPECT_EQ(content.actions[1].label, QStringLiteral("查看"));

    // A long text is cut at 200 characters, never inside a pair of surrogates.
    const QString emoji = QStringLiteral("😀");
    // The emoji takes two UTF-16 units, at positions 200 and 201 of 202. A cut after 200 would
    // split it, so the whole emoji goes and 199 characters remain before the ellipsis.
    add(message(QString(199, u'长') + emoji + QStringLiteral("尾")));
    EXPECT_EQ(notificationContent(*peer).body, QStringLiteral("2 条新消息\n") + QString(199, u'长') + QStringLiteral("…"));

    // A pending file offer among the unread: "接收" for it; a folder counts its files.
    ChatMessage &file = add(message({}, QStringLiteral("报告.pdf")));
    file.entries.push_back({QStringLiteral("报告.pdf"), 2'500'000, QString(64, u'f'), false});
    file.state = MessageState::pending;
    content = notificationContent(*peer);
    EXPECT_EQ(content.body, QStringLiteral("3 条新消息\n发来文件 报告.pdf · ") + bytes(2'500'000));
    ASSERT_EQ(content.actions.size(), 3);
    // The key carries the message's id, so the action names exactly which offer to accept.
    EXPECT_EQ(content.actions[2].key, QStringLiteral("receive:") + file.id);
    EXPECT_EQ(content.actions[2].label, QStringLiteral("接收"));
    peer->online = false; // as on its card: nothing to receive from while offline
    EXPECT_EQ(notificationContent(*peer).actions.size(), 2);
    peer->online = true;

    ChatMessage &folder = add(message({}, QStringLiteral("相册%2"), true)); // a name is never a format
    // Three entries but "2 个文件": the one whose last field is true is not counted as a file. The
    // "%2" in the name must come out unchanged although numbers and names are put into the same
    // text.
    folder.entries = {{QStringLiteral("相册%2/a.jpg"), 10, QString(64, u'f'), false},
                      {QStringLiteral("相册%2/空"), 0, QString(), true},
                      {QStringLiteral("相册%2/b.jpg"), 20, QString(64, u'f'), false}};
    folder.state = MessageState::pending;
    content = notificationContent(*peer);
    EXPECT_EQ(content.body, QStringLiteral("4 条新消息\n发来文件夹 相册%2 · 2 个文件"));
    EXPECT_EQ(content.actions.size(), 2) << "two offers wait: no single one to accept";

    // Read up to the folder: one offer left unread.
    peer->readCount = 3;
    // Three of the four messages are read, so the count line is gone. The file offer is still
    // pending but no longer unread, which leaves the folder as the single offer, and the action
    // returns with its id.
    content = notificationContent(*peer);
    EXPECT_EQ(content.body, QStringLiteral("发来文件夹 相册%2 · 2 个文件"));
    ASSERT_EQ(content.actions.size(), 3);
    EXPECT_EQ(content.actions[2].key, QStringLiteral("receive:") + folder.id);
}
