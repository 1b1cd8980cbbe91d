// Visitors of 网页互传 as browsers meet them (curl on loopback, and a raw socket for a cut upload): announcements
// become offers, nothing is written before 接收, uploads are exactly the announced size, resume from what arrived,
// are verified and placed without overwriting; texts go both ways; files sent to a visitor download with Range
// and HEAD.
#include "Devices.h"
#include "TestSupport.h"

#include "core/files/FileWork.h"
#include "core/web/WebShare.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QUrl>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace qn;
using namespace qn::test;

namespace {

// Plays the browsers of a plain HTTP sharing against one desk: curl makes whole requests, and a
// raw socket makes uploads that stay unfinished. A Browser is just a secret, sent as a header or a
// cookie, and the visitor id the desk answers to hello() with. Tests announce files with offer(),
// accept them through the desk's engine, send bytes with put() or startUpload(), then compare the
// answers with the desk's own messages and the files on disk. Server and tests share one thread,
// so each wait has to keep the event loop running.
struct Fetched {
    int status = 0; // 0: no answer
    QByteArray headers;
    QByteArray body;
    // A body that is no JSON, such as an empty one, gives an empty Json instead of an exception,
    // so tests check the status before they read fields.
    Json json() const {
        try {
            return Json::parse(body.toStdString());
        } catch (...) {
            return Json();
        }
    }
};

// Also names Linux and Safari, as such agents do, so a visitor name of "Chrome, Android" depends
// on the more telling words winning.
const QString chromeOnAndroid = QStringLiteral(
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36");

// curl, waited for while this thread's event loop serves the request. `extra` are further arguments.
Fetched curl(const QString &url, const QStringList &extra = {}) {
    // One folder per call, removed on return, so the headers of one request cannot be taken for
    // those of another.
    QTemporaryDir scratch;
    const QString headers = scratch.filePath(QStringLiteral("headers"));
    QProcess process;
    // Headers go to a file by -D, the body to standard output with the status on a line of its own
    // after it. That keeps the three apart even for binary bodies.
    QStringList args{QStringLiteral("-sk"), QStringLiteral("--max-time"), QStringLiteral("20"), QStringLiteral("-D"),
                     headers, QStringLiteral("-w"), QStringLiteral("\n%{http_code}")};
    process.start(QStringLiteral("curl"), args + extra + QStringList{url});
    if (!process.waitForStarted(5000)) {
        ADD_FAILURE() << "curl did not start";
        return {};
    }
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30s);
    const QByteArray out = process.readAllStandardOutput();
    // Cuts at the newline that -w added, the last one in the output, so a binary body keeps its
    // own newline bytes. No answer reads as 000 and gives 0.
    const qsizetype cut = out.lastIndexOf('\n');
    QFile head(headers);
    head.open(QIODevice::ReadOnly);
    return {out.mid(cut + 1).toInt(), head.readAll(), out.left(cut)};
}

// Lower-case hex, 64 characters, the form that visitor ids and file digests are compared in.
QByteArray sha256(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(); }

// Repeatable bytes without a short period, so a lost, doubled or shifted piece changes the digest.
// Each seed gives other content, and the unsigned arithmetic wraps by definition.
QByteArray pattern(qint64 size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2654435761u * quint32(seed + 1);
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a few steps.
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

class WebVisitorsTest : public ::testing::Test {
protected:
    // Declared before `web`, so it is destroyed after it: the share is built on this desk's
    // engine.
    Device desk{0, QStringLiteral("desk")};
    std::unique_ptr<WebShare> web;
    QTemporaryDir scratch;

    void SetUp() override {
        web = std::make_unique<WebShare>(*desk.engine);
        // Plain HTTP lets startUpload() write its request straight to a TCP socket, without TLS.
        web->start(/*plain=*/true);
    }
    void TearDown() override {
        // Tests that restart the desk have already stopped and reset `web`, hence the check.
        if (web) run(web->stop());
    }
    // Asks for the address each time, because a new sharing has a new token.
    QString page() const { return web->address(QStringLiteral("127.0.0.1")); }

    // A browser: its secret, and the visitor the desk made of it.
    struct Browser {
        QByteArray secret;
        QString id;
    };
    // Makes a new secret per call, so each call is another browser. On a refusal it records a
    // failure and returns an empty id; tests that expect a refusal call api() instead.
    Browser hello(const QString &agent = chromeOnAndroid) {
        Browser browser{newId().toLatin1(), {}};
        const Fetched answer = curl(page() + QStringLiteral("api/hello"),
                                    {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-A"), agent,
                                     QStringLiteral("-H"), header(browser)});
        // EXPECT, since ASSERT returns without a value and does not compile in a function that
        // returns one.
        EXPECT_EQ(answer.status, 200) << answer.body.toStdString();
        if (answer.status == 200) browser.id = QString::fromStdString(answer.json().value("id", ""));
        return browser;
    }
    static QString header(const Browser &browser) {
        return QStringLiteral("X-Quillnest-Visitor: ") + QString::fromLatin1(browser.secret);
    }
    Fetched api(const Browser &browser, const QString &method, const QString &path, const QByteArray &json = {}) {
        QStringList args{QStringLiteral("-X"), method, QStringLiteral("-H"), header(browser)};
        // An empty `json` sends no body at all. curl reads a leading @ as a file name, which JSON
        // text starting with a brace does not run into.
        if (!json.isEmpty()) args << QStringLiteral("--data-binary") << QString::fromUtf8(json);
        return curl(page() + path, args);
    }
    // Sends `body` as everything from `offset` on, with its own length as Content-Length. It goes
    // through a file because megabytes with zero bytes in them do not fit into a command-line
    // argument.
    Fetched put(const Browser &browser, const QString &message, qint64 offset, const QByteArray &body) {
        const QString file = scratch.filePath(QStringLiteral("body-") + newId());
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(body);
        // Closed before curl starts, so that buffered bytes are on disk when it reads the file.
        out.close();
        return curl(page() + QStringLiteral("api/upload/%1?offset=%2").arg(message).arg(offset),
                    {QStringLiteral("-X"), QStringLiteral("PUT"), QStringLiteral("-H"), header(browser),
                     QStringLiteral("--data-binary"), QLatin1Char('@') + file});
    }
    // Returns the message ids in the order of `files`, which the tests index by; a refused
    // announcement gives an empty list. `expected` is the status the caller counts on.
    QStringList offer(const Browser &browser, const Json &files, int expected = 200) {
        const Fetched answer =
            api(browser, QStringLiteral("POST"), QStringLiteral("api/offer"), QByteArray::fromStdString(Json{{"files", files}}.dump()));
        EXPECT_EQ(answer.status, expected) << answer.body.toStdString();
        QStringList ids;
        const Json body = answer.json();
        if (answer.status == 200)
            for (const auto &id : body.at("ids")) ids << QString::fromStdString(id.get<std::string>());
        return ids;
    }
    // A browser that has sent the first `sent` bytes of `body` as the upload of `message` and holds its connection
    // open; the desk has had time to take them.
    std::unique_ptr<QTcpSocket> startUpload(const Browser &browser, const QString &message, const QByteArray &body,
                                            qint64 sent) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(web->port()));
        if (!waitUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }, 5s))
            ADD_FAILURE() << "no connection to the page server";
        // Content-Length states the whole body while only `sent` bytes follow, so the server keeps
        // waiting for the rest and the upload stays open.
        socket->write("PUT /" + web->token().toLatin1() + "/api/upload/" + message.toLatin1() +
                      "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quillnest-Visitor: " + browser.secret +
                      "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(sent));
        // Zero here means that the bytes were handed to the system, not that the desk has read
        // them; the pause below gives it time for that.
        if (!waitUntil([&] { return socket->bytesToWrite() == 0; }, 10s)) ADD_FAILURE() << "the body did not go out";
        waitUntil([] { return false; }, 500ms); // the last pieces reach the desk
        // The caller has to keep the socket: destroying it closes the connection and ends the
        // upload.
        return socket;
    }
    // Throws instead of returning null, which ends the test as a failure before anything is read
    // through a missing visitor.
    Peer &visitor(const Browser &browser) {
        Peer *peer = desk.store->peer(browser.id);
        if (!peer) throw std::runtime_error("no visitor");
        return *peer;
    }
    // Lists hidden entries too, so a staging folder left behind shows up. A save folder that does
    // not exist yet gives an empty list.
    QStringList saved() const {
        return QDir(desk.saveFolder()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

TEST_F(WebVisitorsTest, ABrowserBecomesAVisitorWithAConversationAndAtMostEightAreThereAtOnce) {
    const Browser phone = hello();
    ASSERT_EQ(phone.id.size(), 64);
    // The desk knows a browser by the hash of its secret, so the id can be shown and stored
    // without giving the secret away.
    EXPECT_EQ(phone.id, QString::fromLatin1(sha256(phone.secret)));
    Peer &peer = visitor(phone);
    EXPECT_TRUE(peer.visitor);
    EXPECT_TRUE(peer.online);
    EXPECT_EQ(peer.displayName(), QStringLiteral("网页访客 · Chrome, Android"));
    EXPECT_EQ(hello(QStringLiteral("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 "
                                   "(KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1"))
                  .id.isEmpty(),
              false);
    EXPECT_EQ(WebShare::visitorName(QStringLiteral("Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0")),
              QStringLiteral("网页访客 · Firefox, Linux"));

    // A page that closes says so (a beacon with its cookie): offline at once.
    const Browser leaving = hello(QStringLiteral("Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"));
    ASSERT_TRUE(visitor(leaving).online);
    // A beacon cannot set headers of its own, so the secret travels in the qnv cookie here.
    EXPECT_EQ(curl(page() + QStringLiteral("api/bye"), {QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-b"),
                                                         QStringLiteral("qnv=") + QString::fromLatin1(leaving.secret)})
                  .status,
              204);
    EXPECT_FALSE(visitor(leaving).online);

    // Without its secret, or with one nobody said hello with, the API knows nobody.
    EXPECT_EQ(curl(page() + QStringLiteral("api/items")).status, 403);
    // A well-formed secret that never said hello gets 403, a malformed one below gets 400.
    EXPECT_EQ(api(Browser{newId().toLatin1(), {}}, QStringLiteral("GET"), QStringLiteral("api/items")).status, 403);
    EXPECT_EQ(api(Browser{"not-hex", {}}, QStringLiteral("POST"), QStringLiteral("api/hello")).status, 400);

    // Browsers of one kind are told apart.
    const Browser second = hello();
    // The second browser with the same agent gets a number, as its name would otherwise equal the
    // first one's.
    EXPECT_EQ(visitor(second).displayName(), QStringLiteral("网页访客 · Chrome, Android 2"));

    std::vector<Browser> others{second};
    // Adds five to `second`, so `others` holds six. With `phone` and the iPhone that makes eight
    // present; the one that said bye takes no place.
    for (int i = 3; i < WebShare::maxVisitors; ++i) others.push_back(hello());
    // Sent through api(), since hello() would record the expected refusal as a failure.
    const Browser ninth{newId().toLatin1(), {}};
    const Fetched refused = api(ninth, QStringLiteral("POST"), QStringLiteral("api/hello"));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.json().value("error", ""), "访客已满（最多 8 位），请稍后再试");
    // Works out the id the ninth would have had, to see that the refusal came before anything was
    // stored.
    EXPECT_FALSE(desk.store->peer(QString::fromLatin1(sha256(ninth.secret)))) << "a ninth visitor was stored";
    EXPECT_EQ(api(phone, QStringLiteral("POST"), QStringLiteral("api/hello")).status, 200) << "one who is there stays";

    // One that has been away takes a free place again, not a ninth one: its page's asking does not let it back in
    // while eight others are there.
    web->setVisitorTimeout(1500ms);
    waitUntil([] { return false; }, 900ms);
    // Renews the six halfway. After the next pause `phone` and the iPhone have been silent for at
    // least 1.8 s, over the 1.5 s limit, and these for about 0.9 s.
    for (const Browser &other : others) ASSERT_EQ(api(other, QStringLiteral("GET"), QStringLiteral("api/items")).status, 200);
    waitUntil([] { return false; }, 900ms); // `phone` and the iPhone are away now, the others asked 0.9 s ago
    // Renewed once more, so that the six do not time out while the newcomers say hello.
    for (const Browser &other : others) api(other, QStringLiteral("GET"), QStringLiteral("api/items"));
    // The two places left are taken by newcomers.
    ASSERT_FALSE(hello().id.isEmpty()) << "a place left was not free";
    ASSERT_FALSE(hello().id.isEmpty()) << "a place left was not free";
    EXPECT_FALSE(visitor(phone).online);
    // With six renewed and two newcomers the eight places are taken again, so the returning phone
    // is refused both for its items and for a new hello.
    EXPECT_EQ(api(phone, QStringLiteral("GET"), QStringLiteral("api/items")).status, 429);
    EXPECT_EQ(api(phone, QStringLiteral("POST"), QStringLiteral("api/hello")).status, 429);
    EXPECT_EQ(web->visitorsPresent().size(), WebShare::maxVisitors);

    // The visitors are saved, and after a restart they are still visitors (offline until their page asks).
    run(web->stop());
    // The share was built on the engine from before the restart, so it is stopped and destroyed
    // first.
    web.reset();
    desk.restart();
    Peer *again = desk.store->peer(phone.id);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->visitor);
    EXPECT_FALSE(again->online);
}

