// Sending and receiving between two engines over loopback.
#include "Devices.h"
#include "TestSupport.h"

#include "core/Clock.h"
#include "core/UserError.h"
#include "core/files/FileWork.h"
#include "core/models/MessageState.h"
#include "core/models/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <map>

using namespace qn::test;
using qn::MessageState;

namespace {

// path -> digest ("dir" for folders) of everything under root.
std::map<QString, QString> tree(const QString &root) {
    // Keys are paths relative to root, so the source folder and the saved folder give equal maps
    // although they lie in different places. An empty folder still has an entry, so a lost one
    // shows.
    std::map<QString, QString> items;
    // Without Hidden the walk would pass over dotfiles, and a ".hidden" that never arrived would
    // go unnoticed.
    QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString relative = QDir(root).relativeFilePath(path);
        // A file that yields no digest is entered as "?", so it still counts as an item and
        // differs from a copy that could be hashed.
        items[relative] = walk.fileInfo().isDir() ? QStringLiteral("dir") : qn::files::hashFile(path).value_or("?");
    }
    return items;
}

// A file of `size` bytes that is not all one byte (so a corruption shows in the digest).
QString makeFile(const QString &path, qint64 size) {
    // Missing parent folders are made first, so callers can pass nested paths such as "/a/b/c.jpg"
    // directly.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // ASSERT_TRUE needs a function returning void, so in a helper that returns a value the check
    // has to be an EXPECT.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The fixed seed makes the contents depend on the size alone: two files of one size are
    // identical, and a shorter file equals the beginning of a longer one. Tests that must tell
    // files apart therefore give them different sizes.
    QRandomGenerator generator(42);
    generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    for (qint64 written = 0; written < size;) {
        // The last piece is cut to what remains: 1234 bytes take one piece of 1234, 3 << 20 takes
        // three full blocks. With size 0 the loop is never entered and the file is left empty.
        const qint64 piece = std::min<qint64>(block.size(), size - written);
        file.write(block.constData(), piece);
        written += piece;
        block[0] = char(written); // vary the blocks a little
    }
    return path;
}

