// The conversation with a real peer: quillnest-cli in its own process on loopback, the real window driven by real
// X input, a recording xdg-open and a fake file manager and desktop portal on a private session bus.

#include "CliPeer.h"
#include "UiDriver.h"

#include "Devices.h"
#include "FakeDesktop.h"
#include "TestSupport.h"
#include "core/models/Ids.h"
#include "core/store/LocalStore.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"

#include <QCryptographicHash>
#include <QDir>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlEngine>
#include <QThread>
#include <QUrl>

#include <functional>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qn::test {
namespace {

// A part of a message's bubble: "cardState", "cardProgress", "cardAction_receive", …
QQuickItem *inMessage(const UiDriver &ui, const QString &messageId, const QString &name) {
    // The search starts at the message's own row because all cards use the same part names. Hidden
    // parts are not found, so null also tells that a button or bar is not on show.
    return childNamed(messageRow(ui, messageId), name);
}

// Waits until the message list has stopped moving: a new row or a grown card sends it to the end on the next
// turn of the event loop, and a user aims at what stands still.
void settleList(UiDriver &ui) {
    // Returns at once when no conversation is open. If the list is still moving after 5 s, it
    // returns without a failure, and the caller's own checks decide.
    QQuickItem *list = ui.item(QStringLiteral("messageList"));
    if (!list) return;
    // No reading yet. A list resting at 0 therefore needs two looks: the first compares 0 with -1
    // and waits, the second compares 0 with 0 and ends.
    double last = -1;
    waitUntil(
        [&] {
            const double y = list->property("contentY").toDouble();
            // An unchanged position is not enough: a list that follows its end but is not there
            // yet is about to jump, so it must be at the end or not following.
            const bool still = y == last && !list->property("moving").toBool() &&
                               (list->property("atYEnd").toBool() || !list->property("following").toBool());
            last = y;
            // Puts time between two looks; taken back to back, they could read the same position
            // in the middle of a movement.
            if (!still) ui.settle(std::chrono::milliseconds(60));
            return still;
        },
        std::chrono::seconds(5));
}

// Presses a button of a message's card once the list stands still.
void pressCard(UiDriver &ui, const QString &messageId, const QString &key) {
    // `key` is the end of the button's object name: "receive" presses cardAction_receive. Settling
    // comes before the lookup, so the button and its place are those of the list at rest.
    settleList(ui);
    ui.xclick(inMessage(ui, messageId, u"cardAction_"_qs + key));
}

// Scrolls the conversation up with the wheel until the item is wholly in view, as a user would before pressing it.
QQuickItem *scrollTo(UiDriver &ui, const std::function<QQuickItem *()> &find) {
    QQuickItem *list = ui.item(QStringLiteral("messageList"));
    if (!list) return nullptr;
    // Gives up after 40 turns of the wheel. `find` is asked again on each turn, so a row that the
    // list creates on the way up is still picked up.
    for (int i = 0; i < 40; ++i) {
        settleList(ui);
        QQuickItem *item = find();
        if (item) {
            // Measures the item in the list's own coordinates and wants all of it inside. In a
            // list 600 high, an item 30 high at y = -10 is cut off at the top, so the wheel turns
            // once more.
            const QRectF inList = item->mapRectToItem(list, QRectF(0, 0, item->width(), item->height()));
            if (QRectF(0, 0, list->width(), list->height()).contains(inList)) return item;
        }
        // Goes up and not down, so callers start from the end of the conversation or from a place
        // below the item.
        ui.xwheel(list, /*up=*/true);
    }
    ADD_FAILURE() << "never came into view";
    return nullptr;
}

// Empty while the card does not exist, so a waitUntil on a certain text simply keeps polling until
// the card is there.
QString stateText(const UiDriver &ui, const QString &messageId) {
    return textOf(inMessage(ui, messageId, QStringLiteral("cardState")));
}

// The SHA-256 as 64 lowercase hex digits, read from the file in pieces; empty when the file cannot
// be opened.
QByteArray digestOf(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// Looks in the list that the peer's process reports, so it tells the other side's view of a
// message. Empty while the peer does not have it, which lets callers poll.
QString messageState(const Json &messages, const QString &id) {
    for (const Json &m : messages)
        if (m.value("id", "") == id.toStdString()) return QString::fromStdString(m.value("state", ""));
    return {};
}

// SetUp only writes the data folder; the test calls launch() itself, once its fake desktop
// services are in place. `store` and `engine` belong to the running application and are null
// before that.
class Conversation : public ::testing::Test {
protected:
    UiDriver ui;
    QString officeId = QString(64, u'c');
    QString officeOffer;
    LocalStore *store = nullptr;
    LanEngine *engine = nullptr;

    void SetUp() override {
        if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
        clearHelloLimit();
        // An offline friend with a file it offered earlier.
        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.load();
        fixture.autoFold = false;
        Peer &office =
            fixture.append(Peer::create(officeId, u"Office"_qs, u"127.0.0.1"_qs, 9, u"OptiPlex · Windows"_qs));
        auto offer = std::make_unique<ChatMessage>();
        // The same id goes into the message and the fixture, so the test can find this card again
        // later.
        offer->id = officeOffer = newId();
        offer->createdAt = Clock::now();
        offer->name = u"minutes.docx"_qs;
        // The manifest describes a file that exists nowhere on disk. The record is enough, as this
        // offer is shown but not received.
        offer->entries.push_back(ManifestEntry{u"minutes.docx"_qs, 48213, QString(64, u'e'), false});
        offer->state = MessageState::pending;
        // The store owns the message from here on; `offer` is empty after the move.
        office.append(std::move(offer));
        run(fixture.save());
    }

    void launch() {
        ui.launch();
        ASSERT_NE(ui.waitFor(QStringLiteral("homeWorkspace")), nullptr);
        auto *root = ui.window().engine()->findChild<BootstrapState *>(QStringLiteral("bootstrapState"));
        ASSERT_NE(root, nullptr);
        engine = root->startup().engine();
        store = root->startup().store();
        ASSERT_NE(engine, nullptr);
    }

    // Messages of a peer the app keeps, from `from` on.
    std::vector<ChatMessage *> messagesOf(const QString &peerId, size_t from = 0) const {
        // Pass the message count taken before an action as `from` to get what the action added:
        // with 3 before and 5 now, the last two come back. An unknown peer gives an empty list,
        // and the pointers stay owned by the store.
        std::vector<ChatMessage *> out;
        if (Peer *peer = store->peer(peerId))
            for (size_t i = from; i < peer->messages.size(); ++i) out.push_back(peer->messages[i].get());
        return out;
    }
};

// One long story in which the steps depend on each other: the selected peer, the message counts
// and the received file carry over from one part to the next. Moving a part means checking the
// counts and the selection after it.
TEST_F(Conversation, TextFilesChooserDropsAndCancelWithARealPeer) {
    FakeXdgOpen xdgOpen;
    std::unique_ptr<FakeFileManager> fileManager;
    std::unique_ptr<FakePortal> portal;
    // The fake file manager and portal need this bus, so the check comes before either is made and
    // before the application starts.
    if (privateSessionBusAddress().isEmpty()) GTEST_SKIP() << "no private session bus (dbus-daemon missing)";
    fileManager = std::make_unique<FakeFileManager>();
    portal = std::make_unique<FakePortal>();

    launch();
    CliPeer peer;
    ASSERT_TRUE(peer.started());
    const Json profile = engine->profile();
    // The peer dials the application, using the id and port that the running engine reports.
    const Json connected =
        peer.command(Json{{"cmd", "connect"}, {"host", "127.0.0.1"}, {"id", profile["id"]}, {"port", engine->port()}});
    ASSERT_TRUE(connected.value("online", false)) << connected.dump();
    // The row is checked first: store->peer() has nothing to give until the application knows this
    // peer.
    ASSERT_TRUE(waitUntil([&] { return rowOfPeer(ui, peer.id()) && store->peer(peer.id())->online; }, 20s));
    const QString appId = QString::fromStdString(profile["id"].get<std::string>());

    // Select the peer with a real click.
    ui.xclick(rowOfPeer(ui, peer.id()));
    ASSERT_NE(ui.waitFor(QStringLiteral("conversationPane")), nullptr);
    EXPECT_TRUE(textOf(ui.item(QStringLiteral("conversationStatus"))).startsWith(u"局域网在线 · "_qs));
    EXPECT_EQ(textOf(ui.item(QStringLiteral("composerHint"))), u"Enter 发送 · Shift + Enter 换行"_qs);
    ASSERT_NE(ui.item(QStringLiteral("emptyConversation")), nullptr);

    // Enter sends; the peer gets the text.
    QQuickItem *composer = ui.waitFor(QStringLiteral("composer"));
    // The click gives the composer the keyboard focus, where the typed keys go from here on.
    ui.xclick(composer);
    EXPECT_FALSE(ui.item(QStringLiteral("sendButton"))->isEnabled());
    ui.xtype(u"hello from the window"_qs);
    EXPECT_TRUE(ui.item(QStringLiteral("sendButton"))->isEnabled());
    ui.xkeys(u"Return"_qs);
    EXPECT_TRUE(textOf(composer).isEmpty());
    // Asks the peer's own process, so a hit proves that the text crossed the connection and not
    // just that it was stored here.
    const auto hasText = [&](const char *text) {
        for (const Json &m : peer.messagesOf(appId))
            if (m.value("text", "") == text) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return hasText("hello from the window"); }, 20s));