TEST_F(WebVisitorsTest, AnnouncedFilesWaitForTheUserAndOnlyAcceptedOnesAreWrittenWholeAndVerified) {
    const Browser phone = hello();
    // Sizes out of bounds refuse the whole announcement: nothing stored.
    offer(phone, Json::array({{{"name", "ok.txt"}, {"size", 1}}, {{"name", "big.bin"}, {"size", -1}}}), 400);
    // One byte above 2^50, the smallest size over that bound.
    offer(phone, Json::array({{{"name", "big.bin"}, {"size", (qint64(1) << 50) + 1}}}), 400);
    offer(phone, Json::array({{{"name", 7}, {"size", 1}}}), 400);
    // The first announcement also held a valid ok.txt, so this shows that one bad entry keeps the
    // good ones out too.
    EXPECT_TRUE(visitor(phone).messages.empty());

    // A name no file system here would take whole is stored under a portable one, inside the save folder.
    const QStringList odd = offer(phone, Json::array({{{"name", "../evil.txt"}, {"size", 4}}}));
    ASSERT_EQ(odd.size(), 1);
    ChatMessage &evil = *visitor(phone).message(odd[0]);
    // Each of the three characters of "../" has become an underscore, which leaves no path to
    // climb.
    EXPECT_EQ(evil.name, QStringLiteral("___evil.txt"));
    // receive() is the desk user's acceptance; the bytes come only with the browser's PUT.
    run(desk.engine->receive(visitor(phone), evil));
    ASSERT_EQ(put(phone, odd[0], 0, "evil").status, 200);
    EXPECT_EQ(*evil.savedPath, desk.saveFolder() + QStringLiteral("/___evil.txt"));
    EXPECT_FALSE(QFileInfo::exists(desk.dir.path() + QStringLiteral("/evil.txt")));

    const QByteArray photo = pattern(3 << 20, 1), notes = pattern(1000, 2);
    const QStringList ids = offer(phone, Json::array({{{"name", "照片 1.jpg"}, {"size", photo.size()}},
                                                       {{"name", "notes.txt"}, {"size", notes.size()}}}));
    ASSERT_EQ(ids.size(), 2);
    ChatMessage *photoMessage = visitor(phone).message(ids[0]);
    ChatMessage *notesMessage = visitor(phone).message(ids[1]);
    ASSERT_TRUE(photoMessage && notesMessage);
    EXPECT_EQ(photoMessage->state, MessageState::pending);
    EXPECT_FALSE(photoMessage->mine);
    // Until it has arrived its digest is unknown, and the page is told none.
    EXPECT_EQ(photoMessage->entries.front().digest, ManifestEntry::unknownDigest());
    const Fetched listed = api(phone, QStringLiteral("GET"), QStringLiteral("api/items"));
    for (const Json &item : listed.json().at("items")) {
        if (item.at("id") == ids[0].toStdString()) {
            EXPECT_EQ(item.value("digest", "?"), "");
        }
    }

    // Before 接收 an upload is refused and nothing is written.
    EXPECT_EQ(put(phone, ids[0], 0, photo).status, 409);
    // Rejected by the desk user, the second file has to be refused like one still waiting.
    run(desk.engine->setTransferState(visitor(phone), *notesMessage, MessageState::rejected));
    EXPECT_EQ(put(phone, ids[1], 0, notes).status, 409);
    // Only the earlier file is there. Hidden entries count, so neither refused upload has made a
    // staging folder.
    EXPECT_EQ(saved(), QStringList{QStringLiteral("___evil.txt")}) << saved().join(u',').toStdString();

    run(desk.engine->receive(visitor(phone), *photoMessage));
    EXPECT_EQ(photoMessage->state, MessageState::transferring);
    // Bodies of another length than the rest of the announced size are refused; nothing is placed.
    EXPECT_EQ(put(phone, ids[0], 0, photo + "x").status, 400);
    // Too short is refused like one byte too many: a body has to fill exactly what is left after
    // `offset`.
    EXPECT_EQ(put(phone, ids[0], 0, photo.left(10)).status, 400);
    // The length is right for offset 5, so it is the offset that is refused: 409 for a place not
    // reached, 400 for a wrong length.
    EXPECT_EQ(put(phone, ids[0], 5, photo.mid(5)).status, 409) << "a resume from where nothing is";
    EXPECT_FALSE(saved().contains(QStringLiteral("照片 1.jpg")));
    // The accepted photo may have a staging folder by now, so only the one named after the
    // rejected message is looked for.
    EXPECT_FALSE(saved().contains(QStringLiteral(".quillnest-incoming")) &&
                 QDir(desk.saveFolder() + QStringLiteral("/.quillnest-incoming/") + ids[1]).exists())
        << "a rejected upload left a staging folder";

    // The name is taken in the save folder: the upload goes beside it, nothing is overwritten.
    QDir().mkpath(desk.saveFolder());
    // The file appears after the photo was accepted, so the free name has to be found when the
    // upload is placed, not at acceptance.
    QFile taken(desk.saveFolder() + QStringLiteral("/照片 1.jpg"));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("mine");
    taken.close();

    const Fetched done = put(phone, ids[0], 0, photo);
    ASSERT_EQ(done.status, 200) << done.body.toStdString();
    EXPECT_EQ(done.json().value("digest", ""), sha256(photo).toStdString());
    EXPECT_EQ(photoMessage->state, MessageState::completed);
    EXPECT_EQ(photoMessage->entries.front().digest, QString::fromLatin1(sha256(photo)));
    ASSERT_TRUE(photoMessage->savedPath);
    // The first 8 characters of the message id go before the extension, which gives "照片 1
    // (xxxxxxxx).jpg" and keeps the file type.
    EXPECT_EQ(*photoMessage->savedPath,
              desk.saveFolder() + QStringLiteral("/照片 1 (") + ids[0].left(8) + QStringLiteral(").jpg"));
    QFile placed(*photoMessage->savedPath);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha256(placed.readAll()), sha256(photo));
    QFile kept(taken.fileName());
    kept.open(QIODevice::ReadOnly);
    EXPECT_EQ(kept.readAll(), "mine");
    EXPECT_FALSE(QFileInfo::exists(desk.saveFolder() + QStringLiteral("/.quillnest-incoming/") + ids[0]))
        << "its staging folder stayed";

    // The state file holds the digest (it was learnt after the message was stored), and loads again.
    run(web->stop());
    web.reset();
    desk.restart();
    // Looked up again in the restarted desk's store, so this reads what was saved and not the
    // message held in memory above.
    const ChatMessage *reloaded = desk.store->peer(phone.id)->message(ids[0]);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->entries.front().digest, QString::fromLatin1(sha256(photo)));
    EXPECT_EQ(reloaded->state, MessageState::completed);
}

