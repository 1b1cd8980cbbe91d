// A long mixed conversation in the real window, moved about by real X input: every row that is shown must be laid
// out for its own message, whatever row the list reused for it.

#include "UiDriver.h"

#include "TestSupport.h"
#include "core/engine/LanEngine.h"
#include "core/models/Ids.h"
#include "core/store/LocalStore.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qn::test {
namespace {

// The index is (n / 3) % 10, so a state's place here decides which message numbers show it. With
// ten entries the cycle is 30 messages long; adding a state shifts it, and the folder cards with
// it.
const MessageState fileStates[] = {MessageState::queued,    MessageState::pending,  MessageState::transferring,
                                   MessageState::paused,    MessageState::completed, MessageState::rejected,
                                   MessageState::cancelled, MessageState::expired,   MessageState::failed,
                                   MessageState::delivered};

// Everything but the id and the clock follows from n: a remainder of 2 by 3 gives a file card, the
// others are texts. Text and card rows therefore alternate in the same pattern on each run, and a
// failure can be traced back to its number.
std::unique_ptr<ChatMessage> makeMessage(int n, bool mine) {
    auto m = std::make_unique<ChatMessage>();
    m->id = newId();
    // A higher n is a minute later, so numbers must rise in the order of appending. 0 lies 5000
    // minutes back, 1999 lies 3001, and the arrivals from 2000 on continue the sequence while
    // still in the past.
    m->createdAt = Clock::now() - std::chrono::minutes(5000 - n);
    m->mine = mine;
    if (n % 3 == 2) {
        // A file card, in each state in turn; every tenth one a folder.
        m->state = fileStates[(n / 3) % std::size(fileStates)];
        // Together with n % 3 == 2 this picks n = 2, 32, 62 and so on. For those the state index
        // is 0, so folder cards are queued ones.
        m->folder = n % 10 == 2;
        m->name = m->folder ? u"相册 %1"_qs.arg(n) : u"%1m.bin"_qs.arg(n);
        m->entries.push_back(ManifestEntry{m->folder ? u"相册 %1/a.jpg"_qs.arg(n) : m->name,
                                           1048576 + n, QString(64, u'e'), false});
        // About half of the entry's size, so the card has a partial progress to lay out.
        if (m->state == MessageState::transferring || m->state == MessageState::paused) m->transferred = 524288;
        if (m->state == MessageState::failed) m->error = u"文件不存在"_qs;
        if (m->state == MessageState::completed && !mine) m->savedPath = u"/tmp/%1"_qs.arg(m->name);
    } else {
        // Texts of different lengths, so rows of different heights meet in the list.
        m->text = n % 4 == 0 ? u"第 %1 条：很长的一段话，长到要折成好几行才能放进气泡里，这样行高就各不相同。"_qs.arg(n)
                             : u"message %1"_qs.arg(n);
        m->state = mine ? MessageState::delivered : MessageState::completed;
    }
    return m;
}

// The conversations are written to the data folder before the window starts. After that the tests
// work on the running window's own store and engine through these pointers, which stay null until
// SetUp has fetched them. `list` is the message list of the friend last chosen with select().
class MessageRows : public ::testing::Test {
protected:
    UiDriver ui;
    const QString longId = QString(64, u'a');
    const QString shortId = QString(64, u'b');
    QString albumId;
    LocalStore *store = nullptr;
    LanEngine *engine = nullptr;
    QQuickItem *list = nullptr;