// Counts only the direct subfolders of the outbox. A message with staged copies has one folder
// there, named by its id, so 0 means that the sender has released everything.
int outboxFolders(const Device &device) {
    return QDir(device.outbox()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// GoogleTest builds a new fixture for each test, so every test starts with two freshly paired
// devices and an empty source folder. In these tests a is the sender and b the receiver.
struct Pair : ::testing::Test {
    Device a{0, QStringLiteral("Alpha")}, b{1, QStringLiteral("Beta")};
    QTemporaryDir source;

    void SetUp() override { pair(a, b); }
    // The clock is replaced through a static call, not per device, so a time set by one test would
    // carry over into the next. TearDown also runs after a failed ASSERT.
    void TearDown() override { qn::Clock::set(nullptr); }

    // The peer is looked up at each call instead of being kept, so a test that restarts a device
    // gets the one held now. The dereference relies on the pairing done in SetUp.
    qn::Peer &bOnA() { return *a.peerOf(b); }
    qn::Peer &aOnB() { return *b.peerOf(a); }
    // The message with that id on b, after it arrived.
    qn::ChatMessage *received(const QString &id) { return aOnB().message(id); }

    // Sends a file and waits until b holds the offer: a delivery pass already under way (a tick's) may not have
    // taken it, and then the next pass does.
    QString sendFile(const QString &name, qint64 size) {
        run(a.engine->sendPaths(bOnA(), {makeFile(source.path() + u'/' + name, size)}, false));
        // The new message is taken from the end of the list. Its id is the same on both devices,
        // which is what lets received() find the counterpart on b.
        const QString id = bOnA().messages.back()->id;
        // Five waits of two seconds at most, with a tick after each that runs out. The fifth tick
        // has no wait after it, so the check below looks once more.
        for (int pass = 0; pass < 5 && !waitUntil([&] { return received(id) != nullptr; }, std::chrono::seconds(2));
             ++pass)
            run(a.engine->tick());
        // Throwing ends the calling test, so callers may dereference received(id) without a check
        // of their own. An ASSERT cannot be used here because the function returns a value.
        if (!received(id)) throw std::runtime_error("the offer never reached b");
        return id;
    }
};

} // namespace

TEST_F(Pair, ATextSentWhileOfflineWaitsAndIsDeliveredAfterTheNextHello) {
    b.stop();
    // This pass is how a finds out that b is gone. The text below has to meet a peer already known
    // to be offline to be queued.
    run(a.engine->tick());
    ASSERT_FALSE(bOnA().online);
    run(a.engine->sendText(bOnA(), QStringLiteral("  你好  ")));
    run(a.engine->sendText(bOnA(), QStringLiteral("   "))); // only blanks: nothing
    ASSERT_EQ(bOnA().messages.size(), 1u);
    // The reference stays good across b's restart because the message belongs to a, which keeps
    // running.
    qn::ChatMessage &text = *bOnA().messages.back();
    EXPECT_EQ(text.text, QStringLiteral("你好"));
    EXPECT_EQ(text.state, MessageState::queued);

    // The limit has to be cleared before the restart, since the hello said at the start is what
    // sets the queue moving.
    clearHelloLimit();
    b.restart(); // its first pass says hello; a's answer to it delivers the queue
    EXPECT_TRUE(waitUntil([&] { return text.state == MessageState::delivered; }));
    ASSERT_NE(received(text.id), nullptr);
    EXPECT_EQ(received(text.id)->text, QStringLiteral("你好"));
}

// The disk fails as a file is sent: the sender says so, and the friend is never told of an offer whose record and
// copy are gone — not by this pass, nor by the next ones once the disk is back.
TEST_F(Pair, AnOfferWhoseRecordCannotBeSavedIsNeverOffered) {
    // From here each save through the store's hook throws, which stands in for a failing disk. The
    // error must come out of sendPaths as a UserError, not as the runtime_error thrown here.
    a.store->writeHook = [] { throw std::runtime_error("disk gone"); };
    const QString file = makeFile(source.path() + u"/report.pdf"_qs, 4096);
    EXPECT_THROW(run(a.engine->sendPaths(bOnA(), {file}, false)), qn::UserError);
    // The failed send still leaves one message on a, so the user can see what became of it, while
    // its outbox folder is gone.
    ASSERT_EQ(bOnA().messages.size(), 1u);
    const qn::ChatMessage &offer = *bOnA().messages.back();
    EXPECT_EQ(offer.state, MessageState::failed);
    EXPECT_FALSE(QFileInfo::exists(a.store->folder() + u"/outbox/"_qs + offer.id));
    // The hook goes before the ticks, so they run with a working disk. An offer that was merely
    // held back by the failure would be delivered now.
    a.store->writeHook = nullptr;
    for (int pass = 0; pass < 3; ++pass) run(a.engine->tick());
    // Here the wait is expected to run out, so a passing test always spends the full half second.
    EXPECT_FALSE(waitUntil([&] { return received(offer.id) != nullptr; }, std::chrono::milliseconds(500)));
}

TEST_F(Pair, FilesAndAFolderTreeArriveIdentical) {
    QStringList files;
    // The sizes follow the length of the list so far: 1000, 71000 and 141000 bytes. The last name
    // has a space and characters outside ASCII, which must survive the trip.
    for (const char *name : {"one.txt", "two.bin", "报告 2024.pdf"})
        files << makeFile(source.path() + u'/' + QString::fromUtf8(name), 1000 + files.size() * 70000);
    run(a.engine->sendPaths(bOnA(), files, false));
    ASSERT_EQ(bOnA().messages.size(), 3u);
    EXPECT_EQ(outboxFolders(a), 3);
    // The copies waiting to be sent are the user's alone.
    const auto modeOf = [](const QString &path) { return QFile::permissions(path) & QFile::Permissions(0x7077); };
    // This is mode 0700, used for the outbox and each message's folder. The copies inside are
    // expected to have 0600, without the execute bit.
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    EXPECT_EQ(modeOf(a.outbox()), ownerOnly);
    for (const QString &cache : QDir(a.outbox()).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = a.outbox() + u'/' + cache;
        EXPECT_EQ(modeOf(path), ownerOnly) << qPrintable(path);
        for (const QString &copy : QDir(path).entryList(QDir::Files))
            EXPECT_EQ(modeOf(path + u'/' + copy), QFile::ReadOwner | QFile::WriteOwner) << qPrintable(copy);
    }

    // The tree holds the cases easily lost on the way: a nested file, a file of zero bytes, a
    // hidden one, and folders with nothing in them, for which no file data would ever be sent.
    const QString folder = source.path() + QStringLiteral("/photos");
    makeFile(folder + QStringLiteral("/a/b/c.jpg"), 300000);
    makeFile(folder + QStringLiteral("/top.txt"), 0);
    makeFile(folder + QStringLiteral("/.hidden"), 17);
    QDir().mkpath(folder + QStringLiteral("/empty/inner-empty"));
    // Sent as a folder, the whole tree makes a single message, the fourth, whereas the three files
    // above made one each.
    run(a.engine->sendPaths(bOnA(), {folder}, true));
    ASSERT_EQ(bOnA().messages.size(), 4u);

    for (const auto &message : bOnA().messages) {
        ASSERT_EQ(message->state, MessageState::pending) << qPrintable(message->name);
        qn::ChatMessage *offer = received(message->id);
        ASSERT_NE(offer, nullptr);
        // Each download is run to its end before the next begins, so no two of them compete here.
        run(b.engine->receive(aOnB(), *offer));
        EXPECT_EQ(offer->state, MessageState::completed) << qPrintable(offer->error.value_or(QString()));
        EXPECT_EQ(offer->transferred, offer->size());
    }
    // The first three messages stand in the order of the files list, so index i names the same
    // file on both sides.
    for (int i = 0; i < 3; ++i) {
        const QString saved = *received(bOnA().messages[i]->id)->savedPath;
        EXPECT_EQ(saved, b.saveFolder() + u'/' + QFileInfo(files[i]).fileName());
        EXPECT_EQ(qn::files::hashFile(saved), qn::files::hashFile(files[i]));
    }
    EXPECT_EQ(tree(b.saveFolder() + QStringLiteral("/photos")), tree(folder));
    // Index 3 is the folder's message. Its staging folder must be gone once the tree has been
    // moved to its final place.
    EXPECT_FALSE(QFileInfo::exists(b.saveFolder() + QStringLiteral("/.quillnest-incoming/") + bOnA().messages[3]->id));

    // The sender learns the end (from the receiver's report or at its next poll) and releases its copies once it
    // has answered.
    run(a.engine->tick());
    // An empty cachePath marks a released copy. The release may come after the tick has returned,
    // hence the wait before the states and the outbox are checked.
    EXPECT_TRUE(waitUntil(
        [&] { return std::ranges::all_of(bOnA().messages, [](const auto &message) { return !message->cachePath; }); }));
    for (const auto &message : bOnA().messages) EXPECT_EQ(message->state, MessageState::completed);
    EXPECT_EQ(outboxFolders(a), 0);
}

TEST_F(Pair, StagingRefusesLinksSpecialFilesAndTooManyItemsLeavingNothingBehind) {
    const QString target = makeFile(source.path() + QStringLiteral("/real.txt"), 10);
    const QString link = source.path() + QStringLiteral("/link.txt");
    QFile::link(target, link);
    const QString withLink = source.path() + QStringLiteral("/withlink");
    // An ordinary file beside the link gives staging something it could already have copied before
    // it meets the link, so the check for leftovers means something.
    makeFile(withLink + QStringLiteral("/ok.txt"), 5);
    QFile::link(target, withLink + QStringLiteral("/inner-link"));
    const QString many = source.path() + QStringLiteral("/many");
    // One item above the limit of 10000. Empty folders are enough, because the limit counts
    // folders as well as files.
    for (int i = 0; i < 10001; ++i) QDir().mkpath(many + QStringLiteral("/d%1").arg(i));

    // The folder flag must match what the path is: a folder sent as a file and a file sent as a
    // folder are refused with the same text as a link. A link inside a folder has a text of its
    // own.
    struct Case {
        QString path;
        bool folder;
        const char *text;
    } cases[] = {
        {link, false, "请选择普通文件或文件夹，暂不支持符号链接"},
        {withLink, false, "请选择普通文件或文件夹，暂不支持符号链接"},
        {target, true, "请选择普通文件或文件夹，暂不支持符号链接"},
        {withLink, true, "文件夹含符号链接或不支持的文件"},
        {many, true, "单次最多发送 10000 个文件或目录"},
    };
    for (const Case &c : cases) {
        try {
            run(a.engine->sendPaths(bOnA(), {c.path}, c.folder));
            // Reached only if sendPaths did not throw. ADD_FAILURE records the failure without
            // leaving the loop, so the remaining cases are still tried.
            ADD_FAILURE() << "sent " << qPrintable(c.path);
        } catch (const qn::UserError &e) {
            EXPECT_EQ(e.text(), QString::fromUtf8(c.text)) << qPrintable(c.path);
        }
        EXPECT_EQ(outboxFolders(a), 0) << qPrintable(c.path);
    }
    EXPECT_TRUE(bOnA().messages.empty());
}

TEST_F(Pair, RejectPauseResumeAndTheSendersCancelMidDownload) {
    // Reject: both sides end rejected and the sender's copy goes.
    const QString rejectedId = sendFile(QStringLiteral("no.txt"), 100);
    run(b.engine->setTransferState(aOnB(), *received(rejectedId), MessageState::rejected));
    EXPECT_EQ(received(rejectedId)->state, MessageState::rejected);
    // The sender's state is read without a wait, so setTransferState must not finish on b before a
    // has taken the change.
    EXPECT_EQ(bOnA().message(rejectedId)->state, MessageState::rejected);
    // The sender answers the state change first and then removes its copy.
    EXPECT_TRUE(waitUntil([&] { return outboxFolders(a) == 0; }));
    // Each side has its own choices: the sender cannot reject, the receiver cannot cancel.
    const QString openId = sendFile(QStringLiteral("open.txt"), 10);
    // Each row asks one side for the choice that belongs to the other. Both must be refused with a
    // UserError and leave the message pending.
    for (auto [engine, peer, message, state] :
         {std::tuple{a.engine.get(), &bOnA(), bOnA().message(openId), MessageState::rejected},
          std::tuple{b.engine.get(), &aOnB(), received(openId), MessageState::cancelled}}) {
        try {
            run(engine->setTransferState(*peer, *message, state));
            ADD_FAILURE() << "accepted " << qPrintable(qn::stateName(state));
        } catch (const qn::UserError &e) {
            EXPECT_EQ(e.text(), QStringLiteral("操作无效"));
        }
        EXPECT_EQ(message->state, MessageState::pending);
    }

    // Pause mid-download, then resume to the end.
    const QString id = sendFile(QStringLiteral("big.bin"), 192 << 20);
    qn::ChatMessage &offer = *received(id);
    QStringList notices;
    QObject::connect(b.engine.get(), &qn::LanEngine::notices, [&](const QString &text) { notices << text; });
    // A QCoro task starts running when it is called, so the download is under way although nothing
    // awaits it yet. waitUntil then lets it progress until the pause.
    auto download = b.engine->receive(aOnB(), offer);
    ASSERT_TRUE(waitUntil([&] { return offer.transferred > 0; }));
    run(b.engine->setTransferState(aOnB(), offer, MessageState::paused));
    // The first download has to end before receive is called again for the same message.
    run(std::move(download));
    EXPECT_EQ(offer.state, MessageState::paused);
    // A pause the user asked for is not a failure, so it leaves no error on the message and raises
    // no notice.
    EXPECT_FALSE(offer.error.has_value());
    EXPECT_EQ(notices.size(), 0);
    EXPECT_EQ(bOnA().message(id)->state, MessageState::paused);
    const qint64 kept = offer.transferred;
    // Confirms that the pause really came midway. Had the file been complete by then, the resume
    // below would show nothing.
    EXPECT_LT(kept, offer.size());
    run(b.engine->receive(aOnB(), offer));
    EXPECT_EQ(offer.state, MessageState::completed);
    EXPECT_EQ(qn::files::hashFile(*offer.savedPath), offer.entries[0].digest);

    // The sender cancels while the receiver downloads: the download stops at once, cancelled, not paused.
    const QString cancelledId = sendFile(QStringLiteral("cancel.bin"), 192 << 20);
    qn::ChatMessage &cancelled = *received(cancelledId);
    auto second = b.engine->receive(aOnB(), cancelled);
    ASSERT_TRUE(waitUntil([&] { return cancelled.transferred > 0; }));
    run(a.engine->setTransferState(bOnA(), *bOnA().message(cancelledId), MessageState::cancelled));
    // The task itself has to finish within two seconds of the cancel; a message that only changed
    // its state while data kept coming would fail here.
    EXPECT_TRUE(waitUntil([&] { return second.isReady(); }, std::chrono::seconds(2)));
    EXPECT_EQ(cancelled.state, MessageState::cancelled);
    EXPECT_FALSE(cancelled.error.has_value());
    EXPECT_LT(cancelled.transferred, cancelled.size());
    EXPECT_FALSE(bOnA().message(cancelledId)->cachePath.has_value());
}

TEST_F(Pair, ResumesAfterTheReceiverStoppedMidFile) {
    const QString id = sendFile(QStringLiteral("resume.bin"), 160 << 20);
    auto download = b.engine->receive(aOnB(), *received(id));
    // Waits for more than 8 MiB (8388608 bytes) so that a real part file is left on disk when b
    // stops.
    ASSERT_TRUE(waitUntil([&] { return received(id)->transferred > (8 << 20); }));
    b.stop(); // closing cuts the download off
    run(std::move(download));

    const QString part =
        b.saveFolder() + QStringLiteral("/.quillnest-incoming/") + id + QStringLiteral("/parts/0.part");
    // The length is read from the disk, since the resume goes by what was actually written.
    // QFileInfo gives 0 for a missing file, so the check below catches that too.
    const qint64 partial = QFileInfo(part).size();
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 160 << 20);

    clearHelloLimit();
    b.restart();
    // The message is looked up again after the restart instead of reusing anything from before. A
    // transfer that was cut off comes back as paused, ready to be resumed.
    qn::ChatMessage &offer = *received(id);
    EXPECT_EQ(offer.state, MessageState::paused);
    ASSERT_TRUE(waitUntil([&] { return aOnB().online; }));
    // Progress starts where the part file ended: the request asked for that offset.
    qint64 firstProgress = -1;
    QObject::connect(b.engine.get(), &qn::LanEngine::changes, [&] {
        if (firstProgress < 0 && offer.state == MessageState::transferring && offer.transferred > 0)
            firstProgress = offer.transferred;
    });
    run(b.engine->receive(aOnB(), offer));
    EXPECT_EQ(offer.state, MessageState::completed) << qPrintable(offer.error.value_or(QString()));
    // With 20 MiB in the part file, for example, the first progress must be at least 20971520. A
    // download begun again from zero would first report less.
    EXPECT_GE(firstProgress, partial);
    EXPECT_EQ(qn::files::hashFile(*offer.savedPath), offer.entries[0].digest);
}

