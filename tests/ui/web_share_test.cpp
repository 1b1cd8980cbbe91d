// 网页互传 from the friends column with real X input: the panel starts sharing, its QR code reads back (zbarimg) as
// the address it shows, the page answers there (on loopback), the plain HTTP switch gives a new address and code,
// and "停止" ends it.

#include "UiDriver.h"

#include "TestSupport.h"
#include "core/engine/DeviceAddresses.h"
#include "core/engine/LanEngine.h"
#include "core/models/Ids.h"
#include "core/store/LocalStore.h"
#include "core/web/WebShare.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"
#include "ui/home/QuillnestHomeState.h"

#include <QCryptographicHash>
#include <QFile>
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

struct Answer {
    int status = 0;
    Json json;
};

// curl as a browser's page asks: the visitor's secret in its header; `body` a file to PUT or JSON to POST.
Answer ask(const QString &url, const QString &method, const QByteArray &secret, const QString &json = {},
           const QString &file = {}) {
    QStringList args{u"-sk"_qs, u"--max-time"_qs, u"20"_qs, u"-w"_qs, u"\n%{http_code}"_qs, u"-X"_qs, method,
                     u"-A"_qs, u"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/126.0 Mobile Safari/537.36"_qs,
                     u"-H"_qs, u"X-Quillnest-Visitor: "_qs + QString::fromLatin1(secret)};
    if (!json.isEmpty()) args << u"--data-binary"_qs << json;
    if (!file.isEmpty()) args << u"--data-binary"_qs << u"@"_qs + file;
    QProcess curl;
    curl.start(u"curl"_qs, args << url);
    waitUntil([&] { return curl.state() == QProcess::NotRunning; }, 30s);
    const QByteArray out = curl.readAllStandardOutput();
    const qsizetype cut = out.lastIndexOf('\n');
    Answer answer{out.mid(cut + 1).toInt(), Json()};
    try {
        answer.json = Json::parse(out.left(cut).toStdString());
    } catch (const Json::exception &) {}
    return answer;
}