    void SetUp() override {
        if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.load();
        // An automatic fold would take the workspace, and the rows with it, away in the middle of
        // a test.
        fixture.autoFold = false;
        Peer &talky = fixture.append(Peer::create(longId, u"Talky"_qs, u"127.0.0.1"_qs, 9, u"ThinkPad · Linux"_qs));
        // Sides alternate by 2 while kinds alternate by 3, so texts and cards both occur on both
        // sides.
        for (int n = 0; n < 2000; ++n) talky.append(makeMessage(n, n % 2 == 0));
        Peer &quiet = fixture.append(Peer::create(shortId, u"Quiet"_qs, u"127.0.0.1"_qs, 9, u"iMac · Mac"_qs));
        // Here the sides follow n % 3: 0 and 3 are own, the rest received. Message 4 is own in the
        // long conversation and received in this one.
        for (int n = 0; n < 6; ++n) quiet.append(makeMessage(n, n % 3 == 0));
        // A received folder of 500 entries, some with long names.
        auto album = std::make_unique<ChatMessage>();
        // Kept so that the folder test can find this row among the others by its messageId.
        album->id = albumId = newId();
        album->createdAt = Clock::now();
        album->name = u"相册"_qs;
        album->folder = true;
        album->state = MessageState::pending;
        for (int n = 0; n < 500; ++n)
            album->entries.push_back(ManifestEntry{
                // Every seventh name is long, beginning with entry 0, so a name that has to be cut
                // stands near the start of the folder. The others are padded to four digits, as in
                // IMG_0001.jpg.
                n % 7 == 0 ? u"相册/2026 年夏天去海边旅行时拍下的第 %1 张照片（未经修图的原始文件）.jpg"_qs.arg(n)
                           : u"相册/IMG_%1.jpg"_qs.arg(n, 4, 10, QLatin1Char('0')),
                1048576 * (n % 9 + 1), QString(64, u'e'), false});
        quiet.append(std::move(album));
        run(fixture.save());

        ui.launch();
        ASSERT_NE(ui.waitFor(u"homeWorkspace"_qs), nullptr);
        auto *root = ui.window().engine()->findChild<BootstrapState *>(u"bootstrapState"_qs);
        ASSERT_NE(root, nullptr);
        store = root->startup().store();
        engine = root->startup().engine();
        ui.xresize(QSize(960, 840)); // room for a good many rows
        select(longId);
    }

    // Hidden rows are passed over, and the result is null when no visible row belongs to this
    // friend.
    QQuickItem *friendRow(const QString &peerId) const {
        for (QQuickItem *row : ui.items(u"friendRow"_qs))
            if (row->isVisible() && row->property("peerId").toString() == peerId) return row;
        return nullptr;
    }

    // It has to return void because of the fatal assertions, and a failing one leaves only this
    // function, not its caller.
    void select(const QString &peerId) {
        // The pane may already be there for the previous friend, so the name in its header must
        // match too. This works because the two display names differ.
        const auto shown = [&] {
            return ui.item(u"conversationPane"_qs) != nullptr &&
                   ui.item(u"conversationName"_qs)->property("text").toString() ==
                       store->peer(peerId)->displayName();
        };
        ui.xclick(friendRow(peerId));
        ASSERT_TRUE(waitUntil(shown, 10s));
        // Looked up anew at each change of friend, so that no check reads an item from the
        // previous conversation.
        list = ui.item(u"messageList"_qs);
        ASSERT_NE(list, nullptr);
        settle();
    }

    // Until the list stands still.
    void settle() {
        // At least two samples are needed: the first only records contentY, and a later one 80 ms
        // on must find the same value with the list not moving. After 5 s the wait ends without a
        // failure, and the checks that follow judge whatever is shown.
        double last = -1;
        waitUntil(
            [&] {
                const double y = list->property("contentY").toDouble();
                const bool still = y == last && !list->property("moving").toBool();
                last = y;
                if (!still) ui.settle(80ms);
                return still;
            },
            5s);
        ui.settle(150ms);
    }

