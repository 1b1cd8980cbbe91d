// The page server of 网页互传 as a browser meets it (curl on loopback): the page and the device's number with the
// session's token, 401 and nothing else without it, a fresh token per sharing, plain HTTP on request, its port kept,
// and the stop after a time without requests.
#include "Devices.h"
#include "TestSupport.h"

#include "core/engine/DeviceAddresses.h"
#include "core/web/WebShare.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace qn;
using namespace qn::test;

namespace {

// Runs a device and its page server in the test's own thread and asks for pages through a curl
// child process. The fixture builds a WebShare on the device's engine but does not start it, so
// each test sets its idle limit and chooses plain or encrypted itself. fetch() reduces an answer
// to status and body; status 0 is how the tests see that nobody listens any more. Port and token
// belong to the current sharing, so addresses are built after start().
struct Fetched {
    int status = 0; // 0: no answer (refused)
    QByteArray body;
};

// curl, waited for while this thread's event loop serves the request.
Fetched fetch(const QString &url, const QString &method = QStringLiteral("GET")) {
    QProcess curl;
    // -k skips the certificate check for the https sharings; -w appends a newline and the status
    // code after the body.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sk"), QStringLiteral("--max-time"), QStringLiteral("10"),
                                        QStringLiteral("-X"), method, QStringLiteral("-w"), QStringLiteral("\n%{http_code}"),
                                        url});
    if (!curl.waitForStarted(5000)) {
        ADD_FAILURE() << "curl did not start (scripts/deps installs it)";
        return {};
    }
    // Blocking in waitForFinished() would stall the server, which needs this thread's event loop.
    // The 15 s outlast curl's own 10 s limit.
    waitUntil([&] { return curl.state() == QProcess::NotRunning; }, 15s);
    const QByteArray out = curl.readAllStandardOutput();
    // The last newline is the one -w added, so newlines inside the body survive. Without an answer
    // curl writes 000, which becomes 0.
    const qsizetype cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), out.left(cut)};
}

class WebShareTest : public ::testing::Test {
protected:
    Device device{0, QStringLiteral("desk")};
    std::unique_ptr<WebShare> web;

    void SetUp() override {
        web = std::make_unique<WebShare>(*device.engine);
    }
    void TearDown() override {
        // Also runs after tests that have stopped the sharing themselves, so stop() has to accept
        // a second call.
        if (web) run(web->stop());
    }
    QString root() const { return QStringLiteral("%1://127.0.0.1:%2/").arg(web->isPlain() ? "http" : "https").arg(web->port()); }
};

TEST_F(WebShareTest, ThePageAndTheDeviceWithTheTokenAndNothingButA401WithoutIt) {
    web->start();
    const QString page = web->address(QStringLiteral("127.0.0.1"));
    ASSERT_EQ(page, root() + web->token() + QLatin1Char('/'));
    // Counts 4 bits per character, as for hex digits: 48 characters would hold 192 bits.
    EXPECT_GE(web->token().size() * 4, 128) << "the token holds at least 128 bits";

    const Fetched html = fetch(page);
    EXPECT_EQ(html.status, 200);
    EXPECT_TRUE(QString::fromUtf8(html.body).contains(QStringLiteral("网页互传")));
    // curl gets no -L here, so a redirect to the address with the slash would show as 3xx and
    // fail.
    EXPECT_EQ(fetch(root() + web->token()).status, 200) << "without the closing slash too";

    const Fetched info = fetch(page + QStringLiteral("api/info"));
    ASSERT_EQ(info.status, 200);
    const Json device = Json::parse(info.body.toStdString());
    EXPECT_EQ(device.at("number"), deviceNumber(this->device.identity.id.text()).toStdString());
    EXPECT_EQ(device.at("secure"), true);

    const QString token = web->token();
    QString flipped = token;
    // The replacement differs from the first character whatever that is, and stays a hex digit, so
    // only the value is wrong, not the form.
    flipped[0] = flipped[0] == u'a' ? u'b' : u'a';
    // Near misses: no token, one wrong digit, one cut short, one digit too many, other case, the
    // token behind another segment or in the query. left(47) is a wrong token only while tokens
    // are longer than 47 characters.
    for (const QString &path : {QString(), QStringLiteral("api/info"), flipped + QStringLiteral("/"),
                                flipped + QStringLiteral("/api/info"), token.left(47) + QStringLiteral("/"),
                                token + QStringLiteral("0/"), token.toUpper() + QStringLiteral("/"),
                                QStringLiteral("x/") + token + QStringLiteral("/"), QStringLiteral("?t=") + token}) {
        const Fetched refused = fetch(root() + path);
        EXPECT_EQ(refused.status, 401) << path.toStdString();
        EXPECT_EQ(refused.body, "401") << path.toStdString();
    }
    EXPECT_EQ(fetch(page, QStringLiteral("POST")).status, 405);
    EXPECT_EQ(fetch(page + QStringLiteral("nothing")).status, 404);
}

