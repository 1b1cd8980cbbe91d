// Folding with a panel of the friends column open, auto-fold beside an open panel, and folding and unfolding with
// the keyboard alone: after every fold the handle shows its face, answers a click and opens its menu.

#include "UiDriver.h"

#include "TestSupport.h"
#include "core/models/Ids.h"
#include "core/store/LocalStore.h"
#include "main/Bootstrap.h"
#include "ui/home/QuillnestHomeState.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QRasterWindow>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qn::test {
namespace {

// The share of the picture's pixels within a few steps of one of the colours.
double shareOf(const QImage &picture, std::initializer_list<QColor> colours) {
    if (picture.isNull()) return 0;
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    qint64 near = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            for (const QColor &colour : colours)
                if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                        std::abs(c.blue() - colour.blue()) <= 12) {
                    ++near;
                    break;
                }
        }
    return double(near) / (image.width() * image.height());
}

// Docked, as it is and under the pointer.
const std::initializer_list<QColor> dockedFill{QColor(0xC5, 0xD3, 0xC1), QColor(0xB9, 0xCB, 0xB8)};

class FoldPanels : public ::testing::Test {
protected:
    UiDriver ui;

    void SetUp() override {
        if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.load();
        fixture.autoFold = false;
        fixture.closeBehavior = u"background"_qs;
        fixture.append(Peer::create(QString(64, u'a'), u"Ada"_qs, u"127.0.0.1"_qs, 9, u"ThinkPad · Linux"_qs));
        run(fixture.save());
        ui.launch();
        ASSERT_NE(ui.waitFor(u"homeWorkspace"_qs), nullptr);
        ASSERT_TRUE(waitUntil([&] { return ui.window().isActive(); }, 5s));
    }

    bool isFolded() { return ui.window().size() == QSize(26, 64) && ui.item(u"dockHandle"_qs); }

    // The handle shows its face: mostly its docked colour, with the name on it.
    void expectHandleFace(const QString &shot) {
        ASSERT_TRUE(waitUntil([&] { return isFolded(); }, 5s)) << ui.window().width() << "x" << ui.window().height();
        ui.settle(400ms); // past the colour's change
        const QImage picture = ui.screenshot(shot);
        EXPECT_GT(shareOf(picture, dockedFill), 0.5) << shot.toStdString() << ": the handle is not its docked colour";
        EXPECT_NE(ui.item(u"dockLabel"_qs), nullptr);
        EXPECT_EQ(ui.item(u"homeWorkspace"_qs), nullptr);
    }

    // Alt+F4 to the window's manager, with the window active. On a busy machine the key can miss the window; a
    // second close request on the folded window does nothing, so it is pressed again when nothing happened.
    void altF4() {
        for (int attempt = 0; attempt < 2; ++attempt) {
            ui.window().requestActivate();
            waitUntil([&] { return ui.window().isActive(); }, 5s);
            ui.xkeys(u"alt+F4"_qs);
            if (waitUntil([&] { return isFolded(); }, 5s)) return;
        }
    }

    void unfoldWithAClick() {
        ui.xclick(ui.item(u"dockHandle"_qs));
        ASSERT_NE(ui.waitFor(u"homeWorkspace"_qs, 5s), nullptr);
        ASSERT_TRUE(waitUntil([&] { return ui.window().size() != QSize(26, 64); }, 5s));
        ui.settle(300ms);
    }

    QQuickWindow *dockMenu() const {
        for (QWindow *window : QGuiApplication::topLevelWindows())
            if (window->objectName() == u"dockMenu" && window->isVisible()) return qobject_cast<QQuickWindow *>(window);
        return nullptr;
    }
};

struct PanelCase {
    const char *opener;
    const char *panel;
};

TEST_F(FoldPanels, AltF4WithEachPanelOpenClosesItAndFoldsToAWorkingHandle) {
    for (const PanelCase &c : {PanelCase{"addDeviceTool", "addDeviceDialog"}, PanelCase{"diagnosisEntry", "diagnosisPanel"},
                               PanelCase{"directFooter", "addressesPanel"}}) {
        SCOPED_TRACE(c.panel);
        ui.xclick(ui.waitFor(QString::fromLatin1(c.opener)));
        ASSERT_TRUE(waitUntil([&] { return ui.opened(c.panel); }, 5s));
        altF4();
        expectHandleFace(u"fold-with-%1"_qs.arg(QString::fromLatin1(c.panel)));
        EXPECT_TRUE(ui.closed(c.panel));

        // The handle answers its menu too.
        ui.click(ui.item(u"dockHandle"_qs), Qt::RightButton);
        ASSERT_TRUE(waitUntil([&] { return dockMenu() != nullptr; }, 5s));
        dockMenu()->close();
        unfoldWithAClick();
        EXPECT_FALSE(ui.opened(c.panel));
    }
}

TEST_F(FoldPanels, AutoFoldWaitsForAnOpenPanel) {
    // Auto-fold on, then the diagnosis open and the window left for another.
    ui.xclick(ui.waitFor(u"settingsTool"_qs));
    ASSERT_TRUE(waitUntil([&] { return ui.opened("settingsDialog"); }, 5s));
    ui.xclick(ui.reveal(u"settingsScroll"_qs, u"autoFoldSwitch"_qs));
    ASSERT_TRUE(ui.item(u"autoFoldSwitch"_qs)->property("checked").toBool());
    ui.xkeys(u"Escape"_qs);
    ASSERT_TRUE(waitUntil([&] { return ui.closed("settingsDialog"); }, 5s)) << "Escape leaves the settings open";

    ui.xclick(ui.waitFor(u"diagnosisEntry"_qs));
    ASSERT_TRUE(waitUntil([&] { return ui.opened("diagnosisPanel"); }, 5s));
    QRasterWindow other;
    other.resize(200, 120);
    other.setPosition(40, 40);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return other.isActive(); }, 5s));
    ui.settle(6500ms);
    EXPECT_FALSE(isFolded()) << "folded over an open panel";
    EXPECT_TRUE(ui.opened("diagnosisPanel"));

    // Closed, the window folds once it has been left alone long enough.
    ui.window().requestActivate();
    ASSERT_TRUE(waitUntil([&] { return ui.window().isActive(); }, 5s));
    ui.xkeys(u"Escape"_qs);
    ASSERT_TRUE(waitUntil([&] { return ui.closed("diagnosisPanel"); }, 5s)) << "Escape leaves the panel open";
    other.requestActivate();
    ASSERT_TRUE(waitUntil([&] { return isFolded(); }, 10s));
    expectHandleFace(u"auto-fold-handle"_qs);
    unfoldWithAClick();
}