TEST_F(Pair, ACorruptedPartFailsVerificationAndIsDeleted) {
    const QString id = sendFile(QStringLiteral("check.bin"), 96 << 20);
    qn::ChatMessage &offer = *received(id);
    auto download = b.engine->receive(aOnB(), offer);
    ASSERT_TRUE(waitUntil([&] { return offer.transferred > 0; }));
    run(b.engine->setTransferState(aOnB(), offer, MessageState::paused));
    run(std::move(download));

    const QString part =
        b.saveFolder() + QStringLiteral("/.quillnest-incoming/") + id + QStringLiteral("/parts/0.part");
    QFile file(part);
    // ReadWrite keeps the existing bytes, whereas WriteOnly alone would empty the file.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(0);
    // Seven bytes at the start are overwritten in place. The length stays as it was, so the resume
    // carries on from the same offset and only the digest can show the damage.
    file.write("corrupt");
    file.close();

    QStringList notices;
    QObject::connect(b.engine.get(), &qn::LanEngine::notices, [&](const QString &text) { notices << text; });
    run(b.engine->receive(aOnB(), offer));
    EXPECT_EQ(offer.state, MessageState::paused);
    // The message keeps a general error saying the download can be continued, while the notice
    // gives the actual cause.
    EXPECT_EQ(offer.error, QStringLiteral("连接中断或保存失败，可继续接收"));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0], QStringLiteral("文件校验失败，请重新接收"));
    // The bad part must go: if it stayed, the next attempt would continue after the damaged bytes
    // and fail in the same way.
    EXPECT_FALSE(QFileInfo::exists(part));

    run(b.engine->receive(aOnB(), offer)); // from the start again
    EXPECT_EQ(offer.state, MessageState::completed);
}

