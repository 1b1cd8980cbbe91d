// A download stopped at any point keeps every byte it read: the part file holds exactly what `transferred` says, and
// the resume asks for that offset and ends with the right digest.
#include "Devices.h"
#include "TestSupport.h"

#include "core/files/FileWork.h"
#include "core/files/PartWriter.h"
#include "core/models/MessageState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace qn::test;
using qn::MessageState;

namespace {

QString makeFile(const QString &path, qint64 size, quint32 seed) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : bytes) c = char(generator.generate());
    file.write(bytes);
    return path;
}

// Forwards loopback connections to a device. What the device sends back is let through up to `budget` bytes in all
// connections together (TLS records, heads and bodies); then every connection is held silent or cut, as the test
// says. After a cut, new connections are cut at once too; when held, new ones (to report where a download stopped,
// say) pass freely.
class Relay {
public:
    enum class Then { hold, cut };

    Relay(int target, qint64 budget, Then then) : m_target(target), m_budget(budget), m_then(then) {
        EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection()) open(client);
        });
    }
    ~Relay() {
        for (auto &link : m_links) {
            link->client->abort();
            link->upstream.abort();
        }
    }
    int port() const { return m_server.serverPort(); }
    // The budget is used up.
    bool reached() const { return m_reached; }
    int connections() const { return int(m_links.size()); }
    // Drops every connection held so far: what is said next (the state kept connections carried, say) goes over
    // new ones.
    void release() {
        for (auto &link : m_links) {
            link->client->abort();
            link->upstream.abort();
        }
    }

private:
    struct Link {
        QTcpSocket *client = nullptr; // owned by the server
        QTcpSocket upstream;
        bool metered = true;
    };

    void open(QTcpSocket *client) {
        if (m_reached && m_then == Then::cut) {
            client->abort();
            return;
        }
        auto link = std::make_unique<Link>();
        Link *raw = link.get();
        raw->client = client;
        raw->metered = !m_reached;
        raw->upstream.connectToHost(QHostAddress::LocalHost, quint16(m_target));
        // Every connection is made in the context of the link's own socket: gone with the link.
        QObject *context = &raw->upstream;
        QObject::connect(client, &QTcpSocket::readyRead, context,
                         [raw] { raw->upstream.write(raw->client->readAll()); });
        QObject::connect(client, &QTcpSocket::disconnected, context, [raw] { raw->upstream.disconnectFromHost(); });
        QObject::connect(&raw->upstream, &QTcpSocket::disconnected, context,
                         [raw] { raw->client->disconnectFromHost(); });
        QObject::connect(&raw->upstream, &QTcpSocket::readyRead, context, [this, raw] { pass(*raw); });
        m_links.push_back(std::move(link));
    }

    void pass(Link &link) {
        if (!link.metered) {
            link.client->write(link.upstream.readAll());
            return;
        }
        const qint64 room = m_budget - m_sent;
        if (room <= 0) return; // held: left unread
        const QByteArray bytes = link.upstream.read(room);
        link.client->write(bytes);
        m_sent += bytes.size();
        if (m_sent < m_budget) return;
        m_reached = true;
        if (m_then == Then::cut) {
            for (auto &each : m_links) {
                if (!each->metered) continue;
                each->client->flush();
                each->client->disconnectFromHost();
                each->upstream.abort();
            }
        }
    }

    QTcpServer m_server;
    int m_target;
    qint64 m_budget;
    Then m_then;
    bool m_reached = false;
    qint64 m_sent = 0;
    std::vector<std::unique_ptr<Link>> m_links;
};

struct Interrupted : ::testing::Test {
    Device a{0, QStringLiteral("Alpha")}, b{1, QStringLiteral("Beta")};
    QTemporaryDir source;

    void SetUp() override { pair(a, b); }

    qn::Peer &bOnA() { return *a.peerOf(b); }
    qn::Peer &aOnB() { return *b.peerOf(a); }
    QString parts(const QString &id) const {
        return b.saveFolder() + QStringLiteral("/.quillnest-incoming/") + id + QStringLiteral("/parts");
    }
    // Bytes of every part file of the message.
    qint64 partBytes(const QString &id) const {
        qint64 total = 0;
        for (const QFileInfo &part : QDir(parts(id)).entryInfoList(QDir::Files)) total += part.size();
        return total;
    }
    // Bytes of the files of a folder message that are already in place in the staging folder.
    qint64 finishedBytes(const qn::ChatMessage &offer) const {
        qint64 total = 0;
        const QString payload =
            b.saveFolder() + QStringLiteral("/.quillnest-incoming/") + offer.id + QStringLiteral("/payload");
        for (const qn::ManifestEntry &entry : offer.entries) {
            const QFileInfo file(payload + u'/' + entry.path);
            if (!entry.directory && file.isFile() && file.size() == entry.size) total += entry.size;
        }
        return total;
    }
};

} // namespace

