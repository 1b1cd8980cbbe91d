// The settings dialog and the close flow in the real window: real X input (xdotool) through the window manager,
// a recording xdg-open, a fake desktop portal for the folder chooser, and a real peer (quillnest-cli) on loopback.

#include "CliPeer.h"
#include "UiDriver.h"

#include "FakeDesktop.h"
#include "TestSupport.h"
#include "core/Json.h"
#include "core/store/LocalStore.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QQmlEngine>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;

namespace qn::test {
namespace {

// Reads the file from disk on each call, so a check sees what was really saved and not what the
// running store holds in memory. Parsing runs with exceptions off: broken text gives a discarded
// value instead of a throw. value() still needs an object, so the folder must already hold a saved
// state.
Json stateOf(const QString &dataFolder) {
    return Json::parse(readFile(dataFolder + u"/state.json"_qs).toStdString(), nullptr, false);
}

// Every save into the data folder fails from now on: a read-only folder for a normal user; root writes through
// modes, so a folder stands where the temporary file of the next save would go.
void blockSaves(const QString &dataFolder) {
    // The inner "blocked" folder keeps state.json.tmp from being empty, so a plain remove of an
    // empty folder cannot clear the way for the save.
    if (::geteuid() == 0)
        ASSERT_TRUE(QDir().mkpath(dataFolder + u"/state.json.tmp/blocked"_qs));
    else
        ASSERT_TRUE(QFile::setPermissions(dataFolder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
}

// Undoes both variants of blockSaves() without asking which one ran. The permissions come first,
// because removing an entry needs write access to the folder that holds it; if there is no
// state.json.tmp folder, the removal does nothing.
void unblockSaves(const QString &dataFolder) {
    QFile::setPermissions(dataFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir(dataFolder + u"/state.json.tmp"_qs).removeRecursively();
}

// Seeds a data folder in SetUp(), then lets each test start the window on it, either through
// launch() or, where start-up is meant to fail, through ui.launch() directly. The helpers that
// drive the dialog rely on launch() having run, because they read the home pointer it fills.
class Settings : public ::testing::Test {
protected:
    UiDriver ui;
    // Borrowed from the running program by launch() and never deleted here. The three pointers
    // stay null in tests that call ui.launch() themselves.
    LocalStore *store = nullptr;
    LanEngine *engine = nullptr;
    QuillnestHomeState *home = nullptr;
    // Path of the autostart entry. Launch at login counts as on when a file exists here, so tests
    // watch for it, remove it or put something else in its place.
    QString autostart;

    void SetUp() override {
        // A skip raised in SetUp() also keeps the test body from running, so the tests of this
        // fixture need no check of their own.
        if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
        // Set before the window starts, because the product name in the dialog is expected to read
        // "栗舟 0.1.0".
        QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
        autostart = ui.home() + u"/config/autostart/com.mossgrid.quillnest.desktop"_qs;
        // A separate store object that lives only during SetUp(): the program later opens the same
        // folder itself and finds these values on disk. The name and the switched-off auto-fold
        // are the starting values the first test expects to see in the dialog.
        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.autoFold = false;
        fixture.name = QStringLiteral("Old Name");
        run(fixture.save());
    }

    // For tests in which start-up gets as far as the home. Like the other helpers that use ASSERT
    // macros it returns void, which those macros require.
    void launch() {
        ui.launch();
        ASSERT_NE(ui.waitFor(u"homeWorkspace"_qs), nullptr);
        // Found by object name among the children of the QML engine; from here the test reaches
        // the same store, engine and home objects the window works with, and can compare them with
        // what is on screen.
        auto *root = ui.window().engine()->findChild<BootstrapState *>(u"bootstrapState"_qs);
        ASSERT_NE(root, nullptr);
        store = root->startup().store();
        engine = root->startup().engine();
        home = root->home();
        ASSERT_NE(engine, nullptr);
        focusWindow();
    }

    // Activation is only a request to the window manager, so this waits up to 5 s for it to be
    // granted. Keys sent through X go to whichever window has the focus, hence the call before
    // each Alt+F4 that follows a start or a change of window state.
    void focusWindow() {
        ui.window().requestActivate();
        waitUntil([&] { return ui.window().isActive(); }, 5s);
    }

    bool opened(const char *dialog) const { return ui.opened(dialog); }
    bool closed(const char *dialog) const { return ui.closed(dialog); }
    QString snack() const { return textOf(ui.item(u"snackText"_qs)); }
    // Waits for the snack bar to show this text (snack bars queue: earlier ones may still be up).
    bool snackShows(const QString &text) {
        return waitUntil([&] { return snack() == text; }, 15s);
    }

    // Waits for the tool button first, because the home may only just have appeared.
    void openSettings() {
        ui.xclick(ui.waitFor(u"settingsTool"_qs));
        ASSERT_TRUE(waitUntil([&] { return opened("settingsDialog"); }, 5s));
    }
    // Waits for two things: the dialog gone from the screen and the home's own flag cleared. A
    // later openSettings() would otherwise race with the end of this close.
    void closeSettings() {
        QQuickItem *close = ui.item(u"settingsClose"_qs);
        ui.xclick(close);
        ASSERT_TRUE(waitUntil([&] { return closed("settingsDialog") && !home->settingsOpen; }, 5s));
    }

    // A real click lands on a screen position, so a control in the scrolling part of the dialog
    // has to be brought into view before it is clicked.
    QQuickItem *reveal(const QString &name) { return ui.reveal(u"settingsScroll"_qs, name); }

    // Opens a drop-down and clicks one of its items.
    void choose(const QString &box, const QString &option) {
        ui.xclick(reveal(box));
        QQuickItem *item = nullptr;
        // The option may not exist until the list has opened, so it is polled for. It is looked up
        // once more for the click, after the list has settled.
        ASSERT_TRUE(waitUntil([&] { return (item = ui.item(option)) != nullptr; }, 5s)) << option.toStdString();
        ui.settle(300ms); // the list has finished opening
        ui.xclick(ui.item(option));
        // The list must be gone before the caller goes on, or the next real click could land on it
        // instead of on the dialog.
        QObject *popup = ui.item(box)->property("popup").value<QObject *>();
        ASSERT_TRUE(waitUntil([&] { return popup && !popup->property("visible").toBool(); }, 5s));
    }
};

// Walks through both ways of saving: controls that write as soon as they change, and the name and
// expiry, which wait for the save button. Reopening the dialog then shows whether each value came
// back.
TEST_F(Settings, EachSettingIsStoredAndReadBackAfterReopening) {
    const QString folder = ui.home() + u"/Downloads/New Saves"_qs;
    // The fake portal answers on the private session bus, so without one the folder chooser cannot
    // be tested.
    if (privateSessionBusAddress().isEmpty()) GTEST_SKIP() << "no private session bus (dbus-daemon missing)";
    QDir().mkpath(folder);
    FakePortal portal;
    // The answer the chooser will give, as a file URL. The folder name holds a space, so the path
    // has to survive the way into a URL and back.
    portal.uris = QStringList{QUrl::fromLocalFile(folder).toString()};
    launch();

    openSettings();
    EXPECT_TRUE(home->settingsOpen);
    EXPECT_EQ(textOf(ui.item(u"productName"_qs)), u"栗舟 0.1.0"_qs);
    EXPECT_EQ(ui.object(u"settingsDialog"_qs)->property("width").toInt(), 400);
    EXPECT_EQ(textOf(ui.item(u"deviceNameField"_qs)), u"Old Name"_qs);
    EXPECT_EQ(ui.item(u"closeBehaviorBox"_qs)->property("displayText").toString(), u"每次询问"_qs);
    EXPECT_FALSE(ui.item(u"autoFoldSwitch"_qs)->property("checked").toBool());
    // Enabled and off: with no autostart entry the state is readable and simply means "not set".
    // An unreadable entry disables the switch, as FailuresFallBackWithTheirTexts checks.
    EXPECT_TRUE(ui.item(u"launchSwitch"_qs)->isEnabled());
    EXPECT_FALSE(ui.item(u"launchSwitch"_qs)->property("checked").toBool());
    ui.screenshot(u"30-settings"_qs);

    // Saved at once: close behaviour, auto-fold, launch at login, the save folder.
    choose(u"closeBehaviorBox"_qs, u"closeOption_quit"_qs);
    // The fallback value differs from the expected one here and in the similar checks below, so a
    // missing key fails the check instead of passing by accident.
    ASSERT_TRUE(waitUntil([&] { return stateOf(ui.dataFolder()).value("closeBehavior", "") == "quit"; }, 5s));
    ui.xclick(reveal(u"autoFoldSwitch"_qs));
    ASSERT_TRUE(waitUntil([&] { return stateOf(ui.dataFolder()).value("autoFold", false); }, 5s));
    ui.xclick(reveal(u"launchSwitch"_qs));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(autostart); }, 5s));
    // The line break in the pattern ties Exec= to the start of a line, so a key such as TryExec=
    // would not satisfy it.
    EXPECT_TRUE(readFile(autostart).contains("\nExec="));
    ui.xclick(reveal(u"changeFolderButton"_qs));
    ASSERT_TRUE(
        waitUntil([&] { return stateOf(ui.dataFolder()).value("saveDirectory", "") == folder.toStdString(); }, 10s));
    ASSERT_EQ(portal.calls.size(), 1);
    EXPECT_EQ(portal.calls.front().options.value(u"accept_label"_qs).toString(), u"用作接收位置"_qs);
    EXPECT_TRUE(portal.calls.front().options.value(u"directory"_qs).toBool());
    EXPECT_EQ(textOf(ui.item(u"saveDirectoryText"_qs)), folder);

    // Saved by "保存": the name (trimmed, at most 32 characters) and the expiry.
    choose(u"expiryBox"_qs, u"expiryOption_7"_qs);
    // Picking an expiry alone must not write it: the file still says 0. The fallback of -1 tells a
    // stored 0 from a missing key.
    EXPECT_EQ(stateOf(ui.dataFolder()).value("expiryDays", -1), 0);
    ui.xclick(reveal(u"deviceNameField"_qs));
    // Selects the old name, so that the typed text replaces it instead of being added to it.
    ui.xkeys(u"ctrl+a"_qs);
    ui.xtype(u"  Studio PC on the second floor by the window "_qs);
    // The field stops at 32 characters: 2 leading spaces, the 29 characters of "Studio PC on the
    // second floor" and 1 space after it. The blanks stay while editing; saving trims them and
    // leaves 29 characters.
    EXPECT_EQ(textOf(ui.item(u"deviceNameField"_qs)), u"  Studio PC on the second floor "_qs);
    ui.screenshot(u"31-settings-changed"_qs);
    ui.xclick(ui.item(u"settingsSave"_qs));
    ASSERT_TRUE(waitUntil([&] { return closed("settingsDialog") && !home->settingsOpen; }, 5s));
    // Read once, with no further waiting: by the time the dialog has closed, the save has to be
    // complete.
    const Json saved = stateOf(ui.dataFolder());
    EXPECT_EQ(saved.value("name", ""), "Studio PC on the second floor");
    EXPECT_TRUE(saved.value("nameCustomized", false));
    EXPECT_EQ(saved.value("expiryDays", -1), 7);

    // Reopened, the dialog shows what was stored.
    openSettings();
    EXPECT_EQ(ui.item(u"closeBehaviorBox"_qs)->property("displayText").toString(), u"退出软件"_qs);
    EXPECT_TRUE(ui.item(u"autoFoldSwitch"_qs)->property("checked").toBool());
    EXPECT_TRUE(ui.item(u"launchSwitch"_qs)->property("checked").toBool());
    EXPECT_EQ(textOf(ui.item(u"deviceNameField"_qs)), u"Studio PC on the second floor"_qs);
    EXPECT_EQ(ui.item(u"expiryBox"_qs)->property("displayText").toString(), u"7 天"_qs);

    // Launch at login off again removes the entry; back to asking on close.
    ui.xclick(reveal(u"launchSwitch"_qs));
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(autostart); }, 5s));
    EXPECT_FALSE(ui.item(u"launchSwitch"_qs)->property("checked").toBool());

    // A blank name is refused and the expiry picked with it is not stored.
    choose(u"expiryBox"_qs, u"expiryOption_30"_qs);
    ui.xclick(reveal(u"deviceNameField"_qs));
    ui.xkeys(u"ctrl+a"_qs);
    ui.xtype(u"   "_qs);
    ui.xclick(ui.item(u"settingsSave"_qs));
    ASSERT_TRUE(snackShows(u"请输入设备名称"_qs)) << snack().toStdString();
    EXPECT_TRUE(opened("settingsDialog"));
    // Still 7 and not 30: name and expiry are stored together or not at all, so a refused name
    // holds back the expiry too.
    EXPECT_EQ(stateOf(ui.dataFolder()).value("expiryDays", -1), 7);
    EXPECT_EQ(stateOf(ui.dataFolder()).value("name", ""), "Studio PC on the second floor");
    ui.screenshot(u"32-blank-name"_qs);
    closeSettings();
}