TEST_F(WebVisitorsTest, AnUploadCutOffKeepsWhatArrivedAndResumesFromThere) {
    const Browser phone = hello();
    const QByteArray movie = pattern(8 << 20, 3);
    const QStringList ids = offer(phone, Json::array({{{"name", "movie.mp4"}, {"size", movie.size()}}}));
    ASSERT_EQ(ids.size(), 1);
    ChatMessage &message = *visitor(phone).message(ids[0]);
    run(desk.engine->receive(visitor(phone), message));

    // A browser that goes away after half of the file.
    const qint64 half = movie.size() / 2;
    // startUpload() has seen the 4 MiB go out, so abort() drops only the connection. The desk
    // meets an upload that ends 4 MiB short.
    startUpload(phone, ids[0], movie, half)->abort();
    // The error text is the sign that the desk has noticed the cut; before it the byte counts may
    // still change.
    ASSERT_TRUE(waitUntil([&] { return !message.error.value_or(QString()).isEmpty(); }, 10s));
    EXPECT_EQ(message.state, MessageState::transferring) << "the offer stays accepted for the page to go on";
    // The count shown to the user and the offset to resume from have to agree at 4194304, or the
    // page would resume in the wrong place.
    EXPECT_EQ(message.transferred, half) << "bytes that had arrived were lost";
    EXPECT_EQ(desk.engine->uploadOffset(message), half);

    // A new page asks where it stands, then sends the rest.
    const Fetched at = api(phone, QStringLiteral("GET"), QStringLiteral("api/upload/") + ids[0]);
    ASSERT_EQ(at.status, 200);
    EXPECT_EQ(at.json().value("offset", -1), half);
    // The body is the 4 MiB that are left, matching the offset, so both the length and the offset
    // check let it through.
    const Fetched done = put(phone, ids[0], half, movie.mid(half));
    ASSERT_EQ(done.status, 200) << done.body.toStdString();
    EXPECT_EQ(message.state, MessageState::completed);
    QFile placed(desk.saveFolder() + QStringLiteral("/movie.mp4"));
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    // The digest covers both halves, so a gap or an overlap at the seam would show.
    EXPECT_EQ(sha256(placed.readAll()), sha256(movie));
    // The message from the cut is cleared once the upload is complete.
    EXPECT_FALSE(message.error);
}