// The writer alone: whatever it holds when the download stops — part of a batch, queued batches — reaches the file.
TEST(PartWriter, SettleAndDestructionWriteEverythingHeld) {
    QTemporaryDir dir;
    for (const qint64 size : {qint64(1000), qint64(512 << 10) + 10, qint64(3 << 20) + 7}) {
        for (const bool destroy : {false, true}) {
            const QString path = dir.path() + QStringLiteral("/%1-%2.part").arg(size).arg(destroy);
            makeFile(path, 100, 1); // 100 bytes there before: the resume's offset
            QByteArray expected = [&] {
                QFile file(path);
                file.open(QIODevice::ReadOnly);
                return file.readAll();
            }();
            {
                qn::files::PartWriter writer;
                run(writer.open(path, 100));
                QRandomGenerator generator{quint32(size)};
                for (qint64 done = 0; done < size;) {
                    QByteArray piece(std::min<qint64>(64 << 10, size - done), Qt::Uninitialized);
                    for (char &c : piece) c = char(generator.generate());
                    writer.batch().append(piece);
                    expected.append(piece);
                    done += piece.size();
                    run(writer.appended());
                }
                EXPECT_LE(writer.written(), 100 + size);
                if (!destroy) {
                    EXPECT_EQ(run(writer.settle()), 100 + size);
                }
            }
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_TRUE(file.readAll() == expected) << size << (destroy ? " destroyed" : " settled");
        }
    }
}

// Each row stops a download after about `cutAt` bytes of the file (or folder), by pausing, by a cut connection, by
// quitting, or by the sender cancelling. Then the part files hold exactly `transferred` (less the finished files),
// nothing read was dropped, and a resume finishes with the right digest.
TEST_F(Interrupted, NothingReadIsDroppedWhateverStopsTheDownload) {
    enum class Stop { pause, cut, quit, senderCancels };
    struct Row {
        const char *what;
        Stop stop;
        qint64 cutAt;
        bool folder;
    };
    // TLS records, handshake and answer heads cost a few KiB more than the body, on each connection.
    constexpr qint64 overhead = 12 << 10;
    const Row rows[] = {
        {"pause inside the first batch", Stop::pause, 300 << 10, false},
        {"cut inside the first batch", Stop::cut, 50 << 10, false},
        {"cut between batches", Stop::cut, 1300 << 10, false},
        {"quit between batches", Stop::quit, 2200 << 10, false},
        {"pause in the files of a folder", Stop::pause, 700 << 10, true},
        {"cut in the files of a folder", Stop::cut, 900 << 10, true},
        {"cut in the small files of a folder", Stop::cut, 500 << 10, true},
        {"the sender cancels", Stop::senderCancels, 600 << 10, false},
    };
    int round = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ++round;
        QString sent;
        if (row.folder) {
            const QString folder = source.path() + QStringLiteral("/folder%1").arg(round);
            // Files fetched whole in memory, or through part files when larger.
            const bool small = QByteArrayView(row.what).contains("small");
            for (int i = 0; i < (small ? 12 : 4); ++i)
                makeFile(folder + QStringLiteral("/f%1.bin").arg(i), small ? 90 << 10 : 300 << 10,
                         quint32(round * 10 + i));
            sent = folder;
        } else {
            sent = makeFile(source.path() + QStringLiteral("/file%1.bin").arg(round), 3 << 20, quint32(round));
        }
        run(a.engine->sendPaths(bOnA(), {sent}, row.folder));
        const QString id = bOnA().messages.back()->id;
        qn::ChatMessage &offer = *aOnB().message(id);

        // b reaches a through the relay for this download.
        const int direct = aOnB().port;
        Relay relay(direct, row.cutAt + overhead, row.stop == Stop::cut ? Relay::Then::cut : Relay::Then::hold);
        aOnB().port = relay.port();
        auto download = b.engine->receive(aOnB(), offer);
        ASSERT_TRUE(waitUntil([&] { return relay.reached() || download.isReady(); }, std::chrono::seconds(20)));
        ASSERT_FALSE(download.isReady()) << qPrintable(offer.error.value_or(QStringLiteral("ended early")));
        // The download reads what the relay let through (it runs on this thread, between the test's waits).
        waitUntil([] { return false; }, std::chrono::milliseconds(500));
        if (row.stop == Stop::pause) {
            // The pause takes effect at once; its report to the sender is not held up by the relay.
            auto pause = b.engine->setTransferState(aOnB(), offer, MessageState::paused);
            relay.release();
            run(std::move(pause));
        }
        if (row.stop == Stop::senderCancels)
            run(a.engine->setTransferState(bOnA(), *bOnA().message(id), MessageState::cancelled));
        if (row.stop == Stop::quit) b.stop();
        ASSERT_TRUE(waitUntil([&] { return download.isReady(); }, std::chrono::seconds(20)));
        run(std::move(download));

        if (row.stop == Stop::senderCancels) {
            EXPECT_EQ(offer.state, MessageState::cancelled);
            EXPECT_FALSE(QFileInfo::exists(parts(id))) << "a cancelled download keeps nothing";
            aOnB().port = direct;
            continue;
        }
        if (row.stop == Stop::quit) {
            clearHelloLimit();
            b.restart(); // reads the state file as the quit left it
        }
        qn::ChatMessage &stopped = *aOnB().message(id);
        EXPECT_EQ(stopped.state, MessageState::paused);
        const qint64 inParts = partBytes(id);
        const qint64 finished = finishedBytes(stopped);
        EXPECT_EQ(finished + inParts, stopped.transferred) << "part files " << inParts << ", finished " << finished;
        // What came through the relay is there, less what the relay's overhead allowance covered.
        const qint64 slack = overhead * std::max(1, relay.connections());
        EXPECT_GE(stopped.transferred, row.cutAt - slack);
        EXPECT_LE(stopped.transferred, row.cutAt + overhead);

        // Resume directly: the first progress is where the part files ended, and the result verifies.
        aOnB().port = a.port();
        ASSERT_TRUE(waitUntil([&] {
            if (!aOnB().online) run(b.engine->connect(QStringLiteral("127.0.0.1"), a.identity.id.text(), a.port()));
            return aOnB().online;
        }));
        const qint64 resumedFrom = stopped.transferred;
        qint64 firstProgress = -1;
        const auto watch = QObject::connect(b.engine.get(), &qn::LanEngine::changes, [&] {
            if (firstProgress < 0 && stopped.state == MessageState::transferring && stopped.transferred > 0)
                firstProgress = stopped.transferred;
        });
        run(b.engine->receive(aOnB(), stopped));
        QObject::disconnect(watch);
        ASSERT_EQ(stopped.state, MessageState::completed) << qPrintable(stopped.error.value_or(QString()));
        EXPECT_GE(firstProgress, resumedFrom) << "the progress went back";
        if (row.folder) {
            for (const qn::ManifestEntry &entry : stopped.entries)
                EXPECT_EQ(qn::files::hashFile(*stopped.savedPath + u'/' + entry.path), entry.digest);
        } else {
            EXPECT_EQ(qn::files::hashFile(*stopped.savedPath), stopped.entries[0].digest);
        }
    }
}