TEST_F(WebShareTest, EachSharingHasAFreshTokenPlainOnRequestAndTheSamePortAgain) {
    web->start();
    const QString first = web->token();
    const int port = web->port();
    EXPECT_EQ(QFile(web->portFile()).exists(), true);

    // Started again without a stop in between: the running sharing is replaced, token and scheme
    // included.
    web->start(/*plain=*/true);
    EXPECT_NE(web->token(), first);
    EXPECT_TRUE(web->address(QStringLiteral("127.0.0.1")).startsWith(QStringLiteral("http://")));
    const Fetched info = fetch(web->address(QStringLiteral("127.0.0.1")) + QStringLiteral("api/info"));
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(Json::parse(info.body.toStdString()).at("secure"), false);
    // 401 rather than 0: the server does answer at this address, but the earlier sharing's token
    // has ended.
    EXPECT_EQ(fetch(QStringLiteral("http://127.0.0.1:%1/%2/").arg(web->port()).arg(first)).status, 401);

    run(web->stop());
    EXPECT_FALSE(web->isRunning());
    EXPECT_EQ(fetch(QStringLiteral("http://127.0.0.1:%1/").arg(port)).status, 0) << "still listening after stop";

    // A new sharing, and a new run, get the port again.
    web->start();
    EXPECT_EQ(web->port(), port);
    run(web->stop());
    // A second WebShare on the same engine stands for a new run. The first is stopped by now, so
    // the port is free to take.
    WebShare again(*device.engine);
    again.start();
    EXPECT_EQ(again.port(), port);
    run(again.stop());
}

TEST_F(WebShareTest, StopsAfterATimeWithoutRequestsThatCarryTheToken) {
    web->setIdleLimit(1500ms);
    std::vector<bool> stopped; // each stop's `idle`
    QObject::connect(web.get(), &WebShare::stopped, web.get(), [&](bool idle) { stopped.push_back(idle); });
    web->start();
    const QString page = web->address(QStringLiteral("127.0.0.1"));
    // Requests with the token keep it going past the limit.
    for (int i = 0; i < 4; ++i) {
        // The condition is never true, so this serves events for the full 600 ms. Four rounds make
        // 2.4 s, past the 1.5 s limit, with each gap well below it.
        waitUntil([] { return false; }, 600ms);
        ASSERT_EQ(fetch(page + QStringLiteral("api/info")).status, 200) << "stopped while in use, round " << i;
    }
    EXPECT_TRUE(stopped.empty());
    // Strangers' requests do not.
    const auto started = std::chrono::steady_clock::now();
    // Requests without the token come about every 400 ms for up to 4 s. If they counted as use,
    // the limit would not be reached and no stop would be seen.
    for (int i = 0; i < 10 && stopped.empty(); ++i) {
        fetch(root());
        waitUntil([&] { return !stopped.empty(); }, 400ms);
    }
    ASSERT_EQ(stopped.size(), 1);
    EXPECT_TRUE(stopped.front());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(web->isRunning());
    EXPECT_EQ(fetch(page).status, 0);
}

} // namespace
