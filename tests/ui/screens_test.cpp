/*
 * Starts the application in a driven window and follows it from loading or failure through the
 * friends list and the folded handle to its exit. State files are written before launch, because
 * the application reads them as it starts. The home screen tests share a fixture with two
 * answering devices and one silent friend, so online state comes from real connections on
 * loopback. Steps then click or type through the driver and poll for the result, since windows,
 * rows and network answers change asynchronously. Screenshots are taken along the way.
 */
#include "UiDriver.h"

#include "Devices.h"
#include "TestSupport.h"
#include "core/models/Ids.h"
#include "core/store/LocalStore.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qn::test {
namespace {

// The friends rows the list has built, by peer id.
QStringList rowIds(const UiDriver &ui) {
    QStringList ids;
    // Invisible rows are left out, since an item can still exist without being shown. The ids are
    // sorted afterwards, so callers compare which friends are listed and not their order.
    for (QQuickItem *row : ui.items(QStringLiteral("friendRow")))
        if (row->isVisible()) ids << row->property("peerId").toString();
    ids.sort();
    return ids;
}

// Null when the friend is filtered out or not built yet, so callers first wait until the row they
// want is listed.
QQuickItem *rowOf(const UiDriver &ui, const QString &peerId) {
    for (QQuickItem *row : ui.items(QStringLiteral("friendRow")))
        if (row->isVisible() && row->property("peerId").toString() == peerId) return row;
    return nullptr;
}

TEST(MainWindowSetUp, KeepsItsFrameAndGetsItsOwnSession) {
    // Declared before the windows that point to it, so it is destroyed after them.
    host::AppDelegate delegate;
    host::MainWindow first(&delegate), second(&delegate);
    first.setGeometry(QRect(100, 120, 700, 500));
    // awake() runs after the frame is set, which shows that it leaves a given geometry alone.
    first.awake();
    second.awake();
    EXPECT_EQ(first.geometry(), QRect(100, 120, 700, 500));
    EXPECT_NE(first.session(), second.session());
    // A string that is not a UUID parses to a null one, so this checks the form of the session id.
    EXPECT_EQ(QUuid::fromString(first.session()).isNull(), false);
    ASSERT_NE(first.channel(), nullptr);
    EXPECT_TRUE(first.channel()->isLinked());
}

TEST(Screens, ARefusedLaunchShowsNoWindowAndNoScreen) {
    UiDriver ui;
    ui.launch(/*accepted=*/false);
    // Nothing is expected to appear, so there is nothing to wait for; the pause gives a wrong
    // window or a written file time to show.
    ui.settle(500ms);
    EXPECT_FALSE(ui.window().isVisible());
    EXPECT_TRUE(ui.window().contentItem()->childItems().isEmpty());
    EXPECT_FALSE(QFile::exists(ui.dataFolder() + QStringLiteral("/state.json")));
}

TEST(Screens, LoadingThenAStartUpFailureThenRetry) {
    UiDriver ui;
    // A state file from a newer version.
    writeFile(ui.dataFolder() + QStringLiteral("/state.json"), R"({"version":2,"peers":[]})");
    ui.launch();

    QQuickItem *error = ui.waitFor(QStringLiteral("errorText"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(textOf(error), u"启动失败：本地记录版本不支持"_qs);
    EXPECT_EQ(ui.item(QStringLiteral("loadingView")), nullptr);
    ui.screenshot(QStringLiteral("2-startup-failure"));

    // Retry reads the disk again.
    QFile::remove(ui.dataFolder() + QStringLiteral("/state.json"));
    // With the file gone the second attempt finds no records and starts as new. A retry that
    // reused the first result would show the error again.
    ui.click(ui.waitFor(QStringLiteral("retryButton")));
    ASSERT_NE(ui.waitFor(QStringLiteral("homeWorkspace")), nullptr);
    EXPECT_EQ(ui.item(QStringLiteral("errorView")), nullptr);
}

// A state file with three friends: two real devices on loopback that will answer, one that never does.
class HomeScreen : public ::testing::Test {
protected:
    // Declared before the devices, so the devices are destroyed first and the driver last.
    UiDriver ui;
    std::unique_ptr<Device> ada, grace;
    QString officeId = QString(64, u'c');

    void SetUp() override {
        clearHelloLimit();
        // The devices come before the store because their ids and the ports they listen on are
        // written into the friends' records.
        ada = std::make_unique<Device>(0, QStringLiteral("Ada"));
        grace = std::make_unique<Device>(1, QStringLiteral("Grace"));
        LocalStore store(ui.dataFolder());
        store.recover();
        store.load();
        store.autoFold = false;
        Peer &a = store.append(Peer::create(ada->identity.id, QStringLiteral("Ada"), QStringLiteral("127.0.0.1"),
                                            ada->port(), QStringLiteral("ThinkPad X1 · Linux")));
        Q_UNUSED(a);
        Peer &g = store.append(Peer::create(grace->identity.id, QStringLiteral("Grace"), QStringLiteral("127.0.0.1"),
                                            grace->port(), QStringLiteral("Pixel 8 · Android")));
        // The alias differs from the name "Grace", so a search that finds "Lab Phone" must have
        // looked at aliases.
        g.alias = QStringLiteral("Lab Phone");
        auto text = std::make_unique<ChatMessage>();
        text->id = newId();
        text->mine = true;
        text->createdAt = Clock::now();
        text->text = QStringLiteral("晚上见");
        text->state = MessageState::completed;
        g.append(std::move(text));
        // Nothing of this test listens on port 9, so Office stays offline and the count stops at
        // 2.
        Peer &o = store.append(Peer::create(officeId, QStringLiteral("Office"), QStringLiteral("127.0.0.1"), 9,
                                            QStringLiteral("OptiPlex · Windows")));
        o.alias = QStringLiteral("前台");
        run(store.save());
    }
};

TEST_F(HomeScreen, FriendsSearchSelectionAndUnsentTexts) {
    ui.launch();
    ASSERT_NE(ui.waitFor(QStringLiteral("homeWorkspace")), nullptr);
    ASSERT_NE(ui.item(QStringLiteral("placeholderIcon")), nullptr);
    const QStringList all = QStringList{ada->identity.id, grace->identity.id, officeId};
    ASSERT_TRUE(waitUntil([&] { return rowIds(ui).size() == 3; }));

    // The two live devices answer the engine's poll; the third never does.
    QQuickItem *count = ui.item(QStringLiteral("onlineCount"));
    ASSERT_TRUE(waitUntil([&] { return textOf(count) == u"2 台在线"_qs; }, 20s)) << textOf(count).toStdString();
    ui.screenshot(QStringLiteral("3-home"));

    // Search: part of a name, a model or an alias, in any case; the count keeps counting everyone. The live
    // devices have announced their own model by now.
    struct Search {
        const char *text;
        QStringList expected;
    };
    // Grace's stored model is "Pixel 8 · Android", yet "test pc" has to find her: that works only
    // with the model her device announced. The wait for 2 online devices above therefore has to
    // come before these searches.
    const Search searches[] = {
        {"LAB phone", {grace->identity.id}},
        {"optiPLEX", {officeId}},
        {"前台", {officeId}},
        {"test pc", {ada->identity.id, grace->identity.id}},
        {"ada", {ada->identity.id}},
        {"", all},
    };
    QQuickItem *search = ui.waitFor(QStringLiteral("searchField"));
    for (const Search &s : searches) {
        SCOPED_TRACE(s.text);
        ui.replaceText(search, QString::fromUtf8(s.text));
        // Sorted on a copy, because rowIds() returns sorted ids and the devices' ids have no fixed
        // order.
        QStringList expected = s.expected;
        expected.sort();
        EXPECT_TRUE(waitUntil([&] { return rowIds(ui) == expected; }, 5s)) << rowIds(ui).join(u',').toStdString();
        EXPECT_EQ(textOf(count), u"2 台在线"_qs);
    }
    ui.replaceText(search, QStringLiteral("nobody"));
    ASSERT_NE(ui.waitFor(QStringLiteral("emptyFriends"), 5s), nullptr);
    EXPECT_TRUE(rowIds(ui).isEmpty());
    EXPECT_EQ(textOf(count), u"2 台在线"_qs);
    ui.screenshot(QStringLiteral("4-search-nobody"));
    ui.replaceText(search, QString());
    ASSERT_TRUE(waitUntil([&] { return rowIds(ui).size() == 3; }, 5s));

    // Select Grace, leave a draft, switch to Ada (empty), back to Grace (draft back), tap again (closed).
    ui.click(rowOf(ui, grace->identity.id));
    ASSERT_NE(ui.waitFor(QStringLiteral("conversationPane")), nullptr);
    QQuickItem *composer = ui.waitFor(QStringLiteral("composer"));
    ui.click(composer);
    ui.type(QStringLiteral("draft for grace"));
    EXPECT_EQ(textOf(composer), u"draft for grace"_qs);
    ui.screenshot(QStringLiteral("5-selected-with-draft"));

    ui.click(rowOf(ui, ada->identity.id));
    // The composer is looked up again on each poll, because changing friends may rebuild the pane
    // and leave the earlier pointer stale.
    EXPECT_TRUE(waitUntil([&] { return textOf(ui.item(QStringLiteral("composer"))).isEmpty(); }, 5s));
    ui.click(rowOf(ui, grace->identity.id));
    EXPECT_TRUE(waitUntil([&] { return textOf(ui.item(QStringLiteral("composer"))) == u"draft for grace"_qs; }, 5s));
    // A click on the friend already selected closes the conversation, so the placeholder returns.
    ui.click(rowOf(ui, grace->identity.id));
    EXPECT_TRUE(waitUntil([&] { return ui.item(QStringLiteral("placeholderIcon")) != nullptr; }, 5s));
    EXPECT_EQ(ui.item(QStringLiteral("conversationPane")), nullptr);
}

TEST_F(HomeScreen, FoldsToAHandleAtTheNearestEdgeAndUnfoldsBack) {
    ui.launch();
    ASSERT_NE(ui.waitFor(QStringLiteral("homeWorkspace")), nullptr);
    QWindow &window = ui.window();
    // "initializeDesktop" puts the window at the right side of the screen, 64 from its edge.
    const QRect available = window.screen()->availableGeometry();
    // With the available area ending at 1919 the frame must end at 1855, give or take 1 for
    // rounding.
    ASSERT_TRUE(waitUntil([&] { return std::abs(available.right() - 64 - frameOf(window).right()) <= 1; }, 10s))
        << frameOf(window).right();
    // Taken only after the first placement, because the unfolded window is compared with it later.
    const QSize fullSize = window.size();

    ui.click(ui.waitFor(QStringLiteral("foldTool")));
    QQuickItem *handle = ui.waitFor(QStringLiteral("dockHandle"), 5s);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(waitUntil([&] { return window.size() == QSize(26, 64); }, 5s))
        << window.width() << "x" << window.height();
    EXPECT_TRUE(window.flags().testFlag(Qt::FramelessWindowHint));
    // The window stood 64 from the right edge, so the right one is nearest and the handle touches
    // it.
    EXPECT_EQ(frameOf(window).right(), available.right());
    EXPECT_EQ(textOf(ui.item(QStringLiteral("dockLabel"))), u"栗\n舟"_qs);
    EXPECT_EQ(ui.item(QStringLiteral("homeWorkspace")), nullptr);
    const QImage picture = ui.screenshot(QStringLiteral("6-dock-handle"));
    // Pictures are in device pixels: with a ratio of 2 the handle gives 52 by 128.
    EXPECT_EQ(picture.size(), QSize(26, 64) * window.devicePixelRatio());

    ui.click(handle);
    ASSERT_NE(ui.waitFor(QStringLiteral("homeWorkspace"), 5s), nullptr);
    ASSERT_TRUE(waitUntil([&] { return window.size() == fullSize; }, 5s)) << window.width() << "x" << window.height();
    EXPECT_FALSE(window.flags().testFlag(Qt::FramelessWindowHint));
    // The handle is smaller than the normal minimum size, so unfolding has to bring that minimum
    // back.
    EXPECT_EQ(window.minimumSize(), QSize(640, 460));
    EXPECT_TRUE(available.contains(frameOf(window)));
    ui.screenshot(QStringLiteral("7-unfolded"));
}

TEST_F(HomeScreen, ExitFromTheHandlesMenuEndsTheApplicationWithoutAsking) {
    ui.launch();
    ASSERT_NE(ui.waitFor(QStringLiteral("homeWorkspace")), nullptr);
    // Folded at once, before the first placement has come: the handle keeps its place.
    ui.click(ui.waitFor(QStringLiteral("foldTool")));
    QQuickItem *handle = ui.waitFor(QStringLiteral("dockHandle"), 5s);
    ASSERT_NE(handle, nullptr);
    const QRect folded = frameOf(ui.window());
    // The pause lets a late first placement arrive; it must not move the handle.
    ui.settle(1000ms);
    EXPECT_EQ(frameOf(ui.window()), folded);

    ui.click(handle, Qt::RightButton);
    QQuickWindow *menu = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The menu is a window of its own, so it is searched among the top-level windows by
            // object name and not among the main window's items.
            for (QWindow *window : QGuiApplication::topLevelWindows())
                if (window->objectName() == u"dockMenu" && window->isVisible())
                    menu = qobject_cast<QQuickWindow *>(window);
            return menu != nullptr;
        },
        5s));
    // The menu stays on the screen although the handle sits at its right edge.
    EXPECT_TRUE(menu->screen()->geometry().contains(menu->geometry()))
        << menu->x() << "," << menu->y() << " " << menu->width() << "x" << menu->height() << " handle at "
        << frameOf(ui.window()).x() << "," << frameOf(ui.window()).y();
    QQuickItem *exit = itemIn(menu, QStringLiteral("dockExitItem"));
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(textOf(exit), u"退出栗舟"_qs);
    ui.settle(200ms);
    ui.screenshot(menu, QStringLiteral("8-dock-menu"));
    ui.click(exit);
    // No other click follows, so a question before leaving would keep the window visible and fail
    // this wait.
    EXPECT_TRUE(waitUntil([&] { return !ui.window().isVisible(); }, 10s));
}