// A 100 KiB file cut at 50 KiB resumes from there, not from 0.
TEST_F(Interrupted, ASmallFileCutHalfwayResumesFromHalfway) {
    const QString path = makeFile(source.path() + QStringLiteral("/small.bin"), 100 << 10, 7);
    run(a.engine->sendPaths(bOnA(), {path}, false));
    const QString id = bOnA().messages.back()->id;
    qn::ChatMessage &offer = *aOnB().message(id);
    const int direct = aOnB().port;
    {
        Relay relay(direct, (50 << 10) + (8 << 10), Relay::Then::cut);
        aOnB().port = relay.port();
        run(b.engine->receive(aOnB(), offer));
    }
    ASSERT_EQ(offer.state, MessageState::paused);
    EXPECT_EQ(partBytes(id), offer.transferred);
    EXPECT_GE(offer.transferred, 40 << 10);
    EXPECT_LT(offer.transferred, 100 << 10);

    aOnB().port = direct;
    ASSERT_TRUE(waitUntil([&] {
        if (!aOnB().online) run(b.engine->connect(QStringLiteral("127.0.0.1"), a.identity.id.text(), direct));
        return aOnB().online;
    }));
    run(b.engine->receive(aOnB(), offer));
    ASSERT_EQ(offer.state, MessageState::completed) << qPrintable(offer.error.value_or(QString()));
    EXPECT_EQ(qn::files::hashFile(*offer.savedPath), offer.entries[0].digest);
}

// After a crash the state file may hold an older count than the part files (it is saved with each finished file, not
// with each piece): the next start counts what the staging folder holds, so the progress does not go back.
TEST_F(Interrupted, AStartCountsWhatTheStagingFolderHolds) {
    const QString path = makeFile(source.path() + QStringLiteral("/crash.bin"), 3 << 20, 11);
    run(a.engine->sendPaths(bOnA(), {path}, false));
    const QString id = bOnA().messages.back()->id;
    const int direct = aOnB().port;
    {
        Relay relay(direct, (1500 << 10), Relay::Then::cut);
        aOnB().port = relay.port();
        run(b.engine->receive(aOnB(), *aOnB().message(id)));
    }
    const qint64 kept = partBytes(id);
    ASSERT_GT(kept, 1 << 20);
    ASSERT_EQ(aOnB().message(id)->transferred, kept);
    b.stop();
    {
        // What a crash right after the first pieces would have left stored.
        qn::LocalStore stale(b.dir.path());
        stale.recover();
        stale.peer(a.identity.id.text())->message(id)->transferred = 4096;
        run(stale.save());
    }
    b.restart();
    EXPECT_TRUE(waitUntil([&] { return aOnB().message(id)->transferred == kept; }, std::chrono::seconds(5)))
        << aOnB().message(id)->transferred << " stored, " << kept << " in the part file";
}