// Runs the whole way of a file: a peer connects over loopback, the save folder is changed in the
// dialog, the peer offers a file, and the offer is accepted with a real click on its card.
TEST_F(Settings, TheNextReceivedFileLandsInTheChosenFolder) {
    if (privateSessionBusAddress().isEmpty()) GTEST_SKIP() << "no private session bus (dbus-daemon missing)";
    const QString folder = ui.home() + u"/Elsewhere"_qs;
    QDir().mkpath(folder);
    FakePortal portal;
    portal.uris = QStringList{QUrl::fromLocalFile(folder).toString()};
    launch();
    CliPeer peer;
    ASSERT_TRUE(peer.started());
    const Json profile = engine->profile();
    // The peer dials the port the engine is listening on and names the engine's profile id, which
    // also addresses the files sent later.
    const Json connected =
        peer.command(Json{{"cmd", "connect"}, {"host", "127.0.0.1"}, {"id", profile["id"]}, {"port", engine->port()}});
    ASSERT_TRUE(connected.value("online", false)) << connected.dump();

    openSettings();
    ui.xclick(reveal(u"changeFolderButton"_qs));
    ASSERT_TRUE(waitUntil([&] { return store->saveDirectory == folder; }, 10s));
    closeSettings();

    const QString file = peer.home() + u"/report.txt"_qs;
    writeFile(file, "quarterly numbers");
    const Json sent =
        peer.command(Json{{"cmd", "sendPaths"}, {"peer", profile["id"]}, {"paths", Json::array({file.toStdString()})}});
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
    const QString offer = QString::fromStdString(sent["messages"][0].get<std::string>());
    // The peer is tested before its message is asked for, because the store may not know the peer
    // yet while this polls.
    ASSERT_TRUE(waitUntil([&] { return store->peer(peer.id()) && store->peer(peer.id())->message(offer); }, 20s));
    // Opens the conversation with the sender. Rows that are not visible are passed over, since a
    // real click needs something on screen.
    for (QQuickItem *row : ui.items(u"friendRow"_qs))
        if (row->isVisible() && row->property("peerId").toString() == peer.id()) ui.xclick(row);
    // Finds the receive button of this one offer: the button must lie inside the visible row
    // carrying the message id, as other cards can use the same item name. It searches afresh on
    // each call, because the list may replace its items while it lays out; null means no such
    // button is showing now.
    const auto receiveButton = [&]() -> QQuickItem * {
        for (QQuickItem *row : ui.items(u"messageRow"_qs))
            if (row->isVisible() && row->property("messageId").toString() == offer)
                for (QQuickItem *item : ui.items(u"cardAction_receive"_qs))
                    if (item->isVisible() && row->isAncestorOf(item)) return item;
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return receiveButton() != nullptr; }, 20s));
    ui.settle(1000ms); // the list has jumped to its end
    // Click only once the card has stopped moving (the list may still be laying out its last rows).
    QPointF previous(-1, -1);
    // Compares positions 200 ms apart and stops when two in a row are equal, or after 25 rounds,
    // about 5 s. A button that is missing for a moment resets the position to (-1, -1), so it has
    // to be seen twice again.
    for (int i = 0; i < 25; ++i) {
        QQuickItem *button = receiveButton();
        const QPointF at = button ? button->mapToGlobal(QPointF(0, 0)) : QPointF(-1, -1);
        if (button && at == previous) break;
        previous = at;
        ui.settle(200ms);
    }
    QQuickItem *receive = receiveButton();
    ASSERT_NE(receive, nullptr);
    ui.screenshot(u"41-offer-before-receive"_qs);
    ui.xclick(receive);
    ChatMessage *message = store->peer(peer.id())->message(offer);
    // Now and then the first click on the card is lost (seen before this test's last change too; not found yet):
    // keep a picture of it and click once more, so the rest of the path is still checked.
    if (!waitUntil([&] { return message->state != MessageState::pending; }, 5s)) {
        ui.screenshot(u"41b-receive-click-lost"_qs);
        std::cerr << "warning: the first click on 接收 was lost; clicking again\n";
        // Looked up again, because the card may have changed since the first click; if the button
        // has gone, nothing is clicked.
        if (QQuickItem *again = receiveButton()) ui.xclick(again);
    }
    // A saved path on the message is the sign that the transfer has finished, so the file is read
    // only after this.
    ASSERT_TRUE(waitUntil([&] { return message->savedPath.has_value(); }, 30s))
        << "state " << int(message->state) << " enabled " << receive->isEnabled() << " snack " << snack().toStdString();
    EXPECT_EQ(*message->savedPath, folder + u"/report.txt"_qs);
    EXPECT_EQ(readFile(folder + u"/report.txt"_qs), "quarterly numbers");
    // The working folder may be absent or empty, but must not keep a partial file once the
    // transfer is done.
    EXPECT_FALSE(QDir(folder + u"/.quillnest-incoming"_qs).exists() &&
                 !QDir(folder + u"/.quillnest-incoming"_qs).isEmpty());
}