    // Shift+Enter and the keypad's Enter break the line; only the main Enter sends.
    ui.xtype(u"line one"_qs);
    ui.xkeys(u"shift+Return"_qs);
    ui.xtype(u"line two"_qs);
    ui.xkeys(u"KP_Enter"_qs);
    EXPECT_EQ(textOf(composer), u"line one\nline two\n"_qs);
    // Still the one message from before: neither Shift+Enter nor the keypad's Enter has sent
    // anything.
    EXPECT_EQ(messagesOf(peer.id()).size(), 1u);
    ui.screenshot(u"10-composer-two-lines"_qs);
    ui.xkeys(u"Return"_qs);
    // The line break at the end is trimmed on sending: the composer held 18 characters and 17
    // arrive.
    EXPECT_TRUE(waitUntil([&] { return hasText("line one\nline two"); }, 20s));

    // The peer offers a 20 MB file.
    const QString big = peer.home() + u"/video.bin"_qs;
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A block is 1,048,576 bytes, and twenty of them make 20,971,520, which the card shows as
        // "20.0 MB".
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < 20; ++i) {
            // Marks one byte in every 4096, with values that differ from block to block: block 2
            // has 62 + 2 = 64 at offset 8192. A block that is lost, repeated or out of place
            // changes the digest compared below.
            for (int j = 0; j < block.size(); j += 4096) block[j] = char(i * 31 + j / 4096);
            file.write(block);
        }
    }
    const Json sent = peer.command(
        Json{{"cmd", "sendPaths"}, {"peer", appId.toStdString()}, {"paths", Json::array({big.toStdString()})}});
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
    // Both sides know the message by this id, so the peer's answer is enough to find the card in
    // the window.
    const QString offer = QString::fromStdString(sent["messages"][0].get<std::string>());
    ASSERT_TRUE(waitUntil([&] { return stateText(ui, offer) == u"等待你接收"_qs; }, 20s))
        << stateText(ui, offer).toStdString();
    EXPECT_EQ(textOf(inMessage(ui, offer, u"cardSize"_qs)), u"20.0 MB"_qs);
    ui.screenshot(u"11-offer"_qs);

    // Receive; the peer is held still as soon as the download starts, then let go in short steps, so the
    // progress can be watched.
    ChatMessage *incoming = store->peer(peer.id())->message(offer);
    ASSERT_NE(incoming, nullptr);
    // The window serves as the context object, so the connection can be taken away again by naming
    // the same pair.
    QObject::connect(engine, &LanEngine::changes, &ui.window(), [&] {
        if (incoming->state == MessageState::transferring) peer.pause();
    });
    pressCard(ui, offer, u"receive"_qs);
    ASSERT_TRUE(waitUntil([&] { return stateText(ui, offer).endsWith(u"% · 传输中"_qs); }, 20s))
        << stateText(ui, offer).toStdString();
    // Must go before the peer is resumed; otherwise the next change during the transfer would
    // pause it again.
    QObject::disconnect(engine, &LanEngine::changes, &ui.window(), nullptr);
    std::vector<double> seen;
    // Each step lets the peer run for about 2 ms, holds it again and gives the window 250 ms to
    // show what arrived. The loop ends after three rising values or 200 steps.
    for (int step = 0; step < 200 && seen.size() < 3; ++step) {
        peer.resume();
        QThread::msleep(2);
        peer.pause();
        ui.settle(250ms);
        QQuickItem *bar = inMessage(ui, offer, u"cardProgress"_qs);
        ASSERT_NE(bar, nullptr);
        const double value = bar->property("value").toDouble();
        ASSERT_LT(value, 1.0) << "the download ended before it could be watched";
        // Counts a value only when it is above the last one, so a step that brought nothing is
        // just repeated: 0, 0.1, 0.1, 0.25, 0.4 gives three.
        if (value > 0 && (seen.empty() || value > seen.back())) seen.push_back(value);
    }
    ASSERT_GE(seen.size(), 3u) << "the progress bar did not move";
    // Cut, not rounded: 0.437 must read 43%. The peer is still held, so the bar and the label
    // speak of the same moment.
    const int percent = int(seen.back() * 100);
    EXPECT_EQ(stateText(ui, offer), QString::number(percent) + u"% · 传输中"_qs);
    ui.screenshot(u"12-receiving"_qs);

    // Pause, then resume to the end.
    pressCard(ui, offer, u"pause"_qs);
    // The peer is still held here, so the pause has to take effect without an answer from the
    // other side.
    ASSERT_TRUE(waitUntil([&] { return stateText(ui, offer) == u"已暂停，可继续接收"_qs; }, 10s))
        << stateText(ui, offer).toStdString();
    peer.resume();
    // A paused card keeps its progress bar; it goes away once the download is complete, as checked
    // below.
    ASSERT_NE(inMessage(ui, offer, u"cardProgress"_qs), nullptr);
    ui.screenshot(u"13-paused"_qs);
    pressCard(ui, offer, u"resume"_qs);
    ASSERT_TRUE(waitUntil([&] { return stateText(ui, offer) == u"已完成"_qs; }, 60s))
        << stateText(ui, offer).toStdString();
    ASSERT_TRUE(incoming->savedPath.has_value());
    EXPECT_EQ(digestOf(*incoming->savedPath), digestOf(big));
    EXPECT_EQ(inMessage(ui, offer, u"cardProgress"_qs), nullptr);
    ui.screenshot(u"14-completed"_qs);

    // Open and reveal hand the file to the desktop.
    pressCard(ui, offer, u"open"_qs);
    ASSERT_TRUE(waitUntil([&] { return !xdgOpen.runs().isEmpty(); }, 10s));
    // Exactly one run with the saved path as its one argument.
    EXPECT_EQ(xdgOpen.runs(), QList<QStringList>{{*incoming->savedPath}});
    pressCard(ui, offer, u"reveal"_qs);
    ASSERT_TRUE(waitUntil([&] { return !fileManager->calls.isEmpty(); }, 10s));
    EXPECT_EQ(fileManager->calls.front().uris,
              QStringList{QUrl::fromLocalFile(*incoming->savedPath).toString(QUrl::FullyEncoded)});

    // Three files through the chooser become three messages in order.
    const QString outgoing = ui.home() + u"/Documents"_qs;
    QStringList chosen;
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
        writeFile(outgoing + u'/' + QLatin1String(name), name);
        chosen << QUrl::fromLocalFile(outgoing + u'/' + QLatin1String(name)).toString();
    }
    // The fake portal answers with these as the user's choice, so they are set before the button
    // is pressed.
    portal->uris = chosen;
    size_t before = store->peer(peer.id())->messages.size();
    ui.xclick(ui.item(u"sendFilesButton"_qs));
    ASSERT_TRUE(waitUntil([&] { return messagesOf(peer.id(), before).size() == 3; }, 20s));
    QStringList names;
    for (ChatMessage *m : messagesOf(peer.id(), before)) names << m->name;
    EXPECT_EQ(names, (QStringList{u"a.txt"_qs, u"b.txt"_qs, u"c.txt"_qs}));
    // One request covers all three files; its options must ask for several files and name the
    // confirm button.
    ASSERT_EQ(portal->calls.size(), 1);
    EXPECT_EQ(portal->calls.front().options.value(u"accept_label"_qs).toString(), u"发送"_qs);
    EXPECT_TRUE(portal->calls.front().options.value(u"multiple"_qs).toBool());

    // A file and a folder dropped together: a file message and a folder message, in that order.
    QDir().mkpath(outgoing + u"/album/empty"_qs);
    writeFile(outgoing + u"/album/one.jpg"_qs, "jpeg");
    writeFile(outgoing + u"/notes.md"_qs, "# notes");
    QMimeData dragged;
    dragged.setUrls({QUrl::fromLocalFile(outgoing + u"/notes.md"_qs), QUrl::fromLocalFile(outgoing + u"/album"_qs)});
    QQuickItem *pane = ui.item(u"conversationPane"_qs);
    // The events below go straight to the window, so the point is in window coordinates and not in
    // desktop ones.
    const QPoint at = pane->mapToScene(QPointF(pane->width() / 2, pane->height() / 2)).toPoint();
    // Enter, move and drop are sent in the order of a real drag, since Qt Quick passes the drop to
    // the item that accepted the enter. The events hold just a pointer to `dragged`, which has to
    // outlive them.
    QDragEnterEvent enter(at, Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&ui.window(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&ui.window(), &move);
    ASSERT_TRUE(waitUntil([&] { return ui.item(u"dropBorder"_qs) != nullptr; }, 5s));
    ui.screenshot(u"15-drag-over"_qs);
    before = store->peer(peer.id())->messages.size();
    QDropEvent drop(QPointF(at), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&ui.window(), &drop);
    ASSERT_TRUE(waitUntil([&] { return messagesOf(peer.id(), before).size() == 2; }, 20s));
    // The order follows the list of URLs: the file first, then the folder, which stays one message
    // whatever it contains.
    const auto dropped = messagesOf(peer.id(), before);
    EXPECT_EQ(dropped[0]->name, u"notes.md"_qs);
    EXPECT_FALSE(dropped[0]->folder);
    EXPECT_EQ(dropped[1]->name, u"album"_qs);
    EXPECT_TRUE(dropped[1]->folder);
    EXPECT_EQ(ui.item(u"dropBorder"_qs), nullptr);

    // The sender's cancel: the card says so here and the peer's copy turns cancelled too.
    const QString notes = dropped[0]->id;
    // Waits until the peer holds the offer, so the cancel has a copy on the other side to change.
    ASSERT_TRUE(waitUntil([&] { return messageState(peer.messagesOf(appId), notes) == u"pending"_qs; }, 20s));
    ASSERT_TRUE(waitUntil([&] { return stateText(ui, notes) == u"等待对方接收"_qs; }, 20s))
        << stateText(ui, notes).toStdString();
    // The folder's card came after this one and the list follows its end, so the button may lie
    // above the view.
    QQuickItem *cancel = scrollTo(ui, [&] { return inMessage(ui, notes, u"cardAction_cancel"_qs); });
    ui.screenshot(u"16-sent-files"_qs);
    ui.xclick(cancel);
    ASSERT_TRUE(waitUntil([&] { return stateText(ui, notes) == u"已取消"_qs; }, 10s))
        << stateText(ui, notes).toStdString();
    EXPECT_EQ(inMessage(ui, notes, u"cardAction_cancel"_qs), nullptr);
    EXPECT_TRUE(waitUntil([&] { return messageState(peer.messagesOf(appId), notes) == u"cancelled"_qs; }, 20s));
    ui.screenshot(u"17-cancelled"_qs);

    // The offline friend: its hints, and its offer cannot be received.
    ui.xclick(rowOfPeer(ui, officeId));
    ASSERT_TRUE(waitUntil(
        [&] { return textOf(ui.item(u"conversationStatus"_qs)) == u"暂时离线 · 可以先发，上线后再接收"_qs; }, 5s));
    EXPECT_EQ(textOf(ui.item(u"composerHint"_qs)), u"双方上线后自动送达，文件需对方接收"_qs);
    EXPECT_EQ(ui.item(u"composer"_qs)->property("placeholderText").toString(), u"先发在这里，等对方上线"_qs);
    QQuickItem *receive = inMessage(ui, officeOffer, u"cardAction_receive"_qs);
    ASSERT_NE(receive, nullptr);
    EXPECT_FALSE(receive->isEnabled());
    EXPECT_TRUE(inMessage(ui, officeOffer, u"cardAction_reject"_qs)->isEnabled());
    // A real click on the disabled button must change nothing: the offer stays pending, while
    // rejecting it remains possible without the friend online.
    ui.xclick(receive);
    EXPECT_EQ(store->peer(officeId)->message(officeOffer)->state, MessageState::pending);
    ui.screenshot(u"18-offline-friend"_qs);
}