TEST_F(FoldPanels, KeyboardAloneFoldsUnfoldsAndOpensTheHandlesMenu) {
    // From the composer of an open conversation, Tab runs through the window until the fold tool has the focus,
    // with a ring to show it.
    ui.xclick(ui.waitFor(u"friendRow"_qs));
    QQuickItem *composer = ui.waitFor(u"composer"_qs);
    ui.xclick(composer);
    ASSERT_TRUE(composer->hasActiveFocus());
    QQuickItem *fold = ui.waitFor(u"foldTool"_qs);
    for (int i = 0; i < 30 && !fold->hasActiveFocus(); ++i) ui.xkeys(u"Tab"_qs);
    ASSERT_TRUE(fold->hasActiveFocus()) << "Tab never reaches the fold tool";
    EXPECT_FALSE(composer->property("text").toString().contains(u'\t')) << "Tab typed into the composer";
    ui.screenshot(u"fold-tool-focused"_qs);
    bool ring = false;
    for (QQuickItem *child : fold->childItems())
        if (child->objectName() == u"focusRing") ring = child->isVisible();
    EXPECT_TRUE(ring) << "the focused tool shows no ring";

    ui.xkeys(u"Return"_qs);
    expectHandleFace(u"keyboard-folded"_qs);
    ASSERT_TRUE(waitUntil([&] { return ui.item(u"dockHandle"_qs)->hasActiveFocus(); }, 5s));

    // Shift+F10 opens the menu, Escape dismisses it; Return unfolds.
    ui.xkeys(u"shift+F10"_qs);
    ASSERT_TRUE(waitUntil([&] { return dockMenu() != nullptr; }, 5s)) << "Shift+F10 opens no menu";
    ui.xkeys(u"Escape"_qs);
    ASSERT_TRUE(waitUntil([&] { return dockMenu() == nullptr; }, 5s));
    ui.window().requestActivate();
    ASSERT_TRUE(waitUntil([&] { return ui.window().isActive(); }, 5s));
    ui.xkeys(u"Return"_qs);
    ASSERT_NE(ui.waitFor(u"homeWorkspace"_qs, 5s), nullptr);

    // Space on the focused settings tool opens the settings; Escape closes them.
    QQuickItem *settings = ui.waitFor(u"settingsTool"_qs);
    for (int i = 0; i < 30 && !settings->hasActiveFocus(); ++i) ui.xkeys(u"Tab"_qs);
    ASSERT_TRUE(settings->hasActiveFocus());
    ui.xkeys(u"space"_qs);
    ASSERT_TRUE(waitUntil([&] { return ui.opened("settingsDialog"); }, 5s));
    ui.xkeys(u"Escape"_qs);
    ASSERT_TRUE(waitUntil([&] { return ui.closed("settingsDialog"); }, 5s));
}

QRectF onScreen(const QQuickItem *item) {
    return item ? QRectF(item->mapToGlobal(QPointF(0, 0)), item->size()) : QRectF();
}

TEST_F(FoldPanels, SnackBarsStayClearOfTheComposerAndOfADialogsButtons) {
    auto *root = ui.window().engine()->findChild<BootstrapState *>(u"bootstrapState"_qs);
    ASSERT_NE(root, nullptr);
    QuillnestHomeState *home = root->home();
    ASSERT_NE(home, nullptr);
    ui.xclick(ui.waitFor(u"friendRow"_qs));
    ASSERT_NE(ui.waitFor(u"conversationPane"_qs), nullptr);

    home->notify(u"对方已离线，上线后再接收"_qs);
    QQuickItem *snack = ui.waitFor(u"snackBar"_qs, 5s);
    ASSERT_NE(snack, nullptr);
    ui.settle(200ms);
    for (const char *name : {"composerHint", "sendButton", "composer"})
        EXPECT_FALSE(onScreen(snack).intersects(onScreen(ui.item(QString::fromLatin1(name))))) << "covers " << name;
    ui.screenshot(u"snack-above-composer"_qs);

    ui.xclick(ui.item(u"detailsTool"_qs));
    ASSERT_TRUE(waitUntil([&] { return ui.opened("detailsDialog"); }, 5s));
    home->notify(u"文件已移动或删除"_qs);
    ASSERT_TRUE(waitUntil([&] { return home->property("snackText").toString() == u"文件已移动或删除"_qs; }, 10s));
    ui.settle(200ms);
    for (const char *name : {"detailsClose", "saveAliasButton"})
        EXPECT_FALSE(onScreen(snack).intersects(onScreen(ui.item(QString::fromLatin1(name))))) << "covers " << name;
    EXPECT_LE(onScreen(snack).bottom(), onScreen(ui.item(u"saveAliasButton"_qs)).top()) << "not above the buttons";
    ui.screenshot(u"snack-in-dialog"_qs);
}

} // namespace
} // namespace qn::test
