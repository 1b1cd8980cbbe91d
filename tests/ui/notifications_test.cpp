// New messages while the conversation is out of sight: desktop notifications through a notification server on a
// private session bus, and the unread marks (badges, bold rows, the handle's dot, the window's title) driven with
// real X input against quillnest-cli peers on loopback.

#include "CliPeer.h"
#include "UiDriver.h"

#include "FakeDesktop.h"
#include "TestSupport.h"
#include "core/engine/LanEngine.h"
#include "core/models/Ids.h"
#include "core/store/LocalStore.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"
#include "ui/common/Labels.h"
#include "ui/home/QuillnestHomeState.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QFile>
#include <QQmlEngine>
#include <QRasterWindow>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qn::test {
namespace {

// The badge's text on a friend's row; "" when it shows none.
QString badgeOf(const UiDriver &ui, const QString &peerId) {
    // A missing row gives the same empty string as a row without a badge, so an empty result
    // proves something only when the row is known to be there. The restart test waits for a row
    // before it asks.
    QQuickItem *row = rowOfPeer(ui, peerId);
    return row ? textOf(childNamed(row, u"unreadBadge"_qs)) : QString();
}

// A row or summary that can't be found also gives false, so expecting false does not by itself
// prove that the row is drawn in regular weight.
bool summaryBold(const UiDriver &ui, const QString &peerId) {
    QQuickItem *row = rowOfPeer(ui, peerId);
    QQuickItem *summary = row ? childNamed(row, u"friendSummary"_qs) : nullptr;
    return summary && summary->property("font").value<QFont>().bold();
}

// The read mark the state file holds for a peer; -1 when the file or the peer is not there.
qint64 storedReadCount(const QString &dataFolder, const QString &peerId) {
    // The file is opened anew on each call, so waitUntil can poll this function while the
    // application is still saving.
    QFile file(dataFolder + u"/state.json"_qs);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    // Text that does not parse, or a state without "peers" or an "id", throws a Json::exception.
    // Caught here, it becomes -1, and a polling caller simply tries again.
    try {
        const Json state = Json::parse(file.readAll().toStdString());
        for (const Json &peer : state.at("peers"))
            if (peer.at("id") == peerId.toStdString()) return peer.value("readCount", qint64(-1));
    } catch (const Json::exception &) {}
    return -1;
}

// ASSERT_TRUE needs a function that returns void, and it leaves only this function: after a failed
// copy the caller still goes on.
void copyFolder(const QString &from, const QString &to) {
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // The part of the path below `from` is kept. With `from` "/a" and the file "/a/outbox/x",
        // "/outbox/x" is added to `to`. Give both folders without a trailing slash, or the
        // separator is lost.
        const QString target = to + source.mid(from.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        // QFile::copy refuses to overwrite, so a file already at the target has to go first.
        QFile::remove(target);
        ASSERT_TRUE(QFile::copy(source, target)) << source.toStdString();
    }
}

// Counts the lines Qt logs that contain a text, for as long as it lives.
class LogCounter {
public:
    // The text and the count are set before the handler is installed, because messages may arrive
    // right after that. Keep only one counter alive at a time: a second one would store handle
    // itself as the previous handler, and handle would then call itself without end.
    explicit LogCounter(QString text) {
        s_text = std::move(text);
        s_count = 0;
        s_previous = qInstallMessageHandler(&LogCounter::handle);
    }
    ~LogCounter() { qInstallMessageHandler(s_previous); }
    int count() const { return s_count; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (message.contains(s_text)) ++s_count;
        // Passing the message on keeps the log output as it was; the counter only listens.
        if (s_previous) s_previous(type, context, message);
    }
    // Static because qInstallMessageHandler takes a plain function pointer, which can't carry an
    // object. The state is therefore shared by the whole process.
    static inline QString s_text;
    static inline int s_count = 0;
    static inline QtMessageHandler s_previous = nullptr;
};

// The helpers depend on an order: prepare() writes the state file, launch() starts the application
// on it and fills the pointers, and only then can pair(), textFrom() and fold() be used.
class Notifications : public ::testing::Test {
protected:
    // Held by pointer so that the restart test can destroy the running application and start
    // another within one test.
    std::unique_ptr<UiDriver> ui = std::make_unique<UiDriver>();
    const QString adaId = QString(64, u'a');
    // These three point into the running application and are not owned here. They are null before
    // launch() and stale after ui.reset(), until launch() sets them again.
    LocalStore *store = nullptr;
    LanEngine *engine = nullptr;
    QuillnestHomeState *home = nullptr;

    // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without the tools
    // reports a skip and not a failure.
    void SetUp() override {
        if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
        if (privateSessionBusAddress().isEmpty()) GTEST_SKIP() << "no private session bus (dbus-daemon missing)";
    }

    // An offline friend, Ada, with `adaUnread` texts not yet seen.
    void prepare(int adaUnread) {
        // A store of its own, alive only in this function, writes the file that the application
        // later loads. Changing the fixture after launch() would not reach the running store
        // through this object.
        LocalStore fixture(ui->dataFolder());
        fixture.recover();
        fixture.load();
        fixture.autoFold = false;
        // No device of these tests listens on port 9, so Ada stays offline while the peers come
        // and go.
        Peer &ada = fixture.append(Peer::create(adaId, u"Ada"_qs, u"127.0.0.1"_qs, 9, u"ThinkPad · Linux"_qs));
        for (int i = 0; i < adaUnread; ++i) {
            auto message = std::make_unique<ChatMessage>();
            message->id = newId();
            message->createdAt = Clock::now();
            message->text = u"Ada 的第 %1 条"_qs.arg(i + 1);
            message->state = MessageState::delivered;
            ada.append(std::move(message));
        }
        // With the read mark at 0 each text appended above is unread: prepare(120) leads to the
        // badge "99+" and the title "(120) 栗舟".
        ada.readCount = 0;
        run(fixture.save());
    }

    // A failed ASSERT leaves only launch(), not the test that called it. The wait for the
    // workspace comes first because the engine and the store are taken from a start-up that has
    // finished.
    void launch() {
        ui->launch();
        ASSERT_NE(ui->waitFor(u"homeWorkspace"_qs), nullptr);
        // Reaches the application's own objects through the QML engine, so the tests compare what
        // is on screen with the live store and not with a copy.
        auto *root = ui->window().engine()->findChild<BootstrapState *>(u"bootstrapState"_qs);
        ASSERT_NE(root, nullptr);
        engine = root->startup().engine();
        store = root->startup().store();
        home = root->home();
        ASSERT_NE(home, nullptr);
        // A selected conversation counts as read only in an active window, so the tests must start
        // from an active one.
        ASSERT_TRUE(waitUntil([&] { return ui->window().isActive(); }, 5s));
    }

    // The peer makes the connection, using the id and port the running engine reports; this is why
    // launch() has to come before.
    void pair(CliPeer &peer) {
        ASSERT_TRUE(peer.started());
        const Json profile = engine->profile();
        const Json connected = peer.command(
            Json{{"cmd", "connect"}, {"host", "127.0.0.1"}, {"id", profile["id"]}, {"port", engine->port()}});
        ASSERT_TRUE(connected.value("online", false)) << connected.dump();
        // The row is checked first, so the store is asked for the peer only once the window
        // already lists it. Later clicks need the row as well as the connection.
        ASSERT_TRUE(waitUntil([&] { return rowOfPeer(*ui, peer.id()) && store->peer(peer.id())->online; }, 20s));
    }

    QString appId() const { return QString::fromStdString(engine->profile()["id"].get<std::string>()); }

    // A text from the peer, once the window holds it.
    QString textFrom(CliPeer &peer, const QString &text) {
        // The reply lists the ids of the messages it made, and the first one is used to find the
        // same message in the application's store.
        const Json sent = peer.command(Json{{"cmd", "sendText"}, {"peer", appId().toStdString()}, {"text", text.toStdString()}});
        // EXPECT and not ASSERT, since this function returns a value and ASSERT would need a void
        // return.
        EXPECT_TRUE(sent.value("ok", false)) << sent.dump();
        const QString id = sent.contains("messages") ? QString::fromStdString(sent["messages"][0].get<std::string>()) : QString();
        // Arrival in the store is all this waits for. A notification or badge may follow later, so
        // the tests wait for those on their own.
        EXPECT_TRUE(waitUntil([&] { return store->peer(peer.id())->message(id) != nullptr; }, 20s)) << text.toStdString();
        return id;
    }

