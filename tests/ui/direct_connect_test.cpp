// Reaching a device without discovery, through the real window and real X input: this device's addresses in the
// footer's panel, the network diagnostics while nobody is online, and adding a quillnest-cli peer by the address
// it listens on.
#include "CliPeer.h"
#include "UiDriver.h"

#include "Devices.h"
#include "TestSupport.h"
#include "core/engine/LanEngine.h"
#include "core/store/LocalStore.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"
#include "ui/dialogs/DirectConnect.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace qn;
using namespace qn::test;

namespace {

// Opens a popup with a real click on `opener`. On a busy machine the first click after the window changed is
// sometimes lost before it reaches the window; one more is made then.
bool openWith(UiDriver &ui, const QString &opener, const char *popup) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        QQuickItem *item = ui.waitFor(opener);
        if (!item) return false;
        ui.xclick(item);
        if (waitUntil([&] { return ui.opened(popup); }, attempt == 0 ? 5s : 15s)) return true;
    }
    return false;
}

TEST(DirectConnectAddress, ParsesWhatPeopleType) {
    struct Case {
        const char *typed, *host;
        int port;
    };
    for (const Case &c : {Case{"192.168.1.20:41234", "192.168.1.20", 41234}, Case{" [fd00::5]:80 ", "fd00::5", 80},
                          Case{"desk.local:65535", "desk.local", 65535}}) {
        const auto address = DirectConnect::parse(QString::fromUtf8(c.typed));
        ASSERT_TRUE(address) << c.typed;
        EXPECT_EQ(address->host, QString::fromUtf8(c.host));
        EXPECT_EQ(address->port, c.port);
    }
    for (const char *bad : {"192.168.1.20", "fd00::5:80", "host:0", "host:65536", "host:port", ":80", "a b:80",
                            "http://host:80"})
        EXPECT_FALSE(DirectConnect::parse(QString::fromUtf8(bad))) << bad;
}