TEST_F(WebVisitorsTest, APauseOnTheDeskCutsARunningUploadAndKeepsItsBytes) {
    const Browser phone = hello();
    const QByteArray big = pattern(4 << 20, 4);
    const QStringList ids = offer(phone, Json::array({{{"name", "big.bin"}, {"size", big.size()}}}));
    ASSERT_EQ(ids.size(), 1);
    ChatMessage &message = *visitor(phone).message(ids[0]);
    run(desk.engine->receive(visitor(phone), message));

    const qint64 sent = 1 << 20;
    // Held in a variable, so the browser's side stays open and a disconnect seen later comes from
    // the desk.
    const auto socket = startUpload(phone, ids[0], big, sent);
    run(desk.engine->setTransferState(visitor(phone), message, MessageState::paused));
    EXPECT_EQ(message.state, MessageState::paused);
    // All of the first 1 MiB (1048576 bytes) has to count, including pieces that arrived shortly
    // before the pause.
    EXPECT_EQ(desk.engine->uploadOffset(message), sent) << "a pause lost bytes that had arrived";
    EXPECT_TRUE(waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, 5s))
        << "the upload's connection was not cut";
    // Offset and length are right here, so the paused state alone is the reason for 409.
    EXPECT_EQ(put(phone, ids[0], sent, big.mid(sent)).status, 409) << "taken while paused";

    run(desk.engine->receive(visitor(phone), message)); // 继续接收
    // Accepting again goes on from the kept 1 MiB; the browser does not start over.
    ASSERT_EQ(put(phone, ids[0], sent, big.mid(sent)).status, 200);
    QFile placed(desk.saveFolder() + QStringLiteral("/big.bin"));
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    EXPECT_EQ(sha256(placed.readAll()), sha256(big));
}