// Breaks one thing after another and checks that each control returns to its previous value with
// its own message. A folder at the path of the autostart entry makes that entry unreadable as a
// file.
TEST_F(Settings, FailuresFallBackWithTheirTexts) {
    // An autostart entry that cannot be read: the switch is off and disabled.
    ASSERT_TRUE(QDir().mkpath(autostart));
    launch();
    openSettings();
    ASSERT_TRUE(snackShows(u"无法读取开机启动状态"_qs));
    EXPECT_FALSE(ui.item(u"launchSwitch"_qs)->isEnabled());
    EXPECT_FALSE(ui.item(u"launchSwitch"_qs)->property("checked").toBool());
    ui.screenshot(u"33-launch-unreadable"_qs);
    closeSettings();

    // Readable (nothing there) but not writable: the autostart folder is a file.
    QDir(autostart).removeRecursively();
    // With a plain file where the autostart folder belongs, there is no entry to read, so the
    // switch is enabled, yet none can be created below it. This holds for root as well, unlike a
    // folder without write permission.
    const QString autostartFolder = ui.home() + u"/config/autostart"_qs;
    QDir(autostartFolder).removeRecursively();
    writeFile(autostartFolder, "not a folder");
    // Opening the dialog again is what makes it read the launch state afresh; the switch was
    // disabled the last time.
    openSettings();
    ASSERT_TRUE(ui.item(u"launchSwitch"_qs)->isEnabled());
    ui.xclick(reveal(u"launchSwitch"_qs));
    ASSERT_TRUE(snackShows(u"开机启动设置失败，请检查系统设置"_qs)) << snack().toStdString();
    EXPECT_FALSE(ui.item(u"launchSwitch"_qs)->property("checked").toBool());
    ui.screenshot(u"34-launch-failed"_qs);

    // The data folder refuses writes: each save-at-once switch falls back.
    blockSaves(ui.dataFolder());
    choose(u"closeBehaviorBox"_qs, u"closeOption_background"_qs);
    ASSERT_TRUE(snackShows(u"关闭设置保存失败"_qs)) << snack().toStdString();
    // The store in memory has to go back as well, not just the box on screen; otherwise a later
    // successful save would write the refused choice.
    EXPECT_EQ(store->closeBehavior, u"ask"_qs);
    // The box has to be usable again before its text is judged, so the check does not catch it
    // halfway through the failed save.
    ASSERT_TRUE(waitUntil([&] { return ui.item(u"closeBehaviorBox"_qs)->isEnabled(); }, 5s));
    EXPECT_EQ(ui.item(u"closeBehaviorBox"_qs)->property("displayText").toString(), u"每次询问"_qs);
    ui.screenshot(u"35-close-behaviour-failed"_qs);
    ui.xclick(reveal(u"autoFoldSwitch"_qs));
    ASSERT_TRUE(snackShows(u"自动折叠设置保存失败"_qs)) << snack().toStdString();
    EXPECT_FALSE(store->autoFold);
    EXPECT_FALSE(ui.item(u"autoFoldSwitch"_qs)->property("checked").toBool());
    ui.screenshot(u"36-auto-fold-failed"_qs);
    unblockSaves(ui.dataFolder());
    // The file must still hold the values from before the failed saves. For auto-fold the fallback
    // is true, so a missing key would fail the check.
    EXPECT_EQ(stateOf(ui.dataFolder()).value("closeBehavior", ""), "ask");
    EXPECT_FALSE(stateOf(ui.dataFolder()).value("autoFold", true));
    closeSettings();
}