TEST(Screens, AFirstStartShowsTheLoadingViewAndKeepsEverythingUnderTheDataFolderGiven) {
    UiDriver ui;
    ui.launch();
    // The first start makes this device's key pair, which takes long enough to see the loading view.
    QQuickItem *loading = ui.waitFor(QStringLiteral("loadingView"), 10s);
    ASSERT_NE(loading, nullptr);
    // No settling time here, or the picture could come after the loading view has gone.
    ui.screenshot(QStringLiteral("1-loading"), 0ms);
    EXPECT_TRUE(ui.window().isVisible());
    EXPECT_EQ(ui.window().title(), u"栗舟"_qs);
    EXPECT_EQ(ui.window().minimumSize(), QSize(640, 460));
    EXPECT_EQ(ui.window().size(), QSize(640, 460));

    ASSERT_NE(ui.waitFor(QStringLiteral("homeWorkspace")), nullptr);
    // A file sent to an offline friend waits in the outbox.
    auto *root = ui.window().engine()->findChild<BootstrapState *>(QStringLiteral("bootstrapState"));
    ASSERT_NE(root, nullptr);
    LanEngine *engine = root->startup().engine();
    ASSERT_NE(engine, nullptr);
    // Added straight to the running store. Nothing answers at this friend's address, so the file
    // can't be delivered and has to wait.
    Peer &far = root->startup().store()->append(
        Peer::create(QString(64, u'd'), QStringLiteral("Far"), QStringLiteral("127.0.0.1"), 9));
    const QString file = ui.home() + QStringLiteral("/Documents/note.txt");
    writeFile(file, "hello");
    run(engine->sendPaths(far, {file}, false));

    for (const char *name : {"state.json", "identity.key", "identity.crt", "outbox"})
        EXPECT_TRUE(QFileInfo::exists(ui.dataFolder() + QStringLiteral("/") + QLatin1String(name))) << name;
    // One waiting message makes one folder in the outbox.
    EXPECT_EQ(QDir(ui.dataFolder() + QStringLiteral("/outbox")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    // The support folder of a run without the variable stays untouched.
    EXPECT_FALSE(QDir(ui.home() + u"/share/com.mossgrid.quillnest"_qs).exists());
}

} // namespace
} // namespace qn::test