// The friend's details, its records and a folder's contents, on a fixture, with real X input.
class FriendDialogs : public ::testing::Test {
protected:
    UiDriver ui;
    QString adaId = QString(64, u'a');
    QString reportPath, photosPath, photosId;
    LocalStore *store = nullptr;

    void SetUp() override {
        if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
        const QString downloads = ui.home() + u"/Downloads"_qs;
        // In capitals, so that the mixed-case search further down has something to prove.
        reportPath = downloads + u"/Q3-REPORT.pdf"_qs;
        photosPath = downloads + u"/photos"_qs;
        writeFile(reportPath, "pdf");
        // Only the folders are made. The pictures named in the manifest are not on disk, as the
        // contents dialog lists the manifest's entries.
        QDir().mkpath(photosPath + u"/empty"_qs);
        QDir().mkpath(photosPath + u"/sub"_qs);

        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.load();
        fixture.autoFold = false;
        Peer &ada = fixture.append(Peer::create(adaId, u"Ada"_qs, u"127.0.0.1"_qs, 9, u"ThinkPad X1 · Linux"_qs));
        // Appends one message to Ada and returns its id. The order of the calls is the order of
        // age, so the records dialog must list them the other way round.
        const auto add = [&](bool mine, QString text, QString name, bool folder, MessageState state,
                             std::optional<QString> saved, std::vector<ManifestEntry> entries) {
            auto m = std::make_unique<ChatMessage>();
            m->id = newId();
            m->mine = mine;
            m->createdAt = Clock::now();
            m->text = std::move(text);
            m->name = std::move(name);
            m->folder = folder;
            m->state = state;
            m->savedPath = std::move(saved);
            m->entries = std::move(entries);
            // The id is read from the stored message that append() returns, because `m` is empty
            // after the move.
            return ada.append(std::move(m)).id;
        };
        const QString digest(64, u'f');
        add(true, u"See the Report tonight"_qs, {}, false, MessageState::completed, std::nullopt, {});
        add(false, {}, u"Q3-REPORT.pdf"_qs, false, MessageState::completed, reportPath,
            {{u"Q3-REPORT.pdf"_qs, 3, digest, false}});
        // Sizes chosen to come out even: 1024 shows as "1.0 KB" and 2048 as "2.0 KB". Folder
        // entries have size 0 and no digest.
        photosId = add(false, {}, u"photos"_qs, true, MessageState::completed, photosPath,
                       {{u"a.jpg"_qs, 1024, digest, false},
                        {u"empty"_qs, 0, {}, true},
                        {u"sub"_qs, 0, {}, true},
                        {u"sub/b.jpg"_qs, 2048, digest, false}});
        // Sent by this side and without a saved place, so its record must not be tappable.
        add(true, {}, u"notes.txt"_qs, false, MessageState::queued, std::nullopt,
            {{u"notes.txt"_qs, 5, digest, false}});
        run(fixture.save());

        ui.launch();
        ASSERT_NE(ui.waitFor(QStringLiteral("homeWorkspace")), nullptr);
        auto *root = ui.window().engine()->findChild<BootstrapState *>(QStringLiteral("bootstrapState"));
        ASSERT_NE(root, nullptr);
        store = root->startup().store();
        ui.xclick(rowOfPeer(ui, adaId));
        ASSERT_NE(ui.waitFor(QStringLiteral("conversationPane")), nullptr);
    }