TEST_F(Settings, ProductPanelLegalTextsAndTheWebSite) {
    FakeXdgOpen xdgOpen;
    qputenv("QUILLNEST_WEBSITE", "https://quillnest.test/about");
    // Runs on each way out of the test, a failed ASSERT included, so the variable does not leak
    // into later tests of the same process.
    const auto unset = qScopeGuard([] { qunsetenv("QUILLNEST_WEBSITE"); });
    launch();
    openSettings();

    ui.xclick(ui.item(u"panelLink_service"_qs));
    ASSERT_TRUE(waitUntil([&] { return opened("legalDialog"); }, 5s));
    EXPECT_EQ(ui.object(u"legalDialog"_qs)->property("title").toString(), u"用户服务协议"_qs);
    EXPECT_EQ(ui.object(u"legalDialog"_qs)->property("width").toInt(), 600);
    EXPECT_TRUE(textOf(ui.item(u"legalText"_qs)).startsWith(u"栗舟用户服务协议"_qs));
    EXPECT_TRUE(ui.item(u"legalText"_qs)->property("selectByMouse").toBool());
    ui.screenshot(u"37-service-terms"_qs);
    ui.xclick(ui.item(u"legalClose"_qs));
    // Both texts are shown in a dialog of the same name, so the first must be closed before the
    // second is opened, or the next wait would be met by the old one.
    ASSERT_TRUE(waitUntil([&] { return closed("legalDialog"); }, 5s));
    ui.xclick(ui.item(u"panelLink_privacy"_qs));
    ASSERT_TRUE(waitUntil([&] { return opened("legalDialog"); }, 5s));
    EXPECT_EQ(ui.object(u"legalDialog"_qs)->property("title").toString(), u"隐私政策"_qs);
    EXPECT_TRUE(textOf(ui.item(u"legalText"_qs)).startsWith(u"栗舟隐私政策"_qs));
    // Escape has to close only the topmost dialog; the settings below it stay open, as checked
    // next.
    ui.xkeys(u"Escape"_qs);
    ASSERT_TRUE(waitUntil([&] { return closed("legalDialog"); }, 5s));
    EXPECT_TRUE(opened("settingsDialog"));

    ui.xclick(ui.item(u"panelLink_site"_qs));
    ASSERT_TRUE(waitUntil([&] { return xdgOpen.runs().size() == 1; }, 10s));
    // One run with exactly one argument, the address taken from the environment variable.
    EXPECT_EQ(xdgOpen.runs().front(), QStringList{u"https://quillnest.test/about"_qs});
    // Gives a wrongly raised failure notice time to appear, since its absence would prove nothing
    // right after the click.
    ui.settle(300ms);
    EXPECT_FALSE(snack().startsWith(u"无法打开默认浏览器"_qs));

    xdgOpen.fail(4, "no browser");
    ui.xclick(ui.item(u"panelLink_site"_qs));
    ASSERT_TRUE(snackShows(u"无法打开默认浏览器，请访问quillnest.test。"_qs)) << snack().toStdString();
    ui.screenshot(u"38-browser-notice"_qs);
    // Shown for 4 s.
    EXPECT_TRUE(waitUntil([&] { return snack().isEmpty(); }, 4500ms));
}

