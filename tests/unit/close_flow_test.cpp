/*
 * Checks what closing the window leads to, from pure decisions to real side effects. The table
 * test feeds a stored preference, a folded flag and a dialog result to the question and plan
 * functions, with no window involved. The next test drives the dialog's coroutine on its own. The
 * fixture tests then run a home state over a store on disk, a linked channel pair and a counting
 * window. Requests there run asynchronously, so a test launches one, answers or dismisses any
 * dialog, and waits for the request to end before judging the results.
 */
#include "ui/settings/CloseFlow.h"
#include "ui/home/QuillnestHomeState.h"
#include "ui/settings/SettingsState.h"

#include "embedder/ChannelTasks.h"
#include "embedder/WindowManager.h"

#include "FakeWindow.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>

using namespace qn;
using namespace std::chrono_literals;
using channel::MethodCall;
using channel::MethodChannel;
using channel::Reply;
using channel::Value;
using test::waitUntil;

namespace {

const QString ask = QStringLiteral("ask"), background = QStringLiteral("background"), quit = QStringLiteral("quit");

std::optional<CloseChoiceResult> picked(const QString &behavior, bool remember = false) {
    return CloseChoiceResult{behavior, remember};
}

// Behaviour × store present × home present × dialog result → the question asked and what the request ends in.
TEST(CloseFlowDecisions, Table) {
    enum Where { home, rootNoHome, rootHomeByNow };
    struct Row {
        Where where;
        std::optional<QString> stored; // none: no store
        bool folded;
        std::optional<CloseChoiceResult> choice;
        std::optional<CloseQuestion> question;
        ClosePlan plan;
    };
    // The first flag offers the remember box, the second mentions the side handle. Without a store
    // there is nowhere to keep an answer, so rootNoStore offers neither.
    const CloseQuestion both{true, true}, rootWithStore{true, false}, rootNoStore{false, false};
    const Row rows[] = {
        // The home screen: asks with both flags; remembers when the box is ticked.
        {home, ask, false, std::nullopt, both, {}},
        {home, ask, false, picked(background), both, {CloseAction::collapse, {}}},
        {home, ask, false, picked(background, true), both, {CloseAction::collapse, background}},
        {home, ask, false, picked(quit), both, {CloseAction::exitApp, {}}},
        {home, ask, false, picked(quit, true), both, {CloseAction::exitApp, quit}},
        {home, ask, true, picked(background, true), both, {CloseAction::none, background}},
        {home, ask, false, picked(QStringLiteral("hide")), both, {}},
        {home, background, false, std::nullopt, std::nullopt, {CloseAction::collapse, {}}},
        {home, background, true, std::nullopt, std::nullopt, {}},
        {home, quit, false, std::nullopt, std::nullopt, {CloseAction::exitApp, {}}},
        {home, quit, true, std::nullopt, std::nullopt, {CloseAction::exitApp, {}}},
        // Before the home screen: no side handle in the text; the box only with a store; background minimises.
        {rootNoHome, ask, false, std::nullopt, rootWithStore, {}},
        {rootNoHome, ask, false, picked(background, true), rootWithStore, {CloseAction::minimize, background}},
        {rootNoHome, ask, false, picked(quit), rootWithStore, {CloseAction::destroyWindow, {}}},
        {rootNoHome, std::nullopt, false, std::nullopt, rootNoStore, {}},
        {rootNoHome, std::nullopt, false, picked(background, true), rootNoStore, {CloseAction::minimize, {}}},
        {rootNoHome, std::nullopt, false, picked(quit, true), rootNoStore, {CloseAction::destroyWindow, {}}},
        {rootNoHome, background, false, std::nullopt, std::nullopt, {CloseAction::minimize, {}}},
        {rootNoHome, quit, false, std::nullopt, std::nullopt, {CloseAction::destroyWindow, {}}},
        // The home appeared while the dialog was open: quitting goes through its exitApp.
        {rootHomeByNow, ask, false, picked(quit, true), rootWithStore, {CloseAction::exitApp, quit}},
        {rootHomeByNow, quit, false, std::nullopt, std::nullopt, {CloseAction::exitApp, {}}},
        {rootHomeByNow, std::nullopt, false, picked(quit), rootNoStore, {CloseAction::destroyWindow, {}}},
    };
    int i = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << "row " << i++);
        if (row.where == home) {
            // Home rows must give a stored value, since it is dereferenced here; std::nullopt
            // belongs to root rows.
            EXPECT_EQ(homeCloseQuestion(*row.stored), row.question);
            EXPECT_EQ(homeClosePlan(*row.stored, row.folded, row.choice), row.plan);
        } else {
            EXPECT_EQ(rootCloseQuestion(row.stored), row.question);
            // The last row: with no store the root never had one, so no home either.
            const bool homeNow = row.where == rootHomeByNow && row.stored.has_value();
            EXPECT_EQ(rootClosePlan(row.stored, homeNow, row.choice), row.plan);
        }
    }
}