    // Both the state and the handle are required, because the flag alone does not show that the
    // handle has been built.
    bool isFolded() const { return home->fold()->folded && ui->item(u"dockHandle"_qs); }

    void fold() {
        ui->xclick(ui->waitFor(u"foldTool"_qs));
        ASSERT_TRUE(waitUntil([&] { return isFolded(); }, 5s));
        // Window changes in X are asynchronous, so a pause follows before the next step relies on
        // the folded window.
        ui->settle(400ms);
    }
};

// One long scenario in which each part starts from the state the part before left: who is
// selected, what is unread and how many notifications have been sent. Moving or removing a part
// changes the counts that follow.
TEST_F(Notifications, ANotificationPerFriendReplacedOpenedAnsweredAndTurnedOff) {
    FakeNotifications server;
    // Ada has no messages here, so the title counts the peer's texts alone. She is needed as the
    // other friend to select when the peer's conversation must be out of sight.
    prepare(0);
    launch();
    CliPeer peer;
    pair(peer);
    const QString name = store->peer(peer.id())->displayName();

    // Folded: a text is notified, with the app's name and icon, the friend's name and the text.
    fold();
    const QString firstText = textFrom(peer, u"你好，在吗？"_qs);
    ASSERT_TRUE(waitUntil([&] { return server.notified.size() == 1; }, 5s));
    // A copy, because `notified` grows with later messages and a reference into it might not stay
    // valid.
    const FakeNotifications::Notification first = server.notified.front();
    EXPECT_EQ(first.appName, u"栗舟"_qs);
    // In the desktop notification protocol a replaced id of 0 asks for a new notification.
    EXPECT_EQ(first.replacesId, 0u);
    // The protocol allows an icon name from the theme or a file, and either is accepted here.
    EXPECT_TRUE(first.appIcon == u"com.mossgrid.quillnest"_qs || QFileInfo(first.appIcon).isFile()) << first.appIcon.toStdString();
    EXPECT_EQ(first.summary, name);
    EXPECT_EQ(first.body, u"你好，在吗？"_qs);
    // Actions are a flat list of key and label pairs. "default" is the key for a click on the
    // notification itself, "view" the one for its button.
    EXPECT_EQ(first.actions, (QStringList{u"default"_qs, u"查看"_qs, u"view"_qs, u"查看"_qs}));
    EXPECT_EQ(first.hints.value(u"desktop-entry"_qs).toString(), u"com.mossgrid.quillnest"_qs);
    EXPECT_NE(ui->item(u"unreadDot"_qs), nullptr) << "the handle shows no dot";
    EXPECT_EQ(ui->window().title(), u"(1) 栗舟"_qs);

    // Two more: the same notification, replaced, with the count.
    textFrom(peer, u"第二条"_qs);
    textFrom(peer, QString(2500, u'长')); // a bubble taller than the list
    ASSERT_TRUE(waitUntil([&] { return server.notified.size() == 3; }, 5s));
    for (int i = 1; i < 3; ++i) EXPECT_EQ(server.notified[i].replacesId, first.id);
    // Of the 2500 characters the body keeps 200 and an ellipsis, below a line with the count of 3.
    EXPECT_EQ(server.notified[2].body, u"3 条新消息\n"_qs + QString(200, u'长') + u"…"_qs);
    EXPECT_EQ(ui->window().title(), u"(3) 栗舟"_qs);
    ui->screenshot(u"notify-01-handle-dot"_qs);

    // "查看": the window unfolds with that friend's conversation at its first unread message, and it is read.
    server.invoke(first.id, u"view"_qs);
    ASSERT_TRUE(waitUntil([&] { return !home->fold()->folded && ui->item(u"conversationPane"_qs); }, 10s));
    // The folded state changes before the window has its new size. A width above 300 can't be the
    // narrow handle, so this waits for the real window.
    ASSERT_TRUE(waitUntil([&] { return ui->window().width() > 300 && ui->window().isActive(); }, 10s))
        << ui->window().width() << "x" << ui->window().height();
    EXPECT_EQ(home->selectedId(), peer.id());
    EXPECT_TRUE(rowOfPeer(*ui, peer.id())->property("selected").toBool());
    const QRect frame = frameOf(ui->window());
    EXPECT_GE(frame.width(), 640);
    EXPECT_GE(frame.height(), 460);
    // The title loses its count only when the messages have been marked read, so this wait also
    // covers the badge and unreadCount() below.
    ASSERT_TRUE(waitUntil([&] { return ui->window().title() == u"栗舟"_qs; }, 5s)) << ui->window().title().toStdString();
    EXPECT_EQ(badgeOf(*ui, peer.id()), QString());
    EXPECT_EQ(store->peer(peer.id())->unreadCount(), 0);
    // The first of the three is in view, at the top, though the last one is long.
    QQuickItem *list = ui->waitFor(u"messageList"_qs);
    // The row's place is measured in the list's own coordinates, so the scroll position counts.
    // Had the list gone to its end, the long third text would have pushed this row out above the
    // top. The row can be null while the list has not built it.
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *row = messageRow(*ui, firstText);
        if (!row) return false;
        const QRectF inList = row->mapRectToItem(list, QRectF(0, 0, row->width(), row->height()));
        return inList.top() >= 0 && inList.top() < 40;
    }, 5s)) << "the first unread message is not at the top of the list";
    ui->screenshot(u"notify-02-viewed"_qs);

    // While the conversation is in view: nothing is notified, nothing stays unread.
    const auto before = server.notified.size();
    textFrom(peer, u"看得见的时候"_qs);
    // Something that must not happen can't be waited for. The text is already in the store, and a
    // fixed pause gives a wrong notification time to show up.
    ui->settle(500ms);
    EXPECT_EQ(server.notified.size(), before);
    EXPECT_EQ(store->peer(peer.id())->unreadCount(), 0);

    // Another friend shown: an offer is notified with "接收", which starts the download.
    ui->xclick(rowOfPeer(*ui, adaId));
    ASSERT_TRUE(waitUntil([&] { return home->selectedId() == adaId; }, 5s));
    const QString notePath = peer.home() + u"/note.txt"_qs;
    {
        // The inner scope closes the file, so its 12 bytes are on disk before the peer is told to
        // offer it.
        QFile note(notePath);
        ASSERT_TRUE(note.open(QIODevice::WriteOnly));
        note.write("twelve bytes");
    }
    const Json offered = peer.command(Json{{"cmd", "sendPaths"}, {"peer", appId().toStdString()},
                                           {"paths", Json::array({notePath.toStdString()})}});
    ASSERT_TRUE(offered.value("ok", false)) << offered.dump();
    const QString offer = QString::fromStdString(offered["messages"][0].get<std::string>());
    ASSERT_TRUE(waitUntil([&] { return server.notified.size() == before + 1; }, 10s));
    const FakeNotifications::Notification offerNote = server.notified.back();
    EXPECT_EQ(offerNote.replacesId, 0u) << "the viewed notification had gone; a new one is made";
    EXPECT_EQ(offerNote.body, u"发来文件 note.txt · "_qs + bytes(12));
    // The key of the receive action carries the message's id, which tells the application which
    // offer to accept when the key comes back.
    EXPECT_EQ(offerNote.actions, (QStringList{u"default"_qs, u"查看"_qs, u"view"_qs, u"查看"_qs,
                                              u"receive:"_qs + offer, u"接收"_qs}));
    server.invoke(offerNote.id, u"receive:"_qs + offer);
    // The pointer is taken once and polled, so the wait below sees the state change in the store's
    // own message.
    ChatMessage *incoming = store->peer(peer.id())->message(offer);
    ASSERT_NE(incoming, nullptr);
    ASSERT_TRUE(waitUntil([&] { return incoming->state == MessageState::completed; }, 20s)) << stateName(incoming->state).toStdString();
    ASSERT_TRUE(incoming->savedPath.has_value());
    EXPECT_TRUE(QFile::exists(*incoming->savedPath));
    EXPECT_EQ(home->selectedId(), adaId) << "receiving leaves the window as it was";

    // Reading the conversation closes its notification.
    textFrom(peer, u"收到了吗"_qs);
    ASSERT_TRUE(waitUntil([&] { return server.notified.size() == before + 2; }, 10s));
    const uint pendingId = server.notified.back().id;
    // Receiving the file did not open the conversation, so the offer is still unread and makes 2
    // with this text.
    EXPECT_EQ(server.notified.back().body, u"2 条新消息\n收到了吗"_qs) << "the offer and the text count";
    ui->xclick(rowOfPeer(*ui, peer.id()));
    ASSERT_TRUE(waitUntil([&] { return server.closed.contains(pendingId); }, 5s));
    EXPECT_EQ(ui->window().title(), u"栗舟"_qs);

    // 查看 while a panel covers the workspace: the panel goes and the conversation shows, read.
    ui->xclick(rowOfPeer(*ui, adaId));
    ASSERT_TRUE(waitUntil([&] { return home->selectedId() == adaId; }, 5s));
    textFrom(peer, u"面板开着的时候"_qs);
    ASSERT_TRUE(waitUntil([&] { return server.notified.size() == before + 3; }, 10s));
    ui->xclick(ui->item(u"directFooter"_qs));
    ASSERT_TRUE(waitUntil([&] { return ui->opened("addressesPanel"); }, 5s));
    // The latest notification is used because the one before was closed when its conversation was
    // read.
    server.invoke(server.notified.back().id, u"view"_qs);
    ASSERT_TRUE(waitUntil([&] { return ui->closed("addressesPanel") && home->selectedId() == peer.id(); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return store->peer(peer.id())->unreadCount() == 0; }, 5s));

    // Turned off: nothing more is notified, and the marks still count.
    // With the keyboard alone: Tab until the switch has the focus; it scrolls into view before Space turns it off.
    ui->xclick(ui->waitFor(u"settingsTool"_qs));
    ASSERT_TRUE(waitUntil([&] { return ui->opened("settingsDialog"); }, 5s));
    QQuickItem *toggle = nullptr;
    // Should several items have this name, the last one is taken.
    for (QQuickItem *item : ui->items(u"notificationsSwitch"_qs)) toggle = item;
    ASSERT_NE(toggle, nullptr);
    // The limit of 15 ends the loop when the focus never arrives, and the assertion after it then
    // reports the failure.
    for (int i = 0; i < 15 && !toggle->hasActiveFocus(); ++i) {
        ui->xkeys(u"Tab"_qs);
        ui->settle(150ms);
    }
    ASSERT_TRUE(toggle->hasActiveFocus()) << "Tab never reached the switch";
    QQuickItem *scroll = ui->item(u"settingsScroll"_qs);
    // The switch's rectangle in the coordinates of the scroll area: it must lie completely between
    // 0 and that area's height.
    const QRectF shown = toggle->mapRectToItem(scroll, QRectF(0, 0, toggle->width(), toggle->height()));
    EXPECT_TRUE(shown.top() >= 0 && shown.bottom() <= scroll->height())
        << "the focused switch is out of view: y " << shown.y() << " of " << scroll->height();
    // Space toggles, so the switch has to be on beforehand for the key press to turn it off.
    EXPECT_TRUE(toggle->property("checked").toBool());
    ui->xkeys(u"space"_qs);
    ASSERT_TRUE(waitUntil([&] { return !store->notifications; }, 5s));
    ui->screenshot(u"notify-03-setting-off"_qs);
    ui->xkeys(u"Escape"_qs);
    ASSERT_TRUE(waitUntil([&] { return ui->closed("settingsDialog"); }, 5s));
    // The peer's conversation was showing. Without this change the next text would be read at
    // once, and a missing notification would prove nothing.
    ui->xclick(rowOfPeer(*ui, adaId));
    ASSERT_TRUE(waitUntil([&] { return home->selectedId() == adaId; }, 5s));
    const auto count = server.notified.size();
    textFrom(peer, u"不必通知"_qs);
    ui->settle(500ms);
    EXPECT_EQ(server.notified.size(), count);
    EXPECT_EQ(badgeOf(*ui, peer.id()), u"1"_qs);
    // Kept in the state file.
    ASSERT_TRUE(waitUntil([&] {
        QFile file(ui->dataFolder() + u"/state.json"_qs);
        // A file without the key gives the default true, so only a stored false ends the wait.
        return file.open(QIODevice::ReadOnly) && Json::parse(file.readAll().toStdString()).value("notifications", true) == false;
    }, 5s));
}