// Alt+F4 goes through the window manager, so the close arrives as it would from a user. The test
// cancels once, then folds with the choice remembered, then closes again to see that no question
// is asked.
TEST_F(Settings, CloseAsksThenFoldsAndRemembersThroughAltF4) {
    launch();
    ui.xkeys(u"alt+F4"_qs);
    ASSERT_TRUE(waitUntil([&] { return opened("closeChoiceDialog"); }, 5s));
    EXPECT_TRUE(home->closing);
    EXPECT_EQ(textOf(ui.item(u"closeChoiceText"_qs)), u"收起后，可点击侧边条或小图标继续使用。退出软件将结束运行。"_qs);
    EXPECT_EQ(ui.object(u"closeChoiceDialog"_qs)->property("title").toString(), u"关闭栗舟后要怎么做？"_qs);
    ASSERT_NE(ui.item(u"rememberBox"_qs), nullptr);
    ui.screenshot(u"39-close-choice"_qs);

    // "取消" leaves everything as it was.
    ui.xclick(ui.item(u"closeCancel"_qs));
    ASSERT_TRUE(waitUntil([&] { return closed("closeChoiceDialog") && !home->closing; }, 5s));
    EXPECT_FALSE(home->fold()->folded);
    EXPECT_TRUE(ui.window().isVisible());

    // Again: tick "不再提示" and fold away.
    focusWindow();
    ui.xkeys(u"alt+F4"_qs);
    ASSERT_TRUE(waitUntil([&] { return opened("closeChoiceDialog"); }, 5s));
    ui.xclick(ui.item(u"rememberBox"_qs));
    EXPECT_TRUE(ui.item(u"rememberBox"_qs)->property("checked").toBool());
    ui.xclick(ui.item(u"closeBackground"_qs));
    ASSERT_NE(ui.waitFor(u"dockHandle"_qs, 5s), nullptr);
    EXPECT_TRUE(home->fold()->folded);
    // Read without waiting: the remembered choice has to be on disk by the time the handle of the
    // folded window shows.
    EXPECT_EQ(stateOf(ui.dataFolder()).value("closeBehavior", ""), "background");

    // Unfolded, with the settings open: the next close folds at once and closes the dialog.
    ui.xclick(ui.item(u"dockHandle"_qs));
    ASSERT_NE(ui.waitFor(u"homeWorkspace"_qs, 20s), nullptr);
    // Waits for the folding movement to end too, so the next close starts from a window at rest.
    ASSERT_TRUE(waitUntil([&] { return !home->fold()->folded && !home->fold()->collapsing; }, 5s));
    focusWindow();
    openSettings();
    ui.xkeys(u"alt+F4"_qs);
    ASSERT_NE(ui.waitFor(u"dockHandle"_qs, 5s), nullptr);
    EXPECT_TRUE(closed("settingsDialog"));
    EXPECT_FALSE(opened("closeChoiceDialog"));
    EXPECT_TRUE(waitUntil([&] { return !home->settingsOpen && !home->closing; }, 5s));
}