TEST_F(Pair, ATakenNameGetsTheIdSuffix) {
    QDir().mkpath(b.saveFolder() + QStringLiteral("/photos"));
    makeFile(b.saveFolder() + QStringLiteral("/report.pdf"), 3);
    const QString fileId = sendFile(QStringLiteral("report.pdf"), 1234);
    QDir().mkpath(source.path() + QStringLiteral("/photos"));
    run(a.engine->sendPaths(bOnA(), {source.path() + QStringLiteral("/photos")}, true));
    const QString folderId = bOnA().messages.back()->id;

    for (const QString &id : {fileId, folderId}) run(b.engine->receive(aOnB(), *received(id)));
    // The suffix is the first eight characters of the message id, put before the extension: an id
    // starting "abcdef1234" gives "report (abcdef12).pdf". A folder has no extension, so there it
    // goes at the end.
    EXPECT_EQ(*received(fileId)->savedPath,
              b.saveFolder() + QStringLiteral("/report (") + fileId.left(8) + QStringLiteral(").pdf"));
    EXPECT_EQ(*received(folderId)->savedPath, b.saveFolder() + QStringLiteral("/photos (") + folderId.left(8) + u')');
    EXPECT_TRUE(QFileInfo(*received(folderId)->savedPath).isDir());
    EXPECT_EQ(QFileInfo(b.saveFolder() + QStringLiteral("/report.pdf")).size(), 3); // untouched
}

