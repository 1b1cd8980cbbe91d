// The update controls in the real window: the settings' update rows and the title bar's update button, following
// an update service the test puts into each state, pressed with real X input (xdotool).

#include "UiDriver.h"

#include "TestSupport.h"
#include "core/store/LocalStore.h"
#include "main/Bootstrap.h"
#include "services/suite/SuiteService.h"
#include "ui/home/QuillnestHomeState.h"

#include <QCoreApplication>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>

using namespace std::chrono_literals;

namespace qn::test {
namespace {

// A visible text item anywhere in the window (a tooltip's label) saying exactly this.
bool textShown(QQuickItem *root, const QString &text) {
    if (!root || !root->isVisible() || root->opacity() <= 0) return false;
    if (textOf(root) == text && root->width() > 0) return true;
    for (QQuickItem *child : root->childItems())
        if (textShown(child, text)) return true;
    return false;
}

// A newer version on offer, as a check would leave it.
Json offer() {
    return Json{{"version", "1.3.0"},
                {"notes", "修复若干问题"},
                {"files", {{"darwin-arm64", {{"name", "Quillnest-1.3.0-mac-arm64.dmg"}, {"size", 10}}}}}};
}

class Update : public ::testing::Test {
protected:
    UiDriver ui;
    QuillnestHomeState *home = nullptr;
    std::unique_ptr<SuiteService> suite;
    QList<bool> installingSeen; // `installing` at each change

    void SetUp() override {
        if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
        QCoreApplication::setApplicationVersion(QStringLiteral("0.1.0"));
        // Nothing of this program may reach a real update server: the port is closed.
        qputenv("QUILLNEST_UPDATE_SERVER", "https://127.0.0.1:9");
        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.autoFold = false;
        run(fixture.save());

        ui.launch();
        ASSERT_NE(ui.waitFor(u"homeWorkspace"_qs), nullptr);
        auto *root = ui.window().engine()->findChild<BootstrapState *>(u"bootstrapState"_qs);
        ASSERT_NE(root, nullptr);
        home = root->home();
        ASSERT_NE(home, nullptr);

        // The service of this test, never started: no client, so a check or an installation fails at once.
        UpdateSource source;
        source.server = QUrl(u"https://127.0.0.1:9"_qs);
        source.tempFolder = ui.home() + u"/cache"_qs;
        suite = std::make_unique<SuiteService>(home->channel, source);
        QObject::connect(suite.get(), &SuiteService::changed, [this] { installingSeen << suite->installing; });
        home->setSuite(suite.get());
        ui.window().requestActivate();
        waitUntil([&] { return ui.window().isActive(); }, 5s);
    }

    void TearDown() override {
        if (home) home->setSuite(nullptr);
    }

    void put(bool checking, bool installing, std::optional<Json> available, const QString &status = {}) {
        suite->checking = checking;
        suite->installing = installing;
        suite->available = std::move(available);
        if (!status.isNull()) suite->statusText = status;
        suite->notify();
        ui.settle(100ms);
    }

    void openSettings() {
        ui.xclick(ui.waitFor(u"settingsTool"_qs));
        ASSERT_TRUE(waitUntil([&] { return ui.opened("settingsDialog"); }, 10s));
    }
    void closeSettings() {
        ui.xclick(ui.item(u"settingsClose"_qs));
        ASSERT_TRUE(waitUntil([&] { return ui.closed("settingsDialog") && !home->settingsOpen; }, 5s));
    }

    QQuickItem *reveal(const QString &name) { return ui.reveal(u"settingsScroll"_qs, name); }

    // Hovers the item with the real pointer; true once a tooltip with this text shows.
    bool tooltipOver(QQuickItem *item, const QString &text) {
        const QPoint centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QProcess::execute(u"xdotool"_qs, {u"mousemove"_qs, u"--sync"_qs, QString::number(centre.x() + 1),
                                          QString::number(centre.y() + 1)});
        return waitUntil([&] { return textShown(ui.window().contentItem(), text); }, 3s);
    }