// With no usable store there is no home to fold into and nowhere to keep a choice, so the question
// comes without the box, and "background" minimises the window.
TEST_F(Settings, CloseOnTheStartUpErrorAsksWithoutTheBoxAndMinimises) {
    // Replaces the state written by SetUp() with one the store refuses to open. The same text is
    // compared at the end, to show that the file was left untouched.
    writeFile(ui.dataFolder() + u"/state.json"_qs, R"({"version":2,"peers":[]})");
    // Not launch(), which waits for a home that never appears here.
    ui.launch();
    ASSERT_NE(ui.waitFor(u"errorText"_qs), nullptr);
    focusWindow();
    ui.xkeys(u"alt+F4"_qs);
    ASSERT_TRUE(waitUntil([&] { return opened("closeChoiceDialog"); }, 5s));
    EXPECT_EQ(textOf(ui.item(u"closeChoiceText"_qs)), u"收起后，可从程序坞或任务栏重新打开。退出软件将结束运行。"_qs);
    EXPECT_EQ(ui.item(u"rememberBox"_qs), nullptr);
    ui.screenshot(u"40-close-choice-on-error"_qs);
    ui.xclick(ui.item(u"closeBackground"_qs));
    EXPECT_TRUE(waitUntil([&] { return ui.window().windowStates().testFlag(Qt::WindowMinimized); }, 5s));
    // Nothing was written: the store could not be opened.
    EXPECT_EQ(readFile(ui.dataFolder() + u"/state.json"_qs), R"({"version":2,"peers":[]})");
}