TEST_F(Pair, AnExpiredOfferReleasesTheOutboxAndExpiresOnTheReceiver) {
    // Set before the send, because the offer gets its expiresAt when it is made.
    a.store->expiryDays = 1;
    const QString id = sendFile(QStringLiteral("late.txt"), 10);
    ASSERT_EQ(received(id)->state, MessageState::pending);
    ASSERT_TRUE(bOnA().message(id)->expiresAt.has_value());

    const qn::Instant later = qn::Clock::now() + std::chrono::hours(24) + std::chrono::seconds(1);
    // The lambda returns one fixed moment, a second past the day allowed, so time stands still
    // from here on. Both devices run in this process and see the same clock.
    qn::Clock::set([later] { return later; });
    run(a.engine->tick());
    EXPECT_EQ(bOnA().message(id)->state, MessageState::expired);
    EXPECT_FALSE(bOnA().message(id)->cachePath.has_value());
    EXPECT_EQ(outboxFolders(a), 0);
    EXPECT_EQ(received(id)->state, MessageState::expired);
}

TEST_F(Pair, TwoSameNamedFilesAcceptedAtOnceBothCompleteUnderDistinctNames) {
    // The two files share a name but not a size, 6 and 5 MiB, so their digests differ and swapped
    // contents would be noticed.
    const QString first = makeFile(source.path() + QStringLiteral("/one/IMG_0000.jpg"), 6 << 20);
    const QString second = makeFile(source.path() + QStringLiteral("/two/IMG_0000.jpg"), 5 << 20);
    run(a.engine->sendPaths(bOnA(), {first}, false));
    run(a.engine->sendPaths(bOnA(), {second}, false));
    const auto &sent = bOnA().messages;
    qn::ChatMessage &x = *received(sent[sent.size() - 2]->id);
    qn::ChatMessage &y = *received(sent.back()->id);

    // Both downloads are started before either is awaited, so they overlap and both want the same
    // final name.
    auto one = b.engine->receive(aOnB(), x);
    auto two = b.engine->receive(aOnB(), y);
    run(std::move(one));
    run(std::move(two));
    ASSERT_EQ(x.state, MessageState::completed) << qPrintable(x.error.value_or(QString()));
    ASSERT_EQ(y.state, MessageState::completed) << qPrintable(y.error.value_or(QString()));
    const QStringList names{QFileInfo(*x.savedPath).fileName(), QFileInfo(*y.savedPath).fileName()};
    EXPECT_TRUE(names.contains(QStringLiteral("IMG_0000.jpg"))) << qPrintable(names.join(u','));
    // Which download takes the plain name is not fixed. If x has it, the other name is y's and
    // must carry y's id, and the reverse.
    const QString other = names[0] == u"IMG_0000.jpg" ? names[1] : names[0];
    const QString suffixed = names[0] == u"IMG_0000.jpg" ? y.id : x.id;
    EXPECT_EQ(other, QStringLiteral("IMG_0000 (") + suffixed.left(8) + QStringLiteral(").jpg"));
    EXPECT_EQ(qn::files::hashFile(*x.savedPath), qn::files::hashFile(first));
    EXPECT_EQ(qn::files::hashFile(*y.savedPath), qn::files::hashFile(second));
}

