// 网页互传 from the friends column with real X input: the panel starts sharing, its QR code reads back (zbarimg) as
// the address it shows, the page answers there (on loopback), the plain HTTP switch gives a new address and code,
// and "停止" ends it.

#include "UiDriver.h"

#include "TestSupport.h"
#include "core/engine/DeviceAddresses.h"
#include "core/engine/LanEngine.h"
#include "core/store/LocalStore.h"
#include "core/web/WebShare.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"
#include "ui/home/QuillnestHomeState.h"

#include <QProcess>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qn::test {
namespace {

// What a QR reader makes of the item as drawn.
QString readQr(UiDriver &ui, QQuickItem *item, const QString &name) {
    const QImage window = ui.screenshot(name);
    const qreal ratio = ui.window().devicePixelRatio();
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QImage code = window.copy(QRectF(rect.topLeft() * ratio, rect.size() * ratio).toRect());
    QTemporaryDir dir;
    const QString file = dir.filePath(u"code.png"_qs);
    code.save(file);
    QProcess zbar;
    zbar.start(u"zbarimg"_qs, {u"--quiet"_qs, u"--raw"_qs, file});
    zbar.waitForFinished(15000);
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

int fetchStatus(const QString &url) {
    QProcess curl;
    curl.start(u"curl"_qs, {u"-sk"_qs, u"--max-time"_qs, u"10"_qs, u"-o"_qs, u"/dev/null"_qs, u"-w"_qs, u"%{http_code}"_qs, url});
    waitUntil([&] { return curl.state() == QProcess::NotRunning; }, 15s);
    return curl.readAllStandardOutput().toInt();
}

// The address with this computer's loopback in place of its host: the test talks to nothing else.
QString onLoopback(const QString &address) {
    QUrl url(address);
    url.setHost(u"127.0.0.1"_qs);
    return url.toString();
}

TEST(WebSharePanel, QrCodeAddressPlainSwitchAndStop) {
    if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
    if (QStandardPaths::findExecutable(u"zbarimg"_qs).isEmpty()) GTEST_SKIP() << "zbarimg is not installed (scripts/deps installs it)";
    UiDriver ui;
    {
        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.load();
        fixture.autoFold = false;
        run(fixture.save());
    }
    ui.launch();
    ASSERT_NE(ui.waitFor(u"homeWorkspace"_qs), nullptr);
    auto *root = ui.window().engine()->findChild<BootstrapState *>(u"bootstrapState"_qs);
    ASSERT_NE(root, nullptr);
    QuillnestHomeState *home = root->home();
    ASSERT_NE(home, nullptr);

    QQuickItem *entry = ui.waitFor(u"webShareEntry"_qs);
    ui.xclick(entry);
    ASSERT_TRUE(waitUntil([&] { return ui.opened("webSharePanel"); }, 5s));
    ASSERT_TRUE(home->webShare()->isRunning());
    QQuickItem *qr = ui.waitFor(u"webShareQr"_qs);
    ASSERT_TRUE(waitUntil([&] { return qr->property("status").toInt() == 1; }, 5s)) << "the QR image did not load";
    const QString address = textOf(ui.item(u"webShareAddress"_qs));
    ASSERT_TRUE(address.startsWith(u"https://"_qs)) << address.toStdString();
    EXPECT_TRUE(address.endsWith(home->webShare()->share()->token() + u"/"_qs));
    EXPECT_EQ(readQr(ui, qr, u"webshare-01-panel"_qs), address);
    EXPECT_TRUE(textOf(ui.item(u"webShareNumber"_qs))
                    .contains(deviceNumber(root->startup().engine()->identity.id.text())));
    EXPECT_EQ(fetchStatus(onLoopback(address)), 200);

    // Plain HTTP: a new address and code; the old one is refused.
    ui.xclick(ui.item(u"webSharePlain"_qs));
    ASSERT_TRUE(waitUntil([&] { return textOf(ui.item(u"webShareAddress"_qs)).startsWith(u"http://"_qs); }, 5s));
    const QString plain = textOf(ui.item(u"webShareAddress"_qs));
    ASSERT_TRUE(waitUntil([&] { return readQr(ui, qr, u"webshare-02-plain"_qs) == plain; }, 5s));
    EXPECT_EQ(fetchStatus(onLoopback(plain)), 200);
    EXPECT_EQ(fetchStatus(onLoopback(QString(address).replace(u"https://"_qs, u"http://"_qs))), 401);

    // Closing the panel keeps sharing; the entry says so. "停止" ends it.
    ui.xkeys(u"Escape"_qs);
    ASSERT_TRUE(waitUntil([&] { return ui.closed("webSharePanel"); }, 5s));
    EXPECT_TRUE(home->webShare()->isRunning());
    ui.xclick(ui.waitFor(u"webShareEntry"_qs));
    ASSERT_TRUE(waitUntil([&] { return ui.opened("webSharePanel"); }, 5s));
    EXPECT_EQ(textOf(ui.item(u"webShareAddress"_qs)), plain) << "reopening keeps the sharing as it was";
    ui.xclick(ui.item(u"webShareStop"_qs));
    ASSERT_TRUE(waitUntil([&] { return !home->webShare()->isRunning() && ui.closed("webSharePanel"); }, 5s));
    EXPECT_EQ(fetchStatus(onLoopback(plain)), 0);
    ui.screenshot(u"webshare-03-stopped"_qs);
}

} // namespace
} // namespace qn::test