// The opposite of the previous test: the store opens, so the box is offered, but the save behind
// it fails. The close must then stop with an alert instead of going on without the remembered
// choice.
TEST_F(Settings, ACloseThatCannotBeCarriedOutBeforeTheHomeShowsTheAlert) {
    // The store opens, but start-up fails later: the save folder cannot be made under a file.
    writeFile(ui.home() + u"/afile"_qs, "not a folder");
    {
        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.saveDirectory = ui.home() + u"/afile/saves"_qs;
        run(fixture.save());
    }
    ui.launch();
    ASSERT_NE(ui.waitFor(u"errorText"_qs), nullptr);
    EXPECT_TRUE(textOf(ui.item(u"errorText"_qs)).startsWith(u"启动失败：无法创建接收文件夹"_qs));
    // Blocked only after start-up has failed, so that the error on screen comes from the save
    // folder and not from the state file.
    blockSaves(ui.dataFolder());
    focusWindow();
    ui.xkeys(u"alt+F4"_qs);
    ASSERT_TRUE(waitUntil([&] { return opened("closeChoiceDialog"); }, 5s));
    // With a store the choice can be remembered, but remembering it fails.
    ASSERT_NE(ui.item(u"rememberBox"_qs), nullptr);
    ui.xclick(ui.item(u"rememberBox"_qs));
    ui.xclick(ui.item(u"closeBackground"_qs));
    ASSERT_TRUE(waitUntil([&] { return opened("closeAlertDialog"); }, 5s));
    EXPECT_EQ(ui.object(u"closeAlertDialog"_qs)->property("title").toString(), u"无法关闭栗舟"_qs);
    EXPECT_EQ(textOf(ui.item(u"closeAlertText"_qs)), u"关闭操作未完成，请重试。"_qs);
    // Remembering the choice comes before acting on it, so the failed save leaves the window as it
    // was.
    EXPECT_FALSE(ui.window().windowStates().testFlag(Qt::WindowMinimized));
    ui.screenshot(u"42-close-alert"_qs);
    // A click beside it dismisses it; the next close asks again.
    const QPoint beside = ui.window().mapToGlobal(QPoint(20, 20));
    // A raw click at a screen position, since the target is bare window area near the top left
    // corner and not an item. With --sync, xdotool waits for the pointer to arrive before it
    // clicks.
    QProcess::execute(u"xdotool"_qs, {u"mousemove"_qs, u"--sync"_qs, QString::number(beside.x()),
                                      QString::number(beside.y()), u"click"_qs, u"1"_qs});
    // (The alert exists only while shown.)
    ASSERT_TRUE(waitUntil([&] { return !ui.object(u"closeAlertDialog"_qs) || closed("closeAlertDialog"); }, 5s));
    // Saving works again before the next close, and the data folder gets its normal permissions
    // back before the test ends.
    unblockSaves(ui.dataFolder());
    focusWindow();
    ui.xkeys(u"alt+F4"_qs);
    ASSERT_TRUE(waitUntil([&] { return opened("closeChoiceDialog"); }, 5s));
    ui.xclick(ui.item(u"closeCancel"_qs));
    ASSERT_TRUE(waitUntil([&] { return closed("closeChoiceDialog"); }, 5s));
}