    // The button face's x in the window at each frame drawn over the time given.
    QList<qreal> faceXPerFrame(std::chrono::milliseconds time) {
        QList<qreal> xs;
        const auto connection = QObject::connect(&ui.window(), &QQuickWindow::frameSwapped, [&] {
            if (QQuickItem *face = ui.item(u"titleUpdateFace"_qs)) xs << face->mapToScene(QPointF(0, 0)).x();
        });
        // Something has to ask for frames when nothing moves.
        const auto ticks = std::make_unique<QTimer>();
        QObject::connect(ticks.get(), &QTimer::timeout, [&] { ui.window().update(); });
        ticks->start(16);
        ui.settle(time);
        QObject::disconnect(connection);
        return xs;
    }
};

TEST_F(Update, PanelRowsFollowTheService) {
    openSettings();
    QQuickItem *check = reveal(u"checkUpdateButton"_qs);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(textOf(check), u"检查更新"_qs);
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(ui.item(u"panelUpdate"_qs), nullptr);
    EXPECT_EQ(ui.item(u"updateStatus"_qs), nullptr); // nothing reported yet

    // While a check runs the button is disabled, and enabled again after.
    put(true, false, std::nullopt);
    EXPECT_FALSE(check->isEnabled());
    put(false, false, std::nullopt);
    EXPECT_TRUE(check->isEnabled());

    // Pressed, it runs a check: without a server that check fails and says so.
    ui.xclick(check);
    ASSERT_TRUE(waitUntil([&] { return textOf(ui.item(u"updateStatus"_qs)) == u"检查更新失败，请稍后重试"_qs; }, 10s));
    EXPECT_TRUE(check->isEnabled());

    // An offer: the status spans two lines and the download button shows, with its tooltip.
    put(false, false, offer(), u"发现新版本 1.3.0\n修复若干问题"_qs);
    EXPECT_EQ(textOf(ui.item(u"updateStatus"_qs)), u"发现新版本 1.3.0\n修复若干问题"_qs);
    QQuickItem *download = reveal(u"panelUpdate"_qs);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(ui.item(u"updateStatus"_qs)->property("lineCount").toInt(), 2);
    EXPECT_TRUE(ui.item(u"panelUpdateButton"_qs)->isEnabled());
    EXPECT_GE(download->width(), 48); // the glyph and 12 around it
    ui.screenshot(u"60-update-panel-offer"_qs, 300ms);
    EXPECT_TRUE(tooltipOver(download, u"更新并重启"_qs));

    // While installing: disabled, and the tooltip (still shown over the disabled button) says it is downloading.
    put(false, true, offer());
    EXPECT_FALSE(ui.item(u"panelUpdateButton"_qs)->isEnabled());
    EXPECT_TRUE(tooltipOver(download, u"正在下载…"_qs));
    ui.screenshot(u"61-update-panel-installing"_qs, 300ms);

    // Pressed, it installs: without a client that fails at once, and the button is back.
    put(false, false, offer());
    installingSeen.clear();
    ui.xclick(ui.item(u"panelUpdateButton"_qs));
    ASSERT_TRUE(waitUntil([&] { return textOf(ui.item(u"updateStatus"_qs)).startsWith(u"更新未完成："_qs); }, 10s));
    EXPECT_TRUE(installingSeen.contains(true));
    EXPECT_FALSE(suite->installing);
    EXPECT_TRUE(ui.item(u"panelUpdateButton"_qs)->isEnabled());

    // The offer withdrawn: the button goes.
    put(false, false, std::nullopt, u"已是最新版本"_qs);
    EXPECT_EQ(ui.item(u"panelUpdate"_qs), nullptr);
    closeSettings();
}

TEST_F(Update, TitleBarButtonComesWithAnOfferAndInstalls) {
    EXPECT_EQ(ui.item(u"titleUpdate"_qs), nullptr);
    put(false, false, offer(), u"发现新版本 1.3.0\n修复若干问题"_qs);
    QQuickItem *button = ui.waitFor(u"titleUpdate"_qs);
    ASSERT_NE(button, nullptr);
    // Right after the drag area, before the pin tool.
    QQuickItem *drag = ui.item(u"dragArea"_qs);
    QQuickItem *pin = ui.item(u"pinTool"_qs);
    const QRectF at = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    EXPECT_GE(at.left(), drag->mapToScene(QPointF(drag->width(), 0)).x());
    EXPECT_LE(at.right(), pin->mapToScene(QPointF(0, 0)).x());
    EXPECT_TRUE(tooltipOver(button, u"更新并重启"_qs));
    ui.screenshot(u"62-update-title-bar"_qs, 300ms);

    put(false, true, offer());
    EXPECT_FALSE(ui.item(u"titleUpdateButton"_qs)->isEnabled());
    EXPECT_TRUE(tooltipOver(button, u"正在下载…"_qs));
    // The panel's button, in the same state.
    openSettings();
    EXPECT_FALSE(reveal(u"panelUpdateButton"_qs)->isEnabled());
    closeSettings();

    // A press installs through the home; the installation fails without a client and the button is back.
    put(false, false, offer());
    installingSeen.clear();
    ui.xclick(ui.item(u"titleUpdateButton"_qs));
    ASSERT_TRUE(waitUntil([&] { return suite->statusText.startsWith(u"更新未完成："_qs); }, 10s))
        << suite->statusText.toStdString();
    EXPECT_TRUE(installingSeen.contains(true));
    ASSERT_TRUE(waitUntil([&] { return ui.item(u"titleUpdateButton"_qs)->isEnabled(); }, 5s));

    put(false, false, std::nullopt, u"已是最新版本"_qs);
    EXPECT_EQ(ui.item(u"titleUpdate"_qs), nullptr);
}

// Runs with and without reduced motion (two registrations of this program).
TEST_F(Update, TitleBarButtonShakesUnlessMotionIsReduced) {
    put(false, false, offer());
    QQuickItem *button = ui.waitFor(u"titleUpdateButton"_qs);
    ASSERT_NE(button, nullptr);
    const qreal hitX = button->mapToScene(QPointF(0, 0)).x();
    // Over a whole cycle, and a little more.
    const QList<qreal> xs = faceXPerFrame(4300ms);
    ASSERT_GT(xs.size(), 30);
    const auto [low, high] = std::minmax_element(xs.begin(), xs.end());
    if (QuillnestHomeState::reduceMotion()) {
        EXPECT_EQ(*low, *high);
    } else {
        // The wiggle reaches ±2 only at single instants, and a busy machine draws few frames during its 0.4 s.
        EXPECT_GT(*high - *low, 0.5);
        EXPECT_LE(*high - hitX, 2.001);
        EXPECT_GE(*low - hitX, -2.001);
    }
    // Only the drawing moves.
    EXPECT_EQ(button->mapToScene(QPointF(0, 0)).x(), hitX);
    std::cout << (QuillnestHomeState::reduceMotion() ? "reduced motion" : "motion") << ": face x from "
              << *low - hitX << " to " << *high - hitX << " over " << xs.size() << " frames\n";
}

// The tooltips say what the button does now: a press a moment after the pointer arrives shows "正在下载…" once
// the tip appears, and a tip already shown changes with the state. The panel's tip covers no other control.
TEST_F(Update, TooltipsFollowTheStateWhileShownAndCoverNothing) {
    put(false, false, offer(), u"发现新版本 1.3.0\n修复若干问题"_qs);
    QQuickItem *button = ui.waitFor(u"titleUpdate"_qs);
    ASSERT_NE(button, nullptr);
    const QPoint centre = button->mapToGlobal(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    QProcess::execute(u"xdotool"_qs, {u"mousemove"_qs, u"--sync"_qs, QString::number(centre.x()),
                                      QString::number(centre.y())});
    ui.settle(100ms);
    put(false, true, offer()); // what a press does: the download starts
    ASSERT_TRUE(waitUntil([&] { return textShown(ui.window().contentItem(), u"正在下载…"_qs); }, 3s));
    EXPECT_FALSE(textShown(ui.window().contentItem(), u"更新并重启"_qs));
    // Shown, it follows the state both ways without the pointer moving.
    put(false, false, offer());
    EXPECT_TRUE(waitUntil([&] { return textShown(ui.window().contentItem(), u"更新并重启"_qs); }, 2s));
    put(false, true, offer());
    EXPECT_TRUE(waitUntil([&] { return textShown(ui.window().contentItem(), u"正在下载…"_qs); }, 2s));
    EXPECT_FALSE(textShown(ui.window().contentItem(), u"更新并重启"_qs));
    ui.screenshot(u"63-update-title-tip-downloading"_qs, 200ms);
    put(false, false, offer());

    openSettings();
    QQuickItem *check = reveal(u"checkUpdateButton"_qs);
    QQuickItem *download = reveal(u"panelUpdate"_qs);
    ASSERT_NE(check, nullptr);
    ASSERT_NE(download, nullptr);
    EXPECT_TRUE(tooltipOver(download, u"更新并重启"_qs));
    auto *tip = ui.window().findChild<QObject *>(u"panelUpdateTip"_qs);
    ASSERT_NE(tip, nullptr);
    const QRectF tipRect = download->mapRectToScene(QRectF(tip->property("x").toReal(), tip->property("y").toReal(),
                                                           tip->property("width").toReal(),
                                                           tip->property("height").toReal()));
    const QRectF checkRect = check->mapRectToScene(QRectF(0, 0, check->width(), check->height()));
    EXPECT_FALSE(tipRect.intersects(checkRect))
        << "tip " << tipRect.x() << "," << tipRect.y() << " " << tipRect.width() << "x" << tipRect.height();
    ui.screenshot(u"64-update-panel-tip"_qs, 200ms);
    // With the tip shown, "检查更新" still takes a press.
    ui.xclick(check);
    EXPECT_TRUE(waitUntil([&] { return textOf(ui.item(u"updateStatus"_qs)) == u"检查更新失败，请稍后重试"_qs; }, 10s));
    closeSettings();
}

} // namespace
} // namespace qn::test