    // Every row in view, read from its items' geometry in the list's coordinates. Returns how many were checked.
    int checkRows(const char *after) {
        SCOPED_TRACE(after);
        settle();
        // The rows are mapped into the list itself, not its content, so scrolling is already
        // included and the view begins at 0, 0.
        const QRectF view(0, 0, list->width(), list->height());
        int checked = 0;
        for (QQuickItem *row : ui.items(u"messageRow"_qs)) {
            // The list may keep rows it isn't using; hidden or parentless ones hold no layout
            // worth checking.
            if (!row->isVisible() || row->parentItem() == nullptr) continue;
            const QRectF rowRect = row->mapRectToItem(list, QRectF(0, 0, row->width(), row->height()));
            // A row partly in view counts; one wholly above or below doesn't.
            if (!view.intersects(rowRect) || rowRect.height() <= 0) continue;
            const bool mine = row->property("mine").toBool();
            const QString id = row->property("messageId").toString();
            QQuickItem *bubble = childNamed(row, u"bubble"_qs);
            QQuickItem *footer = childNamed(row, u"bubbleFooter"_qs);
            QQuickItem *avatar = childNamed(row, u"messageAvatar"_qs);
            if (!bubble || !footer) {
                ADD_FAILURE() << "row " << id.toStdString() << " without bubble or time";
                continue;
            }
            const QRectF b = bubble->mapRectToItem(list, QRectF(0, 0, bubble->width(), bubble->height()));
            const QRectF f = footer->mapRectToItem(list, QRectF(0, 0, footer->width(), footer->height()));
            EXPECT_NEAR(rowRect.width(), list->width(), 0.5) << id.toStdString();
            if (mine) {
                EXPECT_EQ(avatar, nullptr) << "own row with an avatar " << id.toStdString();
                // The margin is 16: in a list 600 wide, an own bubble must end at 584, give or
                // take half a pixel.
                EXPECT_NEAR(b.right(), list->width() - 16, 0.5) << "own bubble off the right " << id.toStdString();
                EXPECT_NEAR(f.right(), b.right(), 0.5) << "own time not under its bubble " << id.toStdString();
            } else {
                if (!avatar) {
                    ADD_FAILURE() << "received row without avatar " << id.toStdString();
                    continue;
                }
                const QRectF a = avatar->mapRectToItem(list, QRectF(0, 0, avatar->width(), avatar->height()));
                EXPECT_NEAR(a.left(), 16, 0.5) << "avatar off the left " << id.toStdString();
                // The bubble begins at the avatar's right edge or less than 16 beyond it. With an
                // avatar ending at 52, 52 and 67 pass, 68 does not.
                EXPECT_GE(b.left(), a.right()) << "received bubble over its avatar " << id.toStdString();
                EXPECT_LT(b.left(), a.right() + 16) << "received bubble away from its avatar " << id.toStdString();
                EXPECT_NEAR(f.left(), b.left(), 0.5) << "received time not under its bubble " << id.toStdString();
            }
            ++checked;
        }
        // Without a minimum, a list showing no rows would pass every check above.
        EXPECT_GT(checked, 2);
        return checked;
    }
};

TEST_F(MessageRows, StayOnTheirSideAfterScrollingResizingSwitchingAndArrivals) {
    ASSERT_EQ(list->property("count").toInt(), 2000);
    checkRows("opening at the end");

    // 40 wheel steps up, a few at a time as a hand turns it.
    for (int i = 0; i < 8; ++i) ui.xwheel(list, /*up=*/true, 5);
    checkRows("40 wheel steps up");
    ui.screenshot(u"rows-scrolled"_qs);

    // The scroll bar's handle dragged to the top.
    QQuickItem *bar = ui.item(u"messageScrollBar"_qs);
    ASSERT_NE(bar, nullptr);
    const double position = bar->property("position").toDouble();
    const double size = bar->property("size").toDouble();
    // Position and size are fractions of the bar's length, so this is the middle of the handle. At
    // position 0.9 and size 0.02 on a bar 500 high, it is grabbed at 455.
    const QPoint grip = bar->mapToGlobal(QPointF(bar->width() / 2, bar->height() * (position + size / 2))).toPoint();
    // Released 40 above the bar, past its end, so the handle goes all the way up.
    ui.xdrag(grip, bar->mapToGlobal(QPointF(bar->width() / 2, -40)).toPoint());
    settle();
    EXPECT_TRUE(list->property("atYBeginning").toBool());
    checkRows("scroll bar dragged to the top");

    // Down a little, then the window at its smallest and back.
    ui.xwheel(list, /*up=*/false, 15);
    const QSize normal = ui.window().size();
    ui.xresize(ui.window().minimumSize());
    // The resize goes through the X server and arrives later; rows measured before it would still
    // have the old width.
    ASSERT_TRUE(waitUntil([&] { return ui.window().size() == ui.window().minimumSize(); }, 5s));
    checkRows("resized to the minimum");
    ui.screenshot(u"rows-minimum"_qs);
    ui.xresize(normal);
    ASSERT_TRUE(waitUntil([&] { return ui.window().size() == normal; }, 5s));
    checkRows("resized back");

    // Another friend and back.
    select(shortId);
    checkRows("the other friend");
    select(longId);
    checkRows("back to the long conversation");

    // Scrolled up, 20 messages arrive one after another; what the reader looks at stays where it is.
    const double atEnd = list->property("contentY").toDouble();
    // Stops once the view is 2000 above where it opened, or after 24 steps.
    for (int i = 0; i < 6 && list->property("contentY").toDouble() > atEnd - 2000; ++i) ui.xwheel(list, /*up=*/true, 4);
    // A list still following its end would move with the arrivals, and the comparison below would
    // mean nothing.
    ASSERT_FALSE(list->property("following").toBool());
    settle();
    // The first row whose top edge is in view, with its distance from the list's top. A row cut by
    // the upper edge has a negative y and is skipped; an empty id means none was found.
    const auto topRow = [&]() -> std::pair<QString, double> {
        std::pair<QString, double> top{QString(), 1e9};
        for (QQuickItem *row : ui.items(u"messageRow"_qs)) {
            const double y = row->mapToItem(list, QPointF(0, 0)).y();
            if (row->isVisible() && y >= 0 && y < top.second) top = {row->property("messageId").toString(), y};
        }
        return top;
    };
    const auto first = topRow();
    ASSERT_FALSE(first.first.isEmpty());
    Peer *talky = store->peer(longId);
    for (int n = 0; n < 20; ++n) {
        talky->append(makeMessage(2000 + n, n % 3 == 0));
        // The message was put straight into the store, so the change has to be announced here. The
        // pause after it lets the window handle each arrival on its own rather than all 20 at
        // once.
        engine->changed();
        ui.settle(40ms);
    }
    settle();
    EXPECT_EQ(list->property("count").toInt(), 2020);
    const auto after = topRow();
    // The row and its place in view are compared, not contentY, since only the former is what the
    // reader sees.
    EXPECT_EQ(after.first, first.first) << "arrivals moved a reader who scrolled up";
    EXPECT_NEAR(after.second, first.second, 1);
    checkRows("20 arrivals while scrolled up");
    ui.xwheel(list, /*up=*/false, 40);
    checkRows("down to the new messages");
    ui.screenshot(u"rows-arrivals"_qs);
}

TEST_F(MessageRows, FolderContentsOf500EntriesKeepTheSizesClearOfTheScrollBar) {
    select(shortId);
    QQuickItem *album = nullptr;
    for (QQuickItem *row : ui.items(u"messageRow"_qs))
        if (row->isVisible() && row->property("messageId").toString() == albumId) album = row;
    ASSERT_NE(album, nullptr);
    ui.xclick(childNamed(album, u"cardName"_qs));
    ASSERT_TRUE(waitUntil([&] { return ui.opened("folderDialog"); }, 5s));
    ui.settle(300ms);
    QQuickItem *bar = ui.item(u"folderScrollBar"_qs);
    ASSERT_NE(bar, nullptr);
    // Sizes and scroll bar have different parents, so their edges are compared in global
    // coordinates.
    const double barLeft = bar->mapToGlobal(QPointF(0, 0)).x();
    int sizes = 0;
    for (QQuickItem *size : ui.items(u"folderEntrySize"_qs)) {
        if (!size->isVisible() || size->parentItem() == nullptr) continue;
        EXPECT_LE(size->mapToGlobal(QPointF(size->width(), 0)).x(), barLeft) << "a size under the scroll bar";
        ++sizes;
    }
    // Guards against a pass with no sizes shown.
    EXPECT_GT(sizes, 5);
    // A long name is cut in the middle and shows whole in its tooltip.
    QQuickItem *longName = nullptr;
    for (QQuickItem *name : ui.items(u"folderEntryName"_qs))
        if (name->isVisible() && name->property("truncated").toBool()) {
            longName = name;
            break;
        }
    ASSERT_NE(longName, nullptr);
    ui.xclick(longName); // the pointer rests on it
    // ToolTip is an attached property, so its name can only be resolved through the imports of the
    // item's own QML context.
    const QQmlProperty tipShown(longName, u"ToolTip.visible"_qs, qmlContext(longName));
    EXPECT_TRUE(waitUntil([&] { return tipShown.read().toBool(); }, 3s)) << "no tooltip on a cut name";
    // An elided text keeps its full string in `text`, which is what the tooltip has to show.
    EXPECT_EQ(QQmlProperty(longName, u"ToolTip.text"_qs, qmlContext(longName)).read().toString(),
              longName->property("text").toString());
    ui.settle(800ms);
    ui.screenshot(u"folder-500-entries"_qs);
}

} // namespace
} // namespace qn::test