TEST_F(Notifications, UnreadBadgesBoldRowsTitleAndDotStayReadAfterARestart) {
    LogCounter unavailable(u"desktop notifications unavailable"_qs); // no notification server on this bus
    prepare(120);
    launch();
    // The badge stops at "99+" while the title gives the exact sum.
    EXPECT_EQ(badgeOf(*ui, adaId), u"99+"_qs);
    EXPECT_TRUE(summaryBold(*ui, adaId));
    EXPECT_EQ(ui->window().title(), u"(120) 栗舟"_qs);

    CliPeer first, second;
    pair(first);
    pair(second);
    textFrom(first, u"一"_qs);
    textFrom(first, u"二"_qs);
    textFrom(second, u"三"_qs);
    ASSERT_TRUE(waitUntil([&] { return badgeOf(*ui, first.id()) == u"2" && badgeOf(*ui, second.id()) == u"1"; }, 5s))
        << badgeOf(*ui, first.id()).toStdString() << " / " << badgeOf(*ui, second.id()).toStdString();
    EXPECT_TRUE(summaryBold(*ui, first.id()));
    // The title adds up all friends: 120 from Ada, 2 from the first peer and 1 from the second
    // make 123.
    EXPECT_EQ(ui->window().title(), u"(123) 栗舟"_qs);
    ui->screenshot(u"unread-01-badges"_qs);

    // A click reads the conversation: its badge and bold go, the title counts the rest.
    ui->xclick(rowOfPeer(*ui, first.id()));
    ASSERT_TRUE(waitUntil([&] { return badgeOf(*ui, first.id()).isEmpty(); }, 5s));
    EXPECT_FALSE(summaryBold(*ui, first.id()));
    EXPECT_EQ(badgeOf(*ui, second.id()), u"1"_qs);
    // Reading the first peer's 2 texts leaves 123 - 2 = 121.
    EXPECT_EQ(ui->window().title(), u"(121) 栗舟"_qs);

    // The keyboard alone: from the search field Down reaches the rows, Down moves, Return opens.
    ui->xclick(ui->item(u"searchField"_qs));
    // The first Down moves from the field to the row shown, the second to the next one. This needs
    // the second peer to be listed right below the first.
    ui->xkeys(u"Down Down Return"_qs); // from the friend shown (the first), one row down
    ASSERT_TRUE(waitUntil([&] { return home->selectedId() == second.id(); }, 5s)) << home->selectedId().toStdString();
    ASSERT_TRUE(waitUntil([&] { return badgeOf(*ui, second.id()).isEmpty(); }, 5s));
    EXPECT_EQ(ui->window().title(), u"(120) 栗舟"_qs);
    ui->xclick(rowOfPeer(*ui, first.id()));
    ASSERT_TRUE(waitUntil([&] { return home->selectedId() == first.id(); }, 5s));

    // Selected but in a window that is not active: unread until the window is used again.
    QRasterWindow other;
    other.resize(200, 120);
    other.setPosition(40, 40);
    other.show();
    other.requestActivate();
    // Until the other window is really active the main window may still be, and the text would be
    // read on arrival.
    ASSERT_TRUE(waitUntil([&] { return other.isActive(); }, 5s));
    textFrom(first, u"你不在的时候"_qs);
    ASSERT_TRUE(waitUntil([&] { return badgeOf(*ui, first.id()) == u"1"; }, 5s));
    // One click in the main window makes it active again, and that alone reads the selected
    // conversation.
    ui->xclick(ui->item(u"composer"_qs));
    ASSERT_TRUE(waitUntil([&] { return badgeOf(*ui, first.id()).isEmpty(); }, 5s));
    other.hide();

    // Folded: the handle's dot; unfolded again by a click.
    fold();
    // Both peers have been read by now; the dot is there for Ada's 120 texts.
    QQuickItem *dot = ui->item(u"unreadDot"_qs);
    ASSERT_NE(dot, nullptr);
    const QImage handle = ui->screenshot(u"unread-02-handle-dot"_qs);
    // The centre is in logical units and the picture in device pixels, hence the factor: a centre
    // at x 20 with a ratio of 2 is pixel 40.
    const QPointF centre = dot->mapToScene(QPointF(dot->width() / 2, dot->height() / 2));
    const qreal ratio = ui->window().devicePixelRatio();
    EXPECT_EQ(handle.pixelColor(int(centre.x() * ratio), int(centre.y() * ratio)).name(), u"#e53935"_qs);
    ui->xclick(ui->item(u"dockHandle"_qs));
    ASSERT_NE(ui->waitFor(u"homeWorkspace"_qs, 5s), nullptr);
    EXPECT_LE(unavailable.count(), 1) << "the missing notification server is logged more than once";

    // A restart: what was read stays read.
    const int firstCount = int(store->peer(first.id())->messages.size());
    // The mark is a number of messages, so a conversation read to its end has a mark equal to its
    // size. Waiting for it on disk matters, because the folder is copied next and a later save
    // would be missed.
    ASSERT_TRUE(waitUntil([&] { return storedReadCount(ui->dataFolder(), first.id()) == firstCount; }, 5s));
    const QString oldData = ui->dataFolder();
    // Each driver has its own data folder, so the files rest here between the two runs and do not
    // depend on the old driver's folder.
    QTemporaryDir keep;
    copyFolder(oldData, keep.path());
    // The first application is gone before the second is created; assigning directly would have
    // both alive for a moment.
    ui.reset();
    ui = std::make_unique<UiDriver>();
    copyFolder(keep.path(), ui->dataFolder());
    // Starts on the copied files and sets store, engine and home again, which pointed into the old
    // application.
    launch();
    ASSERT_TRUE(waitUntil([&] { return rowOfPeer(*ui, second.id()) != nullptr; }, 5s));
    EXPECT_EQ(badgeOf(*ui, first.id()), QString());
    EXPECT_EQ(badgeOf(*ui, second.id()), QString());
    EXPECT_EQ(badgeOf(*ui, adaId), u"99+"_qs);
    EXPECT_EQ(ui->window().title(), u"(120) 栗舟"_qs);
    ui->screenshot(u"unread-03-after-restart"_qs);
}