TEST(CloseChoiceTest, AnswersOnceAndEndsWithoutAResultWhenItsPlaceGoes) {
    auto place = std::make_unique<CloseChoice>();
    // Two layers: the outer one is filled when the coroutine finishes, the inner one when it
    // finished with an answer. A dismissed dialog therefore leaves a filled outer optional holding
    // an empty inner one.
    std::optional<std::optional<CloseChoiceResult>> got;
    // The coroutine reaches `got` through this closure, so the lambda is a named local that
    // outlives the runs; calling a temporary lambda would leave the coroutine reading a destroyed
    // closure after it resumes.
    auto asking = [&](CloseChoice &p, bool remember) -> QCoro::Task<> {
        got = co_await showWindowCloseChoice(p, remember, false);
    };
    asking(*place, false);
    EXPECT_TRUE(place->isOpen());
    EXPECT_FALSE(place->canRemember());
    EXPECT_FALSE(place->hasSideHandle());
    // Without the box, a ticked box cannot be remembered.
    place->answer(quit, true);
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 1s));
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->behavior, quit);
    EXPECT_FALSE((*got)->remember);
    EXPECT_FALSE(place->isOpen());

    // Without this reset the next wait would succeed at once on the previous answer.
    got.reset();
    asking(*place, true);
    place->dismiss();
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 1s));
    EXPECT_FALSE(*got);

    got.reset();
    asking(*place, true);
    // Destroys the dialog object while the coroutine is still waiting on it. The waiter must be
    // woken with an empty result, not left suspended.
    place.reset();
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }, 1s));
    EXPECT_FALSE(*got);
}

using test::FakeWindow;