// The window started with auto-fold off, so that it stays open while the test works elsewhere; its root state, or
// null when the home workspace never came.
BootstrapState *launchStaying(UiDriver &ui) {
    {
        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.load();
        fixture.autoFold = false;
        run(fixture.save());
    }
    ui.launch();
    if (!ui.waitFor(u"homeWorkspace"_qs)) return nullptr;
    return ui.window().engine()->findChild<BootstrapState *>(u"bootstrapState"_qs);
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
    BootstrapState *root = launchStaying(ui);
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

// A browser's visit as the desktop shows it: the visitor in the friends column, its announced file as a card whose
// "接收" (a real click) lets the upload in, the digest on the card once it is there, and a text typed back.
TEST(WebSharePanel, AVisitorInTheFriendsColumnAndItsOfferAcceptedOnTheCard) {
    if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
    UiDriver ui;
    BootstrapState *root = launchStaying(ui);
    ASSERT_NE(root, nullptr);
    QuillnestHomeState *home = root->home();
    ui.xclick(ui.waitFor(u"webShareEntry"_qs));
    ASSERT_TRUE(waitUntil([&] { return ui.opened("webSharePanel"); }, 5s));
    const QString page = onLoopback(textOf(ui.item(u"webShareAddress"_qs)));

    const QByteArray secret = newId().toLatin1();
    const Answer hello = ask(page + u"api/hello"_qs, u"POST"_qs, secret);
    ASSERT_EQ(hello.status, 200);
    const QString visitor = QString::fromStdString(hello.json.value("id", ""));
    ui.xkeys(u"Escape"_qs); // the panel goes, the sharing stays
    ASSERT_TRUE(waitUntil([&] { return ui.closed("webSharePanel"); }, 5s));
    ASSERT_TRUE(waitUntil([&] { return rowOfPeer(ui, visitor) != nullptr; }, 5s)) << "the visitor is not in the friends column";
    EXPECT_TRUE(textOf(childNamed(rowOfPeer(ui, visitor), u"friendName"_qs)).startsWith(u"网页访客 · Chrome, Android"_qs))
        << textOf(childNamed(rowOfPeer(ui, visitor), u"friendName"_qs)).toStdString();

    QTemporaryDir scratch;
    const QString file = scratch.filePath(u"photo.jpg"_qs);
    QByteArray bytes(2 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919) >> 3);
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    const Answer offered = ask(page + u"api/offer"_qs, u"POST"_qs, secret,
                               QString::fromStdString(Json{{"files", Json::array({{{"name", "photo.jpg"}, {"size", bytes.size()}}})}}.dump()));
    ASSERT_EQ(offered.status, 200);
    const QString offer = QString::fromStdString(offered.json.at("ids").at(0).get<std::string>());

    ui.xclick(rowOfPeer(ui, visitor));
    ASSERT_TRUE(waitUntil([&] { return messageRow(ui, offer) != nullptr; }, 5s));
    EXPECT_EQ(textOf(ui.item(u"conversationStatus"_qs)), u"网页互传 · 对方的网页开着"_qs);
    EXPECT_EQ(ask(page + u"api/upload/"_qs + offer + u"?offset=0"_qs, u"PUT"_qs, secret, {}, file).status, 409)
        << "taken before 接收";
    ui.screenshot(u"webshare-04-visitor-offer"_qs);
    QQuickItem *receive = childNamed(messageRow(ui, offer), u"cardAction_receive"_qs);
    ASSERT_NE(receive, nullptr);
    ui.xclick(receive);
    Peer *peer = home->store.peer(visitor);
    ASSERT_TRUE(waitUntil([&] { return peer->message(offer)->state == MessageState::transferring; }, 5s));

    const Answer uploaded = ask(page + u"api/upload/"_qs + offer + u"?offset=0"_qs, u"PUT"_qs, secret, {}, file);
    ASSERT_EQ(uploaded.status, 200);
    const QString digest = QString::fromStdString(uploaded.json.value("digest", ""));
    EXPECT_EQ(digest, QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    ASSERT_TRUE(waitUntil([&] {
        QQuickItem *row = messageRow(ui, offer);
        return row && textOf(childNamed(row, u"cardSize"_qs)).contains(u"SHA-256 "_qs + digest.left(12));
    }, 5s)) << "the card does not show the digest";
    EXPECT_NE(childNamed(messageRow(ui, offer), u"cardAction_open"_qs), nullptr);
    ui.screenshot(u"webshare-05-visitor-received"_qs);

    // Several offers: one click on 全部接收 takes them all.
    Json three = Json::array();
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) three.push_back({{"name", name}, {"size", 3}});
    const Answer more = ask(page + u"api/offer"_qs, u"POST"_qs, secret, QString::fromStdString(Json{{"files", three}}.dump()));
    ASSERT_EQ(more.status, 200);
    ASSERT_TRUE(waitUntil([&] { return ui.item(u"receiveAll"_qs) != nullptr; }, 5s)) << "no 全部接收 for three offers";
    QQuickItem *all = ui.item(u"receiveAll"_qs);
    EXPECT_EQ(textOf(all), u"全部接收（3）"_qs);
    ui.screenshot(u"webshare-06-waiting-offers"_qs);
    ui.xclick(all);
    const auto allTaken = [&] {
        for (const Json &id : more.json.at("ids"))
            if (peer->message(QString::fromStdString(id.get<std::string>()))->state != MessageState::transferring)
                return false;
        return true;
    };
    EXPECT_TRUE(waitUntil(allTaken, 5s)) << "全部接收 left offers waiting";
    EXPECT_TRUE(waitUntil([&] { return ui.item(u"receiveAll"_qs) == nullptr; }, 5s)) << "全部接收 stayed after all were taken";

    // A text typed back reaches the page.
    ui.xclick(ui.waitFor(u"composer"_qs));
    ui.xtype(u"thanks from the desk"_qs);
    ui.xkeys(u"Return"_qs);
    const auto pageHas = [&] {
        const Answer items = ask(page + u"api/items"_qs, u"GET"_qs, secret);
        for (const Json &item : items.json.value("items", Json::array()))
            if (item.value("text", "") == "thanks from the desk" && item.value("fromDesktop", false)) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(pageHas, 10s));
}

} // namespace
} // namespace qn::test