// A real notification daemon (dunst, a Debian package) on the private bus, drawing on the test's display.
TEST_F(Notifications, ARealDaemonShowsTheNotificationAndItsClickOpensTheConversation) {
    const QString dunst = QStandardPaths::findExecutable(u"dunst"_qs);
    if (dunst.isEmpty()) GTEST_SKIP() << "dunst is not installed (scripts/deps installs it)";
    QTemporaryDir config;
    {
        QFile rc(config.filePath(u"dunstrc"_qs));
        ASSERT_TRUE(rc.open(QIODevice::WriteOnly));
        // Two settings matter to the checks below: the background colour is searched for in the
        // screen picture, and a timeout of 0 keeps the notification up until it is clicked.
        rc.write("[global]\n"
                 "origin = top-right\noffset = 24x24\nwidth = 380\nfont = Noto Sans CJK SC 11\n"
                 "frame_width = 1\nframe_color = \"#AEBFA7\"\ncorner_radius = 8\npadding = 12\nhorizontal_padding = 12\n"
                 "icon_position = left\nmin_icon_size = 48\nmax_icon_size = 48\nmarkup = full\n"
                 "format = \"<b>%s</b>\\n%b\"\nmouse_left_click = do_action, close_current\n"
                 "[urgency_normal]\nbackground = \"#F4F7F2\"\nforeground = \"#1F2A22\"\ntimeout = 0\n");
    }
    QProcess daemon;
    daemon.setProgram(dunst);
    daemon.setArguments({u"-config"_qs, config.filePath(u"dunstrc"_qs)});
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.start();
    ASSERT_TRUE(daemon.waitForStarted(5000));
    // A started process has not necessarily claimed its bus name yet. The application is launched
    // only after the name is owned.
    const auto owned = [] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(u"org.freedesktop.Notifications"_qs).value();
    };
    ASSERT_TRUE(waitUntil(owned, 10s)) << "dunst did not take the notification service";

    prepare(0);
    launch();
    CliPeer peer;
    pair(peer);
    fold();
    // The & and the angle brackets have a meaning in markup, which the configuration above turns
    // on for the daemon.
    textFrom(peer, u"晚上七点在楼下见，记得带上那份报告 & <资料>"_qs);

    // Its window appears in the top right corner, drawn in its background colour.
    QRect shown;
    ASSERT_TRUE(waitUntil([&] {
        QProcess search;
        search.start(u"xdotool"_qs, {u"search"_qs, u"--onlyvisible"_qs, u"--classname"_qs, u"Dunst"_qs,
                                     u"getwindowgeometry"_qs, u"--shell"_qs, u"%@"_qs});
        search.waitForFinished(5000);
        const QString out = QString::fromUtf8(search.readAllStandardOutput());
        // The output has lines such as "WIDTH=380", which become entries by name. With no window
        // found the values are 0, the rectangle stays too small and the poll goes on.
        QHash<QString, int> values;
        for (const QString &line : out.split(u'\n'))
            if (const auto eq = line.indexOf(u'='); eq > 0) values[line.left(eq)] = line.mid(eq + 1).toInt();
        shown = QRect(values.value(u"X"_qs), values.value(u"Y"_qs), values.value(u"WIDTH"_qs), values.value(u"HEIGHT"_qs));
        return shown.width() > 100 && shown.height() > 30;
    }, 10s)) << "no notification window";
    ui->settle(500ms);
    // Grabbing window 0 takes the whole screen, so the position from xdotool can be used directly
    // as pixel coordinates.
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QByteArray folder = qgetenv("QUILLNEST_SCREENSHOTS");
    if (!folder.isEmpty()) {
        QDir().mkpath(QString::fromLocal8Bit(folder));
        screen.save(QString::fromLocal8Bit(folder) + u"/notify-04-real-daemon.png"_qs);
    }
    const QScreen *primary = QGuiApplication::primaryScreen();
    EXPECT_GT(shown.left(), primary->geometry().width() / 2) << "not in the top right";
    EXPECT_LT(shown.top(), 100);
    int background = 0, ink = 0;
    // Every second pixel in both directions is enough to find the colours and reads only a quarter
    // of the area.
    for (int y = shown.top(); y < shown.bottom(); y += 2)
        for (int x = shown.left(); x < shown.right(); x += 2) {
            const QColor c = screen.pixelColor(x, y);
            // The background must match exactly. Text edges are blended, so anything with a
            // lightness below 120 counts as ink; the configured text colour itself has about 36.
            if (c == QColor(0xF4, 0xF7, 0xF2)) ++background;
            else if (c.lightness() < 120) ++ink;
        }
    EXPECT_GT(background, 0) << "the notification is not drawn in its colours";
    EXPECT_GT(ink, 30) << "no text drawn in the notification";

    // A left click on it (do_action): the window unfolds with the conversation.
    QProcess::execute(u"xdotool"_qs, {u"mousemove"_qs, QString::number(shown.center().x()),
                                      QString::number(shown.center().y()), u"click"_qs, u"1"_qs});
    // The left click runs the notification's default action, so this checks the way through the
    // daemon that the fake server's "view" does not.
    ASSERT_TRUE(waitUntil([&] { return !home->fold()->folded && home->selectedId() == peer.id(); }, 10s));
    ASSERT_TRUE(waitUntil([&] { return ui->window().title() == u"栗舟"_qs; }, 10s)) << ui->window().title().toStdString();

    daemon.terminate();
    // Waiting for the end frees the bus name and keeps the process object from being destroyed
    // while the daemon still runs.
    daemon.waitForFinished(5000);
}

} // namespace
} // namespace qn::test