TEST(DirectConnect, AddressesPanelAndAddingAPeerByItsAddress) {
    if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
    UiDriver ui;
    ui.launch();
    ASSERT_NE(ui.waitFor(QStringLiteral("homeWorkspace")), nullptr);
    auto *root = ui.window().engine()->findChild<BootstrapState *>(QStringLiteral("bootstrapState"));
    ASSERT_NE(root, nullptr);
    LanEngine *engine = root->startup().engine();
    ASSERT_NE(engine, nullptr);

    // The footer opens this device's addresses, each with our port, and its device number.
    ASSERT_TRUE(openWith(ui, QStringLiteral("directFooter"), "addressesPanel"));
    const QString number = textOf(ui.item(QStringLiteral("ownDeviceNumber")));
    EXPECT_EQ(number, QStringLiteral("设备编号 ") + engine->identity.id.text().left(12));
    if (QQuickItem *first = ui.item(QStringLiteral("address_0"))) {
        EXPECT_TRUE(textOf(first).endsWith(u':' + QString::number(engine->port()))) << textOf(first).toStdString();
        ui.xclick(ui.item(QStringLiteral("copyAddress_0")));
        EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == textOf(first); }, 5s));
    }
    ui.screenshot(QStringLiteral("70-addresses-panel"));
    ui.xclick(ui.item(QStringLiteral("addressesClose")));
    ASSERT_TRUE(waitUntil([&] { return ui.closed("addressesPanel"); }, 5s));

    // Nobody is online: the footer offers the network diagnostics, the verdict first, the port among the facts.
    ASSERT_TRUE(openWith(ui, QStringLiteral("diagnosisEntry"), "diagnosisPanel"));
    const QString verdict = textOf(ui.item(QStringLiteral("diagnosisLine_0")));
    EXPECT_FALSE(verdict.isEmpty());
    // The window under test runs without discovery, whatever runs on this machine; the verdict says so.
    EXPECT_TRUE(verdict.startsWith(u"自动发现已关闭")) << verdict.toStdString();
    const QString portLine = QStringLiteral("本机在 TCP 端口 %1 上接受连接").arg(engine->port());
    const auto showsPort = [&] {
        for (int i = 1; QQuickItem *line = ui.item(QStringLiteral("diagnosisLine_%1").arg(i)); ++i)
            if (textOf(line).startsWith(portLine)) return true;
        return false;
    };
    EXPECT_TRUE(showsPort());
    ui.screenshot(QStringLiteral("75-network-diagnosis"));
    ui.xclick(ui.item(QStringLiteral("diagnosisAgain")));
    EXPECT_TRUE(ui.opened("diagnosisPanel"));
    EXPECT_EQ(textOf(ui.item(QStringLiteral("diagnosisLine_0"))), verdict);
    ui.xclick(ui.item(QStringLiteral("diagnosisCopy")));
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text().startsWith(verdict + u'\n'); }, 5s));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(portLine));
    ui.xclick(ui.item(QStringLiteral("diagnosisClose")));
    ASSERT_TRUE(waitUntil([&] { return ui.closed("diagnosisPanel"); }, 5s));

    // The add dialog: a port where nobody listens gives the reachability text.
    CliPeer peer;
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(openWith(ui, QStringLiteral("addDeviceTool"), "addDeviceDialog"));
    QQuickItem *field = ui.item(QStringLiteral("addressField"));
    ASSERT_NE(field, nullptr);
    const QString nobody = QStringLiteral("127.0.0.1:%1").arg(engine->port() == 9 ? 10 : 9);
    ui.replaceText(field, nobody);
    ASSERT_EQ(textOf(field), nobody);
    ui.xkeys(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return !textOf(ui.item(QStringLiteral("addError"))).isEmpty(); }, 20s));
    EXPECT_EQ(textOf(ui.item(QStringLiteral("addError"))),
              QStringLiteral("无法连接到 %1，请检查地址、端口与防火墙").arg(nobody));
    EXPECT_FALSE(ui.item(QStringLiteral("addConfirm"))->isEnabled());
    ui.screenshot(QStringLiteral("71-add-device-unreachable"));

    // Something that is not an address at all.
    ui.replaceText(field, QStringLiteral("not an address"));
    ui.xclick(ui.item(QStringLiteral("findButton")));
    ASSERT_TRUE(waitUntil([&] { return textOf(ui.item(QStringLiteral("addError"))).startsWith(u"请输入"); }, 5s));

    // The peer's address: its device number to compare, then 添加 pairs both sides.
    ui.replaceText(field, QStringLiteral("127.0.0.1:%1").arg(peer.port()));
    ui.xclick(ui.item(QStringLiteral("findButton")));
    ASSERT_TRUE(waitUntil([&] { return ui.item(QStringLiteral("foundNumber")) != nullptr; }, 20s));
    EXPECT_EQ(textOf(ui.item(QStringLiteral("foundNumber"))), QStringLiteral("设备编号 ") + peer.id().left(12));
    ui.screenshot(QStringLiteral("72-add-device-found"));
    ui.xclick(ui.item(QStringLiteral("addConfirm")));
    ASSERT_TRUE(waitUntil([&] { return ui.closed("addDeviceDialog"); }, 20s));
    Peer *added = root->startup().store()->peer(peer.id());
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(waitUntil([&] { return added->online && !added->sendToken.isEmpty(); }, 20s));
    // The other side pairs back in its next pass.
    const std::string ownId = engine->identity.id.text().toStdString();
    Json peers;
    EXPECT_TRUE(waitUntil(
        [&] {
            peers = peer.command(Json{{"cmd", "peers"}});
            return peers.dump().find(ownId) != std::string::npos;
        },
        10s))
        << peers.dump();
    ui.screenshot(QStringLiteral("73-added-by-address"));
    // Someone is online: nothing to diagnose.
    ASSERT_EQ(ui.items(QStringLiteral("diagnosisEntry")).size(), 1);
    EXPECT_TRUE(waitUntil([&] { return ui.item(QStringLiteral("diagnosisEntry")) == nullptr; }, 5s));

    // Adding it again: it is a friend already, and it is selected. Its address had changed (as a stale one
    // stands for here): it is reached where it answered now.
    added->host = QStringLiteral("127.0.0.9");
    added->port = 9;
    added->online = false;
    ASSERT_TRUE(openWith(ui, QStringLiteral("addDeviceTool"), "addDeviceDialog"));
    ui.replaceText(ui.item(QStringLiteral("addressField")), QStringLiteral("127.0.0.1:%1").arg(peer.port()));
    ui.xclick(ui.item(QStringLiteral("findButton")));
    ASSERT_TRUE(
        waitUntil([&] { return textOf(ui.item(QStringLiteral("addNote"))) == u"已是好友，已按这个地址重新连接"; }, 20s));
    EXPECT_EQ(ui.item(QStringLiteral("addError")), nullptr) << "told as a failure";
    EXPECT_EQ(added->host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(added->port, peer.port());
    EXPECT_TRUE(added->online);
    ui.screenshot(QStringLiteral("74-add-device-already-friend"));
    ui.xkeys(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return ui.closed("addDeviceDialog"); }, 5s));
    EXPECT_EQ(textOf(ui.item(QStringLiteral("conversationName"))), added->displayName());
}

} // namespace