TEST_F(WebVisitorsTest, AVisitorWithdrawsItsOfferAndWhatArrivedGoes) {
    const Browser phone = hello();
    const QByteArray bytes = pattern(2 << 20, 8);
    const QStringList ids = offer(phone, Json::array({{{"name", "oops.bin"}, {"size", bytes.size()}}}));
    ASSERT_EQ(ids.size(), 1);
    ChatMessage &message = *visitor(phone).message(ids[0]);
    run(desk.engine->receive(visitor(phone), message));
    // Keeps the upload running while the cancel arrives on a connection of its own.
    const auto socket = startUpload(phone, ids[0], bytes, 1 << 20);

    const Fetched withdrawn = api(phone, QStringLiteral("POST"), QStringLiteral("api/cancel/") + ids[0]);
    ASSERT_EQ(withdrawn.status, 200) << withdrawn.body.toStdString();
    EXPECT_EQ(message.state, MessageState::cancelled);
    EXPECT_TRUE(waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }, 5s));
    EXPECT_FALSE(QFileInfo::exists(desk.saveFolder() + QStringLiteral("/.quillnest-incoming/") + ids[0]));
    // A cancelled offer takes no bytes, not even from the beginning.
    EXPECT_EQ(put(phone, ids[0], 0, bytes).status, 409);
    // The whole save folder is empty, hidden entries included, so neither a partial file nor the
    // staging parent has stayed.
    EXPECT_TRUE(saved().isEmpty()) << saved().join(u',').toStdString();

    // What the desk sent is not the visitor's to cancel.
    run(desk.engine->sendText(visitor(phone), QStringLiteral("desk")));
    EXPECT_EQ(api(phone, QStringLiteral("POST"), QStringLiteral("api/cancel/") + visitor(phone).messages.back()->id).status,
              404) << "a text is no file";
}