// Partial downloads that end rejected or cancelled leave nothing in the staging folder; a restart removes the
// staging of ended and unknown messages and keeps the one that can still resume.
TEST_F(Pair, EndedDownloadsLeaveNoStaging) {
    const QString incoming = b.saveFolder() + QStringLiteral("/.quillnest-incoming/");
    // Leaves the message paused with its staging folder on disk and returns b's message. The
    // checks are EXPECTs because the lambda returns a value.
    const auto pausedPartway = [&](const QString &id) {
        qn::ChatMessage &offer = *received(id);
        auto download = b.engine->receive(aOnB(), offer);
        EXPECT_TRUE(waitUntil([&] { return offer.transferred > 0; }));
        run(b.engine->setTransferState(aOnB(), offer, MessageState::paused));
        run(std::move(download));
        EXPECT_TRUE(QFileInfo(incoming + id).isDir());
        return &offer;
    };

    const QString rejectedId = sendFile(QStringLiteral("rejected.bin"), 64 << 20);
    run(b.engine->setTransferState(aOnB(), *pausedPartway(rejectedId), MessageState::rejected));
    // b's own reject must have cleared the staging by the time the call ends. The cancel below
    // comes from a, so b is given up to five seconds to remove its files.
    EXPECT_FALSE(qn::files::occupied(incoming + rejectedId));

    const QString cancelledId = sendFile(QStringLiteral("cancelled.bin"), 64 << 20);
    qn::ChatMessage *cancelled = pausedPartway(cancelledId);
    run(a.engine->setTransferState(bOnA(), *bOnA().message(cancelledId), MessageState::cancelled));
    EXPECT_EQ(cancelled->state, MessageState::cancelled);
    EXPECT_TRUE(waitUntil([&] { return !qn::files::occupied(incoming + cancelledId); }, std::chrono::seconds(5)));

    // Left behind by an earlier run: an ended message's staging, an unknown one, and a paused download.
    const QString pausedId = sendFile(QStringLiteral("paused.bin"), 64 << 20);
    pausedPartway(pausedId);
    const QString endedId = sendFile(QStringLiteral("ended.bin"), 10);
    // This offer is rejected without ever being downloaded, so the loop below makes a staging
    // folder for it by hand.
    run(b.engine->setTransferState(aOnB(), *received(endedId), MessageState::rejected));
    for (const QString &name : {endedId, QStringLiteral("unknown")})
        makeFile(incoming + name + QStringLiteral("/parts/0.part"), 1000);
    const QString outside = b.saveFolder() + QStringLiteral("/kept.txt");
    makeFile(outside, 10);
    // A link among the leftovers, pointing to a file outside: the cleanup has to remove the link
    // and leave kept.txt alone.
    ASSERT_TRUE(QFile::link(outside, incoming + QStringLiteral("link")));
    clearHelloLimit();
    b.restart();
    EXPECT_TRUE(waitUntil(
        [&] {
            // System makes Qt list broken links and special files as well, so no kind of leftover
            // is missed. The list must hold exactly the paused download.
            return QDir(incoming).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot) ==
                   QStringList{pausedId};
        },
        std::chrono::seconds(5)))
        << qPrintable(QDir(incoming).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).join(u','));
    EXPECT_TRUE(QFileInfo(outside).isFile()); // a link's target is never followed
    ASSERT_TRUE(waitUntil([&] { return aOnB().online; }));
    run(b.engine->receive(aOnB(), *received(pausedId)));
    EXPECT_EQ(received(pausedId)->state, MessageState::completed);
}

// A folder download runs over one kept connection; the sender goes away mid-folder and comes back on a new port:
// the download resumes with the files it already has and the tree arrives identical.
TEST_F(Pair, AFolderDownloadResumesAfterTheSenderRestartsMidFolder) {
    const QString folder = source.path() + QStringLiteral("/many");
    // The files are spread over d0 to d6 and each is one byte longer than the last, from 163840 to
    // 164239 bytes, so files mixed up with one another would show in the digests.
    for (int i = 0; i < 400; ++i) makeFile(folder + QStringLiteral("/d%1/f%2.bin").arg(i % 7).arg(i), 160 * 1024 + i);
    makeFile(folder + QStringLiteral("/d1/deeper/empty"), 0);
    run(a.engine->sendPaths(bOnA(), {folder}, true));
    const QString id = bOnA().messages.back()->id;
    qn::ChatMessage &offer = *received(id);

    // Held partway, then the sender goes away and comes back on a new port.
    auto download = b.engine->receive(aOnB(), offer);
    // A quarter of roughly 65.6 MB is about a hundred files' worth, so the resume finds a good
    // number of them already there.
    ASSERT_TRUE(waitUntil([&] { return offer.transferred > offer.size() / 4; }, std::chrono::seconds(30)));
    run(b.engine->setTransferState(aOnB(), offer, MessageState::paused));
    run(std::move(download));
    ASSERT_EQ(offer.state, MessageState::paused);
    ASSERT_LT(offer.transferred, offer.size());
    const int oldPort = a.port();
    // The path is fetched while a's engine is still running, because it is needed after the stop.
    const QString rememberedPort = a.engine->portFile();
    a.stop();
    QFile::remove(rememberedPort); // else it listens on its old port again

    clearHelloLimit();
    a.restart();
    // Being online is not enough, since b may still hold that from before the stop. The port must
    // match a's present one, and that one must differ from the old, or the test would not show a
    // move.
    ASSERT_TRUE(waitUntil([&] { return aOnB().online && aOnB().port == a.port() && a.port() != oldPort; },
                          std::chrono::seconds(20)));
    run(b.engine->receive(aOnB(), offer));
    ASSERT_EQ(offer.state, MessageState::completed) << qPrintable(offer.error.value_or(QString()));
    EXPECT_EQ(tree(*offer.savedPath), tree(folder));
    EXPECT_FALSE(qn::files::occupied(b.saveFolder() + QStringLiteral("/.quillnest-incoming/") + id));
}