// The real program: Alt+F4 with "quit" ends the process after saving.
TEST(CloseToQuit, TheProcessEndsWithTheStateSaved) {
    const QString program = qEnvironmentVariable("QUILLNEST_APP");
    if (program.isEmpty()) GTEST_SKIP() << "QUILLNEST_APP names no program";
    // Checked again here, because this test does not use the fixture and its SetUp().
    if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed";
    QTemporaryDir home;
    const QString data = home.path() + u"/data"_qs;
    {
        LocalStore fixture(data);
        fixture.recover();
        // With "quit" already stored, Alt+F4 must end the program without asking.
        fixture.closeBehavior = QStringLiteral("quit");
        fixture.autoFold = false;
        run(fixture.save());
    }
    QProcess app;
    // Starts from the real environment, which the program needs to reach the display, then points
    // the home, data, config and download folders into the temporary folder, away from the user's
    // own files.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_qs, home.path());
    environment.insert(u"QUILLNEST_DATA_DIR"_qs, data);
    environment.insert(u"XDG_CONFIG_HOME"_qs, home.path() + u"/config"_qs);
    environment.insert(u"XDG_DATA_HOME"_qs, home.path() + u"/share"_qs);
    environment.insert(u"XDG_DOWNLOAD_DIR"_qs, home.path() + u"/Downloads"_qs);
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(program, {});
    ASSERT_TRUE(app.waitForStarted(10000));
    // Ends the program if a check fails early; after a normal exit it does nothing. Declared after
    // the process and the temporary folder, it runs before either of them is destroyed.
    const auto stop = qScopeGuard([&] {
        if (app.state() == QProcess::NotRunning) return;
        app.kill();
        app.waitForFinished(5000);
    });
    // Its window, once start-up has written the device name into the state file.
    ASSERT_TRUE(waitUntil([&] { return !stateOf(data).value("name", "").empty(); }, 30s));
    QString window;
    ASSERT_TRUE(waitUntil(
        [&] {
            QProcess search;
            search.start(u"xdotool"_qs,
                         {u"search"_qs, u"--onlyvisible"_qs, u"--pid"_qs, QString::number(app.processId())});
            search.waitForFinished(5000);
            // xdotool prints one window id per line and the first is taken. No match gives an
            // empty string, and the search is repeated.
            window = QString::fromLatin1(search.readAllStandardOutput()).split(u'\n').value(0).trimmed();
            return !window.isEmpty();
        },
        20s));
    // With --sync this waits for the window manager to report the window as active, which may
    // never happen, so timeout ends it after 5 s.
    QProcess::execute(u"timeout"_qs, {u"5"_qs, u"xdotool"_qs, u"windowactivate"_qs, u"--sync"_qs, window});
    QProcess::execute(u"xdotool"_qs, {u"key"_qs, u"--window"_qs, window, u"alt+F4"_qs});
    ASSERT_TRUE(app.waitForFinished(20000)) << "still running after Alt+F4";
    // Tells a proper exit from a crash, for which the exit code alone would mean little.
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_EQ(stateOf(data).value("closeBehavior", ""), "quit");
    // No temporary file may remain: the last save has to be finished before the process ends.
    EXPECT_FALSE(QFile::exists(data + u"/state.json.tmp"_qs));
}

} // namespace
} // namespace qn::test