TEST_F(WebVisitorsTest, TextsGoBothWaysAndFilesFromTheDeskDownloadWithRangeAndHead) {
    const Browser phone = hello();
    QStringList arrived;
    // Collects each arrival as "peer/message", so the comparison below also catches a doubled
    // signal.
    QObject::connect(desk.engine.get(), &LanEngine::arrived, desk.engine.get(),
                     [&](const QString &peer, const QString &message) { arrived << peer + u'/' + message; });
    const Fetched sent = api(phone, QStringLiteral("POST"), QStringLiteral("api/text"), R"({"text":"你好，电脑"})");
    ASSERT_EQ(sent.status, 200) << sent.body.toStdString();
    ASSERT_EQ(visitor(phone).messages.size(), 1u);
    EXPECT_EQ(visitor(phone).messages.front()->text, QStringLiteral("你好，电脑"));
    EXPECT_EQ(arrived, QStringList{phone.id + u'/' + visitor(phone).messages.front()->id});
    // 5001 characters are over the limit for one text, and the request is refused as a whole.
    EXPECT_EQ(api(phone, QStringLiteral("POST"), QStringLiteral("api/text"),
                  QByteArray::fromStdString(Json{{"text", std::string(5001, 'a')}}.dump()))
                  .status,
              400);

    run(desk.engine->sendText(visitor(phone), QStringLiteral("收到")));
    // A space, Chinese characters and guillemets cannot stand unencoded in the download header, so
    // the name tests its percent-encoding.
    const QString name = QStringLiteral("报告 «终稿».pdf");
    const QString source = scratch.filePath(name);
    const QByteArray report = pattern(300000, 5);
    {
        QFile out(source);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(report);
    }
    QStringList made;
    // `made` receives the ids of the messages created, here one for the single path.
    run(desk.engine->sendPaths(visitor(phone), {source}, false, &made));
    ASSERT_EQ(made.size(), 1);
    ChatMessage &file = *visitor(phone).message(made[0]);

    const Fetched items = api(phone, QStringLiteral("GET"), QStringLiteral("api/items"));
    ASSERT_EQ(items.status, 200);
    const Json list = items.json().at("items");
    // In order: the phone's text, the desk's text, the file. The refused long text is not among
    // them.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].at("text"), "收到");
    EXPECT_EQ(list[1].at("fromDesktop"), true);
    EXPECT_EQ(list[2].at("name"), name.toStdString());
    EXPECT_EQ(list[2].at("size"), report.size());
    // Listing the items counts as delivery for a text; a file stays pending until its bytes have
    // gone out.
    EXPECT_EQ(visitor(phone).messages[1]->state, MessageState::delivered) << "the page has shown the text";
    EXPECT_EQ(file.state, MessageState::pending);

    const QString link = page() + QStringLiteral("api/file/") + made[0];
    // A download link carries the visitor in its page's cookie.
    const QString cookie = QStringLiteral("qnv=") + QString::fromLatin1(phone.secret);
    const Fetched head = curl(link, {QStringLiteral("-I"), QStringLiteral("-b"), cookie});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.headers.contains("Content-Length: 300000")) << head.headers.toStdString();
    EXPECT_TRUE(head.headers.contains("Accept-Ranges: bytes"));
    EXPECT_TRUE(head.headers.contains("filename*=UTF-8''" + QUrl::toPercentEncoding(name))) << head.headers.toStdString();
    // With -I curl prints the headers to standard output, so the body is not empty, but it stays
    // far below the 300000 bytes of the file.
    EXPECT_LT(head.body.size(), 1000) << "a HEAD answer carried the file";

    // The file has 300000 bytes, so a range from 400000 on holds none of them.
    EXPECT_EQ(curl(link, {QStringLiteral("-b"), cookie, QStringLiteral("-r"), QStringLiteral("400000-")}).status, 416);
    const Fetched middle = curl(link, {QStringLiteral("-b"), cookie, QStringLiteral("-r"), QStringLiteral("10-19")});
    EXPECT_EQ(middle.status, 206);
    // Both ends of a range count: 10-19 is ten bytes.
    EXPECT_EQ(middle.body, report.mid(10, 10));
    // A range of -1 asks for the last byte, not for everything up to byte 1.
    EXPECT_EQ(curl(link, {QStringLiteral("-b"), cookie, QStringLiteral("-r"), QStringLiteral("-1")}).body, report.right(1));
    const Fetched tail = curl(link, {QStringLiteral("-b"), cookie, QStringLiteral("-r"), QStringLiteral("1000-")});
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.headers.contains("Content-Range: bytes 1000-299999/300000")) << tail.headers.toStdString();
    EXPECT_EQ(tail.body, report.mid(1000));
    // Sent so far are 10-19, the last byte and 1000-299999, so 0-9 and 20-999 are still missing.
    // Reaching the end of the file is not enough.
    EXPECT_EQ(file.state, MessageState::pending) << "pieces that leave bytes out are no download";
    EXPECT_EQ(curl(link).status, 403) << "without the visitor";
    // 0-999 closes both gaps. It overlaps 10-19, so what counts is which bytes have gone out, not
    // the sum of the lengths.
    EXPECT_EQ(curl(link, {QStringLiteral("-b"), cookie, QStringLiteral("-r"), QStringLiteral("0-999")}).status, 206);
    EXPECT_EQ(file.state, MessageState::completed) << "every byte has gone out, in pieces";

    // Downloaded, it can be fetched again while the sharing lasts; its copy goes when the sharing ends.
    const Fetched again = curl(link, {QStringLiteral("-b"), cookie});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, report);
    // Checked while the sharing runs, so that the missing copy after the stop means it was removed
    // and not that there was none.
    EXPECT_TRUE(file.cachePath);
    run(web->stop());
    EXPECT_FALSE(file.cachePath) << "the copy outlived the sharing";
    EXPECT_FALSE(QFileInfo::exists(desk.outbox() + u'/' + made[0]));

    // The desk's own note about a visitor stays the desk's.
    visitor(phone).alias = QStringLiteral("烦人的同事");
    // The new sharing has a new token, which page() picks up. The phone's secret still works
    // without another hello.
    web->start(/*plain=*/true);
    const Fetched named = api(phone, QStringLiteral("GET"), QStringLiteral("api/items"));
    EXPECT_EQ(named.json().value("name", ""), "网页访客 · Chrome, Android");
    // Searches the raw answer, so the note may not turn up in any other field either.
    EXPECT_EQ(named.body.indexOf("烦人的同事"), -1);
}