// A folder's files come over several connections at once: paused a quarter of the way through three large files
// (and small ones beside them), two or more of them are partly there; the resume ends with every file whole.
TEST_F(Pair, AFoldersFilesArriveSideBySide) {
    const QString folder = source.path() + QStringLiteral("/side");
    for (int i = 0; i < 3; ++i) makeFile(folder + QStringLiteral("/large%1.bin").arg(i), (48 << 20) + i);
    for (int i = 0; i < 40; ++i) makeFile(folder + QStringLiteral("/small/f%1.txt").arg(i), 3000 + i);
    run(a.engine->sendPaths(bOnA(), {folder}, true));
    const QString id = bOnA().messages.back()->id;
    qn::ChatMessage &offer = *received(id);
    // Taken before the download, so that connections made earlier for pairing and offers are not
    // counted below.
    const int connectionsBefore = a.engine->connectionsAccepted();

    auto download = b.engine->receive(aOnB(), offer);
    // The total is about 151.1 MB, so a quarter is about 37.8 MB, less than one large file of 50.3
    // MB. Fetched strictly one after another, the large files could not have two partly there at
    // this point.
    ASSERT_TRUE(waitUntil([&] { return offer.transferred > offer.size() / 4; }, std::chrono::seconds(30)));
    run(b.engine->setTransferState(aOnB(), offer, MessageState::paused));
    run(std::move(download));
    ASSERT_EQ(offer.state, MessageState::paused);
    int partly = 0;
    for (size_t index = 0; index < offer.entries.size(); ++index) {
        const QFileInfo part(b.saveFolder() +
                             QStringLiteral("/.quillnest-incoming/%1/parts/%2.part").arg(id).arg(index));
        // Part files are numbered by the entry's place in the manifest. Entries without a part,
        // parts still empty and parts already complete are not counted.
        if (part.isFile() && part.size() > 0 && part.size() < offer.entries[index].size) ++partly;
    }
    EXPECT_GE(partly, 2) << "files in flight when paused";
    EXPECT_GE(a.engine->connectionsAccepted() - connectionsBefore, b.engine->folderConnections);

    run(b.engine->receive(aOnB(), offer));
    ASSERT_EQ(offer.state, MessageState::completed) << qPrintable(offer.error.value_or(QString()));
    EXPECT_EQ(tree(*offer.savedPath), tree(folder));
}

// Many folders accepted at once ("全部接收") all arrive: their connections stay within what the sender's server takes
// from one address, so none of them is dropped under a download.
TEST_F(Pair, TwelveFoldersAcceptedAtOnceAllArrive) {
    std::vector<QString> ids, roots;
    for (int f = 0; f < 12; ++f) {
        const QString root = source.path() + QStringLiteral("/many%1").arg(f);
        for (int i = 0; i < 40; ++i) makeFile(root + QStringLiteral("/d%1/f%2.txt").arg(i % 3).arg(i), 1500 + 97 * i);
        run(a.engine->sendPaths(bOnA(), {root}, true));
        ids.push_back(bOnA().messages.back()->id);
        roots.push_back(root);
    }
    // All the offers must be on b first, because the loop below dereferences received(id) for
    // each.
    ASSERT_TRUE(
        waitUntil([&] { return std::all_of(ids.begin(), ids.end(), [&](const QString &id) { return received(id); }); },
                  std::chrono::seconds(20)));
    std::vector<QCoro::Task<>> downloads;
    // Each task starts as it is put into the vector, so the twelve downloads run together.
    // Awaiting them one by one afterwards does not put them in sequence.
    for (const QString &id : ids) downloads.push_back(b.engine->receive(aOnB(), *received(id)));
    for (QCoro::Task<> &download : downloads) run(std::move(download));
    for (size_t f = 0; f < ids.size(); ++f) {
        const qn::ChatMessage &offer = *received(ids[f]);
        ASSERT_EQ(offer.state, MessageState::completed) << f << ": " << qPrintable(offer.error.value_or(QString()));
        EXPECT_EQ(tree(*offer.savedPath), tree(roots[f]));
    }
}