// The home state over a store in a temporary folder, the host's end of the window channel answering "fold" and
// the login-item calls, and a window that counts.
class HomeCloseTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store;
    MethodChannel host{QString::fromUtf8(channel::kWindowChannel)};
    MethodChannel library{QString::fromUtf8(channel::kWindowChannel)};
    FakeWindow window;
    // Method names in order of arrival, noted before the reply is chosen, so failed and refused
    // calls count too.
    std::vector<QString> calls;
    bool login = false;
    // A failure replies with an error; a refusal replies with success but leaves `login`
    // unchanged.
    bool loginReadFails = false, loginWriteFails = false, loginRefused = false;
    // Declared last so that it is destroyed first, while the store, channel and window it was
    // built on still exist.
    std::unique_ptr<QuillnestHomeState> home;

    void SetUp() override {
        store = std::make_unique<LocalStore>(dir.path());
        store->recover();
        MethodChannel::link(host, library);
        host.setHandler([this](const MethodCall &call, Reply reply) {
            calls.push_back(call.method);
            if (call.method == u"launchAtLogin") {
                if (loginReadFails) return reply.error(QStringLiteral("LOGIN"), QStringLiteral("unreadable"));
                return reply.success(login);
            }
            if (call.method == u"setLaunchAtLogin") {
                if (loginWriteFails) return reply.error(QStringLiteral("LOGIN"), QStringLiteral("read-only"));
                // On a refusal the reply below still says success and carries no value, so the
                // caller must read the state back to notice.
                if (!loginRefused) login = call.argument == Value(true);
            }
            reply.success();
        });
        home = std::make_unique<QuillnestHomeState>(*store, library, window);
        // A fold started by the timer would add to the "fold" calls that the tests count.
        home->fold()->autoFoldTimer.stop();
    }

    int callsOf(const char *method) const {
        return int(std::count(calls.begin(), calls.end(), QString::fromLatin1(method)));
    }
    // Reads the file instead of the store object, so it shows what really reached the disk. A
    // missing key gives an empty string.
    QString stored() const {
        return QString::fromStdString(
            Json::parse(test::readFile(dir.path() + u"/state.json"_qs).toStdString()).value("closeBehavior", ""));
    }
    // Every save from now on fails: a folder stands where the temporary file goes.
    void breakSaves() { ASSERT_TRUE(QDir().mkpath(dir.path() + u"/state.json.tmp/x"_qs)); }
    QStringList snacks() const {
        QStringList all;
        if (!home->snackText().isEmpty()) all << home->snackText();
        for (const auto &[text, duration] : home->waitingSnacks()) all << text;
        return all;
    }
};

TEST_F(HomeCloseTest, AskFoldsAndRemembersThenTheNextCloseFoldsWithoutAsking) {
    test::run(store->save());
    home->launch(home->requestClose());
    ASSERT_TRUE(home->closeChoice().isOpen());
    EXPECT_TRUE(home->closeChoice().canRemember());
    EXPECT_TRUE(home->closeChoice().hasSideHandle());
    // A second request while the first is answered does nothing.
    home->launch(home->requestClose());
    home->closeChoice().answer(background, true);
    // Waiting for `folded` alone would not do: a request made before the previous one is over does
    // nothing, so the next step needs both.
    ASSERT_TRUE(waitUntil([&] { return home->fold()->folded && !home->closing; }, 5s));
    EXPECT_EQ(store->closeBehavior, background);
    EXPECT_EQ(stored(), background);
    EXPECT_EQ(callsOf("fold"), 1);

    // Unfold; the next close folds at once.
    home->fold()->folded = false;
    home->launch(home->requestClose());
    EXPECT_FALSE(home->closeChoice().isOpen());
    ASSERT_TRUE(waitUntil([&] { return home->fold()->folded && !home->closing; }, 5s));
    EXPECT_EQ(callsOf("fold"), 2);
    // Already folded: nothing.
    home->launch(home->requestClose());
    ASSERT_TRUE(waitUntil([&] { return !home->closing; }, 5s));
    EXPECT_EQ(callsOf("fold"), 2);
}

TEST_F(HomeCloseTest, CancelUpdatesAndAFailedRememberLeaveTheWindowAsItWas) {
    home->launch(home->requestClose());
    home->closeChoice().dismiss();
    ASSERT_TRUE(waitUntil([&] { return !home->closing; }, 5s));
    EXPECT_EQ(callsOf("fold"), 0);
    EXPECT_EQ(window.destroys, 0);

    bool updating = true;
    home->updateInProgress = [&] { return updating; };
    home->launch(home->requestClose());
    EXPECT_FALSE(home->closeChoice().isOpen());
    // A request turned away by an update must not leave `closing` set, as the next request has to
    // start afresh.
    EXPECT_FALSE(home->closing);
    updating = false;

    breakSaves();
    home->launch(home->requestClose());
    // Quitting with the box ticked has to save the choice first. The save fails, so the choice
    // goes back to ask, the window stays and a single message tells the user.
    home->closeChoice().answer(quit, true);
    ASSERT_TRUE(waitUntil([&] { return !home->closing; }, 5s));
    EXPECT_EQ(store->closeBehavior, ask);
    EXPECT_EQ(window.destroys, 0);
    EXPECT_EQ(snacks().size(), 1);
    EXPECT_TRUE(snacks().front().startsWith(u"无法保存本地记录"_qs)) << snacks().front().toStdString();
}