TEST_F(WebVisitorsTest, AFolderDownloadsAsOneZipMadeWhileItStreamsAndResumes) {
    const Browser phone = hello();
    const QString root = scratch.filePath(QStringLiteral("相册 2026"));
    // Covers nested folders, names beyond ASCII, an empty file and contents larger than one piece
    // of the download.
    const std::vector<std::pair<QString, QByteArray>> files{{QStringLiteral("a.txt"), "alpha"},
                                                            {QStringLiteral("子目录/照片.jpg"), pattern(700000, 6)},
                                                            {QStringLiteral("子目录/深/空.txt"), QByteArray()},
                                                            {QStringLiteral("big.bin"), pattern(3 << 20, 7)}};
    for (const auto &[path, bytes] : files) {
        QDir().mkpath(QFileInfo(root + u'/' + path).path());
        QFile out(root + u'/' + path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    // No file leads to this folder, so it reaches the archive only through an entry of its own.
    QDir().mkpath(root + QStringLiteral("/空文件夹"));
    QStringList made;
    run(desk.engine->sendPaths(visitor(phone), {root}, /*folder=*/true, &made));
    ASSERT_EQ(made.size(), 1);
    ASSERT_EQ(api(phone, QStringLiteral("GET"), QStringLiteral("api/items")).status, 200);

    const QString link = page() + QStringLiteral("api/file/") + made[0];
    const QString cookie = QStringLiteral("qnv=") + QString::fromLatin1(phone.secret);
    // The archive's length has to be known before any of it is streamed; it is compared below with
    // what really arrives.
    const Fetched head = curl(link, {QStringLiteral("-I"), QStringLiteral("-b"), cookie});
    ASSERT_EQ(head.status, 200);
    EXPECT_TRUE(head.headers.contains("Content-Type: application/zip"));
    EXPECT_TRUE(head.headers.contains("filename*=UTF-8''" + QUrl::toPercentEncoding(QStringLiteral("相册 2026.zip"))));
    // Two pieces, as a resumed download asks for them, then the whole.
    const Fetched first = curl(link, {QStringLiteral("-b"), cookie, QStringLiteral("-r"), QStringLiteral("0-99999")});
    EXPECT_EQ(first.status, 206);
    // 0-99999 includes both ends, which makes 100000 bytes, and the next piece begins at 100000.
    EXPECT_EQ(first.body.size(), 100000);
    ChatMessage &folder = *visitor(phone).message(made[0]);
    EXPECT_EQ(folder.state, MessageState::pending);
    const Fetched rest = curl(link, {QStringLiteral("-b"), cookie, QStringLiteral("-r"), QStringLiteral("100000-")});
    EXPECT_EQ(rest.status, 206);
    // Two requests, each with the archive made anew, are joined here. They fit only if the same
    // folder gives the same bytes each time.
    const QByteArray zip = first.body + rest.body;
    EXPECT_TRUE(head.headers.contains("Content-Length: " + QByteArray::number(zip.size()))) << head.headers.toStdString();
    EXPECT_EQ(folder.state, MessageState::completed);

    const QString archive = scratch.filePath(QStringLiteral("download.zip"));
    {
        QFile out(archive);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(zip);
    }
    QProcess test;
    test.start(QStringLiteral("unzip"), {QStringLiteral("-t"), archive});
    // Blocking is fine here, unlike for curl: unzip reads a local file and needs nothing from the
    // server in this thread.
    ASSERT_TRUE(test.waitForFinished(30000));
    // unzip -t checks each entry against its stored checksum, so a wrong byte at the seam of the
    // two pieces would show.
    EXPECT_EQ(test.exitCode(), 0) << test.readAll().toStdString();
    const QString out = scratch.filePath(QStringLiteral("unpacked"));
    QProcess unpack;
    unpack.start(QStringLiteral("unzip"), {QStringLiteral("-q"), archive, QStringLiteral("-d"), out});
    ASSERT_TRUE(unpack.waitForFinished(30000));
    ASSERT_EQ(unpack.exitCode(), 0) << unpack.readAllStandardError().toStdString();
    for (const auto &[path, bytes] : files) {
        // The archive holds the folder itself at its top, so unpacking does not scatter the files.
        QFile in(out + QStringLiteral("/相册 2026/") + path);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_EQ(sha256(in.readAll()), sha256(bytes)) << path.toStdString();
    }
    EXPECT_TRUE(QFileInfo(out + QStringLiteral("/相册 2026/空文件夹")).isDir());
}

} // namespace