    bool opened(const char *dialog) const { return ui.opened(dialog); }
    bool closed(const char *dialog) const { return ui.closed(dialog); }

    // A row of zero height takes no room on the screen, so it is left out even when its visible
    // property is true.
    QStringList visibleTexts(const char *rowName, const char *property) const {
        QStringList out;
        for (QQuickItem *row : ui.items(QString::fromLatin1(rowName)))
            if (row->isVisible() && row->height() > 0) out << row->property(property).toString();
        return out;
    }
};

TEST_F(FriendDialogs, DetailsAliasRecordsAndFolderContents) {
    if (privateSessionBusAddress().isEmpty()) GTEST_SKIP() << "no private session bus (dbus-daemon missing)";
    FakeFileManager fileManager;

    // Details: the device line, the record count and 12 characters of the device number.
    ui.xclick(ui.item(u"detailsTool"_qs));
    ASSERT_TRUE(waitUntil([&] { return opened("detailsDialog"); }, 5s));
    EXPECT_EQ(ui.object(u"detailsDialog"_qs)->property("title").toString(), u"Ada"_qs);
    EXPECT_EQ(textOf(ui.item(u"detailsDevice"_qs)), u"Ada · ThinkPad X1 · Linux"_qs);
    EXPECT_EQ(textOf(ui.item(u"recordsButton"_qs)), u"聊天与传输记录 · 4 条"_qs);
    EXPECT_EQ(textOf(ui.item(u"deviceNumber"_qs)), u"设备编号 aaaaaaaaaaaa"_qs);

    // The alias takes 32 characters at most; a saved one shows everywhere.
    QQuickItem *alias = ui.item(u"aliasField"_qs);
    ui.xclick(alias);
    // 37 characters are typed; the field keeps the first 32 and drops "ffice".
    ui.xtype(u"Front desk of the second floor office"_qs);
    EXPECT_EQ(textOf(alias), u"Front desk of the second floor o"_qs);
    EXPECT_EQ(textOf(ui.item(u"aliasCounter"_qs)), u"32/32"_qs);
    ui.screenshot(u"20-details"_qs);
    ui.xkeys(u"ctrl+a"_qs);
    // Replaces the selected text. The spaces around the name are trimmed on saving, so "Front
    // Desk" is what the store and the window must show.
    ui.xtype(u"  Front Desk "_qs);
    ui.xclick(ui.item(u"saveAliasButton"_qs));
    ASSERT_TRUE(waitUntil([&] { return closed("detailsDialog"); }, 5s));
    EXPECT_EQ(store->peer(adaId)->alias, u"Front Desk"_qs);
    EXPECT_EQ(textOf(ui.item(u"conversationName"_qs)), u"Front Desk"_qs);
    EXPECT_EQ(rowOfPeer(ui, adaId)->property("displayName").toString(), u"Front Desk"_qs);

    // A blank alias gives the device its own name back.
    ui.xclick(ui.item(u"detailsTool"_qs));
    ASSERT_TRUE(waitUntil([&] { return opened("detailsDialog"); }, 5s));
    EXPECT_EQ(textOf(ui.item(u"aliasField"_qs)), u"Front Desk"_qs);
    ui.xclick(ui.item(u"aliasField"_qs));
    ui.xkeys(u"ctrl+a"_qs);
    ui.xtype(u"   "_qs);
    // Return in the field saves, as the button did above.
    ui.xkeys(u"Return"_qs);
    ASSERT_TRUE(waitUntil([&] { return closed("detailsDialog"); }, 5s));
    EXPECT_TRUE(store->peer(adaId)->alias.isEmpty());
    EXPECT_EQ(textOf(ui.item(u"conversationName"_qs)), u"Ada"_qs);
    EXPECT_EQ(rowOfPeer(ui, adaId)->property("displayName").toString(), u"Ada"_qs);
    // A second store on the same folder sees what is on disk, which proves that the change was
    // saved and not just kept in memory.
    LocalStore reread(ui.dataFolder());
    reread.load();
    EXPECT_TRUE(reread.peer(adaId)->alias.isEmpty());

    // Records, newest first, searched by file name in any case; only received items with a place are tappable.
    ui.xclick(ui.item(u"detailsTool"_qs));
    ASSERT_TRUE(waitUntil([&] { return opened("detailsDialog"); }, 5s));
    ui.xclick(ui.item(u"recordsButton"_qs));
    // The records take the place of the details, so both conditions must hold before the rows are
    // read.
    ASSERT_TRUE(waitUntil([&] { return opened("recordsDialog") && closed("detailsDialog"); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return visibleTexts("recordRow", "title").size() == 4; }, 5s));
    EXPECT_EQ(visibleTexts("recordRow", "title"),
              (QStringList{u"[文件] notes.txt"_qs, u"[文件夹] photos"_qs, u"[文件] Q3-REPORT.pdf"_qs,
                           u"See the Report tonight"_qs}));
    // Two of the four qualify: the text has no file, and the queued file was sent from here and
    // has no saved place.
    QStringList tappable;
    for (QQuickItem *row : ui.items(u"recordRow"_qs))
        if (row->isVisible() && row->isEnabled()) tappable << row->property("title").toString();
    EXPECT_EQ(tappable, (QStringList{u"[文件夹] photos"_qs, u"[文件] Q3-REPORT.pdf"_qs}));
    ui.screenshot(u"21-records"_qs);
    // Typed without a click first, so the search field must have the focus as soon as the dialog
    // opens.
    ui.xtype(u"rePORT.PDF"_qs);
    ASSERT_TRUE(
        waitUntil([&] { return visibleTexts("recordRow", "title") == QStringList{u"[文件] Q3-REPORT.pdf"_qs}; }, 5s))
        << visibleTexts("recordRow", "title").join(u'|').toStdString();
    ui.screenshot(u"22-records-search"_qs);
    QQuickItem *report = nullptr;
    // The search has left a single row, so the loop ends with that one.
    for (QQuickItem *row : ui.items(u"recordRow"_qs))
        if (row->isVisible() && row->height() > 0) report = row;
    ui.xclick(report);
    ASSERT_TRUE(waitUntil([&] { return !fileManager.calls.isEmpty(); }, 10s));
    EXPECT_EQ(fileManager.calls.front().uris,
              QStringList{QUrl::fromLocalFile(reportPath).toString(QUrl::FullyEncoded)});
    ui.xclick(ui.item(u"recordsClose"_qs));
    ASSERT_TRUE(waitUntil([&] { return closed("recordsDialog"); }, 5s));

    // A folder's contents in manifest order, folders with "/" and no size.
    QQuickItem *name = scrollTo(ui, [&] { return inMessage(ui, photosId, u"cardName"_qs); });
    ui.xclick(name);
    ASSERT_TRUE(waitUntil([&] { return opened("folderDialog"); }, 5s));
    EXPECT_EQ(ui.object(u"folderDialog"_qs)->property("title").toString(), u"photos"_qs);
    QStringList entries;
    for (QQuickItem *row : ui.items(u"folderEntry"_qs))
        if (row->isVisible()) {
            const QVariantMap entry = row->property("modelData").toMap();
            // Joins path and size into one string: a file gives "a.jpg|1.0 KB", a folder "empty/|"
            // with nothing after the bar.
            entries << entry.value(u"path"_qs).toString() + u'|' + entry.value(u"size"_qs).toString();
        }
    EXPECT_EQ(entries, (QStringList{u"a.jpg|1.0 KB"_qs, u"empty/|"_qs, u"sub/|"_qs, u"sub/b.jpg|2.0 KB"_qs}));
    ui.screenshot(u"23-folder-contents"_qs);
    ui.xkeys(u"Escape"_qs);
    EXPECT_TRUE(waitUntil([&] { return closed("folderDialog"); }, 5s));
}