TEST_F(HomeCloseTest, QuitSavesAndDestroysTheWindow) {
    // Set in memory without a save: the request goes straight to quitting with no dialog, and the
    // name below can reach the file through the save on exit alone.
    store->closeBehavior = quit;
    store->name = QStringLiteral("saved at exit");
    home->launch(home->requestClose());
    ASSERT_TRUE(waitUntil([&] { return window.destroys == 1; }, 5s));
    // Read as soon as the destroy is counted, so the save has to be finished before the window
    // goes.
    EXPECT_TRUE(test::readFile(dir.path() + u"/state.json"_qs).contains("saved at exit"));
}

TEST_F(HomeCloseTest, SettingsHoldAutoFoldAndSaveAtOnceOrFallBack) {
    SettingsState &settings = *home->settingsState();
    store->name = QStringLiteral("old name");
    home->settingsTool();
    ASSERT_TRUE(waitUntil([&] { return settings.isShown(); }, 5s));
    EXPECT_TRUE(home->settingsOpen);
    EXPECT_TRUE(settings.launchKnown());
    EXPECT_EQ(settings.name(), u"old name"_qs);

    // Launch at login: on; refused by the system; failing.
    test::run(settings.toggleLaunch(true));
    EXPECT_TRUE(settings.launchAtLogin());
    EXPECT_EQ(callsOf("setLaunchAtLogin"), 1);
    // Puts the simulated system back to off, so a refused request for on has to end as off: the
    // switch follows the system, not the click.
    login = false;
    loginRefused = true;
    test::run(settings.toggleLaunch(true));
    EXPECT_FALSE(settings.launchAtLogin());
    loginRefused = false;
    loginWriteFails = true;
    test::run(settings.toggleLaunch(true));
    EXPECT_FALSE(settings.launchAtLogin());
    loginWriteFails = false;

    // The name and expiry wait for "保存"; a blank name is refused and nothing is stored.
    settings.setExpiryChoice(7);
    EXPECT_THROW(test::run(settings.save(QStringLiteral("   "))), std::exception);
    // The 7 days chosen above must not slip into the store when the name is refused; a failed save
    // stores neither value.
    EXPECT_EQ(store->expiryDays, 0);
    EXPECT_EQ(store->name, u"old name"_qs);
    EXPECT_TRUE(settings.isShown());

    // Saves at once that fail put the old values back.
    breakSaves();
    test::run(settings.chooseCloseBehavior(quit));
    EXPECT_EQ(store->closeBehavior, ask);
    EXPECT_FALSE(settings.closeSaving);
    test::run(settings.toggleAutoFold(false));
    EXPECT_TRUE(store->autoFold);
    // Four messages in the order of the steps: the refusal, the failed write and two failed saves.
    // The blank name adds none because it is reported by the exception.
    EXPECT_EQ(snacks(), (QStringList{u"请在系统设置中允许栗舟开机启动"_qs, u"开机启动设置失败，请检查系统设置"_qs,
                                     u"关闭设置保存失败"_qs, u"自动折叠设置保存失败"_qs}));

    settings.dialogClosed();
    ASSERT_TRUE(waitUntil([&] { return !home->settingsOpen; }, 5s));

    // Reading the launch state fails: it stays unknown (the switch is disabled).
    loginReadFails = true;
    home->settingsTool();
    ASSERT_TRUE(waitUntil([&] { return settings.isShown(); }, 5s));
    EXPECT_FALSE(settings.launchKnown());
    EXPECT_TRUE(snacks().contains(u"无法读取开机启动状态"_qs));
}

} // namespace