// An outbox copy that changed under the sender is refused (410): the download stops, paused, saying why, and goes on
// once the copy is whole again. A file alone, a small file of a folder (read ahead with its neighbours) and a large
// one.
TEST_F(Pair, AChangedOutboxCopyStopsTheDownloadUntilItIsWholeAgain) {
    struct Row {
        const char *what;
        bool folder;
        qint64 size;
    };
    const Row rows[] = {
        {"a file", false, 3 << 20},
        {"a small file of a folder", true, 5000},
        {"a large file of a folder", true, 2 << 20},
    };
    int round = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a source folder of its own, so files from an earlier row cannot slip into
        // the next one's tree.
        const QString root = source.path() + QStringLiteral("/changed%1").arg(++round);
        QString sent = makeFile(root + QStringLiteral("/one.bin"), row.size);
        if (row.folder) {
            for (int i = 0; i < 30; ++i) makeFile(root + QStringLiteral("/f%1.txt").arg(i), 2000 + i);
            sent = root;
        }
        run(a.engine->sendPaths(bOnA(), {sent}, row.folder));
        const QString id = bOnA().messages.back()->id;
        ASSERT_TRUE(waitUntil([&] { return received(id) != nullptr; }));
        qn::ChatMessage &mine = *bOnA().message(id);
        // Matching the end of the path finds the entry whether one.bin was sent alone or inside a
        // folder.
        const auto changed = std::find_if(mine.entries.begin(), mine.entries.end(), [](const qn::ManifestEntry &entry) {
            return entry.path.endsWith("one.bin");
        });
        ASSERT_NE(changed, mine.entries.end());
        // This is the staged copy in the outbox, not the user's file, since the copy is what the
        // sender serves.
        const QString copy = qn::localPath(*mine.cachePath, changed->path);
        QByteArray whole;
        {
            // The braces close the file before the download starts, so the shortened length is on
            // disk by then. The full contents stay in whole for the repair.
            QFile file(copy);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            whole = file.readAll();
            // Half the announced length, for example 1572864 of 3145728 bytes, so the copy no
            // longer fits its manifest entry.
            ASSERT_TRUE(file.resize(row.size / 2));
        }

        qn::ChatMessage &offer = *received(id);
        QStringList notices;
        const auto watch =
            QObject::connect(b.engine.get(), &qn::LanEngine::notices, [&](const QString &text) { notices << text; });
        run(b.engine->receive(aOnB(), offer));
        EXPECT_EQ(offer.state, MessageState::paused);
        EXPECT_EQ(notices, QStringList{QStringLiteral("文件已失效或长度不一致")});
        EXPECT_FALSE(offer.savedPath && qn::files::occupied(*offer.savedPath));
        // notices lives only for this round, while b's engine goes on to the next one, so the
        // lambda must be disconnected before its target is gone.
        QObject::disconnect(watch);

        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(whole);
        file.close();
        // The stopped download may have left a marked offline on b. It is then connected by hand,
        // so that the same offer can be resumed without being sent again.
        ASSERT_TRUE(waitUntil([&] {
            if (!aOnB().online) run(b.engine->connect(QStringLiteral("127.0.0.1"), a.identity.id.text(), a.port()));
            return aOnB().online;
        }));
        run(b.engine->receive(aOnB(), offer));
        ASSERT_EQ(offer.state, MessageState::completed) << qPrintable(offer.error.value_or(QString()));
        if (row.folder)
            EXPECT_EQ(tree(*offer.savedPath), tree(root));
        else
            EXPECT_EQ(qn::files::hashFile(*offer.savedPath), offer.entries[0].digest);
    }
}

// A device takes a bounded number of undecided offers from one friend: beyond it the sender keeps its copies
// (answered 429, still online), texts still arrive, and the rest is delivered once the receiver decides.
TEST_F(Pair, UndecidedOffersAreCappedAndTheRestFollowsOnceTheReceiverDecides) {
    // Taken from the engine's own constant, so the test follows if the limit is changed.
    constexpr qsizetype cap = qn::PeerAdmission::maxUndecidedOffers;
    const auto offersOnB = [&] {
        qsizetype count = 0;
        for (const auto &message : aOnB().messages) count += !message->isText();
        return count;
    };
    QStringList files;
    // Two files more than the cap: those two must stay behind on a.
    for (qsizetype i = 0; i < cap + 2; ++i)
        files << makeFile(source.path() + QStringLiteral("/f%1.bin").arg(i), 100 + i);
    run(a.engine->sendPaths(bOnA(), files, false));
    // Another pass over the two left behind must neither push them past the cap nor make a take b
    // for offline.
    run(a.engine->tick());
    EXPECT_EQ(offersOnB(), cap);
    EXPECT_TRUE(bOnA().online);
    // The two held-back messages are remembered by pointer, so the end of the test can check that
    // exactly these arrived.
    std::vector<qn::ChatMessage *> waiting;
    for (qn::ChatMessage *message : bOnA().messageList())
        if (message->state == MessageState::queued) waiting.push_back(message);
    EXPECT_EQ(waiting.size(), 2u);

    run(a.engine->sendText(bOnA(), QStringLiteral("文件在后面")));
    // The text is newer than the two queued offers and still gets through, so refused offers do
    // not block what stands behind them.
    EXPECT_TRUE(waitUntil([&] { return bOnA().messages.back()->state == MessageState::delivered; }));

    // b rejects two offers: room for the two that waited.
    for (int i = 0; i < 2; ++i) {
        // The first two messages on b are offers, because the text was sent only after the cap had
        // been filled.
        qn::ChatMessage &offer = *aOnB().messages[i];
        run(b.engine->setTransferState(aOnB(), offer, MessageState::rejected));
    }
    run(a.engine->tick());
    // Rejected offers stay in b's list, so the count rises to cap + 2 although only cap of them
    // are undecided.
    EXPECT_EQ(offersOnB(), cap + 2);
    for (qn::ChatMessage *message : waiting) EXPECT_NE(received(message->id), nullptr);
}