TEST_F(FriendDialogs, ComposerTakesAtMost5000UnitsAndNeverSendsBlanks) {
    QQuickItem *composer = ui.item(u"composer"_qs);
    ui.xclick(composer);
    // Blanks and line breaks only: "发送" stays disabled and Enter sends nothing (the key is still taken).
    ui.xtype(u"   "_qs);
    ui.xkeys(u"shift+Return"_qs);
    EXPECT_FALSE(ui.item(u"sendButton"_qs)->isEnabled());
    ui.xkeys(u"Return"_qs);
    // Three spaces and the one break from Shift+Enter: the plain Enter neither added a second
    // break nor cleared the field.
    EXPECT_EQ(textOf(composer), u"   \n"_qs);
    EXPECT_EQ(store->peer(adaId)->messages.size(), 4u);

    // A long paste stops at 5000 UTF-16 units, and so does typing after it.
    ui.xkeys(u"ctrl+a"_qs);
    // This character is one UTF-16 unit but three bytes in UTF-8, so 4990 of them are 14,970 bytes
    // and still fit: the limit counts units.
    QGuiApplication::clipboard()->setText(QString(4990, u'字'));
    ui.xkeys(u"ctrl+v"_qs);
    EXPECT_EQ(textOf(composer).size(), 4990);
    // Twelve letters for ten free places: 4990 + 10 = 5000, so "k" and "l" are dropped.
    ui.xtype(u"abcdefghijkl"_qs);
    const QString full = QString(4990, u'字') + u"abcdefghij"_qs;
    EXPECT_EQ(textOf(composer), full);
    QGuiApplication::clipboard()->setText(QString(6000, u'x'));
    // Pasting over the selection frees all 5000 places first; the 6000 units are then cut to fit,
    // not refused.
    ui.xkeys(u"ctrl+a ctrl+v"_qs);
    EXPECT_EQ(textOf(composer), QString(5000, u'x'));
    ui.xkeys(u"Return"_qs);
    ASSERT_TRUE(waitUntil([&] { return store->peer(adaId)->messages.size() == 5; }, 10s));
    // A message of exactly the limit is sent whole, as the fifth after the fixture's four.
    EXPECT_EQ(store->peer(adaId)->messages.back()->text, QString(5000, u'x'));
    EXPECT_TRUE(textOf(composer).isEmpty());
}

} // namespace
} // namespace qn::test
