// The conversation's texts, key rule and list models, and the home state's send operations on a real engine.

#include "ui/common/Labels.h"
#include "ui/conversation/MessagesModel.h"
#include "ui/home/QuillnestHomeState.h"
#include "ui/dialogs/RecordsModel.h"

#include "Devices.h"
#include "FakeWindow.h"
#include "TestSupport.h"
#include "core/models/Ids.h"
#include "embedder/FileChooser.h"
#include "embedder/WindowManager.h"

#include <QDir>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <ctime>

using namespace qn;
using namespace qn::test;
using namespace std::chrono_literals;

namespace {

// Builds a message with a single manifest entry. Progress is worked out from transferred against
// the size of the entries, so both can be chosen here; folder and savedPath keep their defaults
// until a test sets them.
std::unique_ptr<ChatMessage> fileMessage(qint64 size, MessageState state, bool mine, qint64 transferred = 0) {
    auto m = std::make_unique<ChatMessage>();
    m->id = newId();
    m->mine = mine;
    m->name = QStringLiteral("report.pdf");
    m->entries.push_back(ManifestEntry{QStringLiteral("report.pdf"), size, QString(64, u'a'), false});
    m->state = state;
    m->transferred = transferred;
    return m;
}

// Has text but no manifest entries, so the models treat it as text: it gets no card actions, and a
// record of it shows the text itself as title.
std::unique_ptr<ChatMessage> textMessage(const QString &text, MessageState state, bool mine) {
    auto m = std::make_unique<ChatMessage>();
    m->id = newId();
    m->mine = mine;
    m->text = text;
    m->state = state;
    return m;
}

TEST(ConversationText, Bytes) {
    // The unit is chosen from the exact count before rounding, so one byte short of a megabyte
    // reads "1024.0 KB" and not "1.0 MB". KB and MB carry one decimal, GB two: 5368709120 is 5 GB
    // and 53687091 about 0.05 GB more.
    const std::pair<qint64, const char *> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {20 * 1048576, "20.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {5368709120 + 53687091, "5.05 GB"},
    };
    for (const auto &[count, text] : cases) EXPECT_EQ(bytes(count), QString::fromUtf8(text)) << count;
}

TEST(ConversationText, StateLabels) {
    struct Case {
        MessageState state;
        bool mine;
        qint64 size, transferred;
        const char *text;
    };
    // A pending message reads differently for sender and receiver. The percentage is cut, not
    // rounded, so 999 of 1000 bytes must not look finished. The row of 2^50 bytes needs counts
    // wider than 32 bits all the way through the calculation.
    const Case cases[] = {
        {MessageState::queued, true, 10, 0, "等待对方上线"},
        {MessageState::pending, true, 10, 0, "等待对方接收"},
        {MessageState::pending, false, 10, 0, "等待你接收"},
        {MessageState::transferring, false, 1000, 999, "99% · 传输中"}, // rounded down
        {MessageState::transferring, false, 1000, 1000, "100% · 传输中"},
        {MessageState::transferring, false, 1000, 5000, "100% · 传输中"}, // limited to 100
        {MessageState::transferring, false, 0, 0, "0% · 传输中"},         // an empty file
        {MessageState::transferring, false, qint64(1) << 50, (qint64(1) << 50) / 2, "50% · 传输中"},
        {MessageState::paused, false, 10, 3, "已暂停，可继续接收"},
        {MessageState::completed, false, 10, 10, "已完成"},
        {MessageState::rejected, true, 10, 0, "已拒绝"},
        {MessageState::cancelled, true, 10, 0, "已取消"},
        {MessageState::expired, false, 10, 0, "已过期，记录保留"},
        {MessageState::failed, true, 10, 0, "发送失败"},
        {MessageState::delivered, true, 10, 0, "已送达"},
    };
    for (const Case &c : cases) {
        const auto m = fileMessage(c.size, c.state, c.mine, c.transferred);
        EXPECT_EQ(stateLabel(*m), QString::fromUtf8(c.text)) << c.text;
    }
    // An empty file must give 0 and not the result of a division by zero.
    EXPECT_EQ(progressOf(*fileMessage(0, MessageState::transferring, false)), 0.0);
    EXPECT_EQ(progressOf(*fileMessage(1000, MessageState::transferring, false, 250)), 0.25);
}

TEST(ConversationText, TimeLabelsAreLocal) {
    qputenv("TZ", "Asia/Shanghai");
    // The C library may keep the zone it read earlier, so it has to be told to read TZ again
    // before a label is formatted.
    tzset();
    // 2026-03-07 01:05 UTC is 09:05 in Shanghai; 2026-12-31 16:59 UTC is 1/1 00:59 there.
    EXPECT_EQ(timeLabel(Instant(std::chrono::seconds(1772845500))), u"3/7 09:05"_qs);
    EXPECT_EQ(timeLabel(Instant(std::chrono::seconds(1798736340))), u"1/1 00:59"_qs);
    // TZ belongs to the whole process, so the Shanghai zone must not stay behind for the tests
    // that run after this one.
    qunsetenv("TZ");
    tzset();
}

TEST(ConversationKeys, OnlyAPlainMainEnterSends) {
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        bool repeat, composing, sends;
    };
    // Control does not stop a send, while Shift and the keypad do. The keypad is recognised by its
    // modifier too: Key_Return with KeypadModifier must not send either.
    const Case cases[] = {
        {Qt::Key_Return, Qt::NoModifier, false, false, true},
        {Qt::Key_Return, Qt::ControlModifier, false, false, true},
        {Qt::Key_Return, Qt::ShiftModifier, false, false, false}, // a line break
        {Qt::Key_Enter, Qt::KeypadModifier, false, false, false}, // the keypad's Enter
        {Qt::Key_Return, Qt::KeypadModifier, false, false, false},
        {Qt::Key_Return, Qt::NoModifier, true, false, false}, // a held key repeating
        {Qt::Key_Return, Qt::NoModifier, false, true, false}, // confirms an input method's word
        {Qt::Key_A, Qt::NoModifier, false, false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sendsOnKey(c.key, c.modifiers, c.repeat, c.composing), c.sends)
            << c.key << " " << int(c.modifiers) << " " << c.repeat << " " << c.composing;
}

TEST(ConversationCards, ActionsFollowDirectionAndState) {
    struct Case {
        MessageState state;
        bool mine, saved, folder;
        QStringList keys;
        QString openText;
    };
    using S = MessageState;
    const QStringList none;
    // The key lists are compared in order, since that is the order of the actions. Receiving
    // offers a way on in each unfinished state, whereas the sender can just cancel. Opening needs
    // a completed, received message with a saved path; folder changes the wording of open but not
    // which actions appear.
    const Case cases[] = {
        {S::pending, false, false, false, {"receive", "reject"}, {}},
        {S::paused, false, false, false, {"resume"}, {}},
        {S::transferring, false, false, false, {"pause"}, {}},
        {S::completed, false, true, false, {"open", "reveal"}, u"打开文件"_qs},
        {S::completed, false, true, true, {"open", "reveal"}, u"打开文件夹"_qs},
        {S::completed, false, false, false, none, {}}, // no saved location
        {S::completed, true, false, false, none, {}},  // an own file has neither
        {S::queued, true, false, false, {"cancel"}, {}},
        {S::pending, true, false, true, {"cancel"}, {}},
        {S::transferring, true, false, false, {"cancel"}, {}},
        {S::cancelled, true, false, false, none, {}},
        {S::rejected, false, false, false, none, {}},
        {S::expired, false, false, false, none, {}},
    };
    for (const Case &c : cases) {
        auto m = fileMessage(10, c.state, c.mine);
        m->folder = c.folder;
        if (c.saved) m->savedPath = QStringLiteral("/tmp/x");
        EXPECT_EQ(MessagesModel::actionsOf(*m), c.keys) << stateName(c.state).toStdString() << " mine " << c.mine;
        // Rows with an empty openText have no open action, so there is no label to compare.
        if (!c.openText.isEmpty()) {
            EXPECT_EQ(MessagesModel::actionText(QStringLiteral("open"), *m), c.openText);
        }
    }
    // A pending text from the friend has nothing to receive or reject, although a file in the same
    // state does.
    EXPECT_TRUE(MessagesModel::actionsOf(*textMessage(u"hi"_qs, S::pending, false)).isEmpty());
}

// A long conversation: changes touch only their rows; new messages are inserted at the end; another friend
// starts a fresh list.
TEST(ConversationModel, UpdatesRowsInPlaceAndAppends) {
    auto peer = Peer::create(QString(64, u'a'), u"A"_qs, u"127.0.0.1"_qs, 1);
    // Even rows are pending incoming files and odd rows completed own texts, so the rows 10 to 16
    // edited below are files and row 1 is a text.
    for (int i = 0; i < 1000; ++i)
        peer->append(i % 2 ? textMessage(QString::number(i), MessageState::completed, true)
                           : fileMessage(100, MessageState::pending, false));
    MessagesModel model;
    int resets = 0;
    // Each signal is stored as its first and last row, so the test sees both which rows were
    // reported and how they were grouped.
    std::vector<std::pair<int, int>> changes, inserts;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex &from, const QModelIndex &to) {
        changes.emplace_back(from.row(), to.row());
    });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex &, int from, int to) { inserts.emplace_back(from, to); });
    model.show(peer.get());
    ASSERT_EQ(model.rowCount(), 1000);
    EXPECT_EQ(resets, 1);

    // Showing the same friend again is how the model is told to refresh. It must compare against
    // what it last showed and stay silent here, or each refresh would redraw a thousand rows.
    model.show(peer.get()); // nothing changed
    EXPECT_EQ(changes.size(), 0);

    // The messages are edited directly, without any signal, so the next show has to find the
    // differences itself. Different fields change in different rows: state with progress, error,
    // saved path, and state alone. A field left out of the model's comparison would leave its row
    // stale.
    peer->messages[10]->state = MessageState::transferring;
    peer->messages[10]->transferred = 40;
    peer->messages[12]->error = u"文件未接收完整"_qs;
    peer->messages[14]->savedPath = u"/tmp/a"_qs;
    peer->messages[16]->state = MessageState::transferring;
    peer->append(textMessage(u"new"_qs, MessageState::queued, true));
    model.show(peer.get());
    EXPECT_EQ(resets, 1);
    // The untouched odd rows in between must not be reported, so four single-row changes are
    // expected and not one range from 10 to 16.
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{10, 10}, {12, 12}, {14, 14}, {16, 16}}));
    EXPECT_EQ(inserts, (std::vector<std::pair<int, int>>{{1000, 1000}}));
    EXPECT_EQ(model.rowCount(), 1001);
    const QModelIndex changed = model.index(10);
    EXPECT_EQ(model.data(changed, MessagesModel::StateLabelRole).toString(), u"40% · 传输中"_qs);
    // 40 of the 100 bytes have arrived.
    EXPECT_EQ(model.data(changed, MessagesModel::ProgressRole).toDouble(), 0.4);
    EXPECT_TRUE(model.data(changed, MessagesModel::ShowProgressRole).toBool());
    // An own message that still waits carries its state after the time in the footer; the
    // completed text in row 1 must not mention waiting.
    EXPECT_TRUE(model.data(model.index(1000), MessagesModel::FooterRole).toString().endsWith(u" · 等待对方上线"_qs));
    EXPECT_FALSE(model.data(model.index(1), MessagesModel::FooterRole).toString().contains(u"等待"_qs));

    auto other = Peer::create(QString(64, u'b'), u"B"_qs, u"127.0.0.1"_qs, 1);
    model.show(other.get());
    // Rows of one friend mean nothing for another, so the list is replaced with a second reset
    // rather than matched row by row.
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(ConversationModel, FolderSizeLine) {
    auto m = std::make_unique<ChatMessage>();
    m->name = u"photos"_qs;
    m->folder = true;
    // The directory entry in the middle, marked by its last field, counts neither as a file nor
    // towards the size: two files, 1024 + 2048 = 3072 bytes, shown as 3.0 KB.
    m->entries = {{u"a.jpg"_qs, 1024, QString(64, u'a'), false},
                  {u"empty"_qs, 0, {}, true},
                  {u"sub/b.jpg"_qs, 2048, QString(64, u'b'), false}};
    auto peer = Peer::create(QString(64, u'a'), u"A"_qs, u"127.0.0.1"_qs, 1);
    peer->append(std::move(m));
    MessagesModel model;
    model.show(peer.get());
    EXPECT_EQ(model.data(model.index(0), MessagesModel::SizeLineRole).toString(), u"2 个文件 · 3.0 KB"_qs);
}

TEST(Records, NewestFirstSearchedByTextAndNameInAnyCase) {
    auto peer = Peer::create(QString(64, u'a'), u"A"_qs, u"127.0.0.1"_qs, 1);
    peer->append(textMessage(u"See the Report tonight"_qs, MessageState::completed, true));
    auto file = fileMessage(10, MessageState::completed, false);
    file->name = u"Q3-REPORT.pdf"_qs;
    file->savedPath = u"/tmp/Q3-REPORT.pdf"_qs;
    peer->append(std::move(file));
    // The manifest entry made by fileMessage is still called report.pdf here. The search for
    // "report" below must not find this folder, which shows that entry names are not searched.
    auto folder = fileMessage(10, MessageState::pending, false);
    folder->name = u"photos"_qs;
    folder->folder = true;
    peer->append(std::move(folder));

    RecordsModel records;
    records.show(peer.get());
    ASSERT_EQ(records.rowCount(), 3);
    const auto title = [&](int row) { return records.data(records.index(row), RecordsModel::TitleRole).toString(); };
    const auto subtitle = [&](int row) {
        return records.data(records.index(row), RecordsModel::SubtitleRole).toString();
    };
    const auto tappable = [&](int row) {
        return records.data(records.index(row), RecordsModel::TappableRole).toBool();
    };
    // Rows run against the order of appending: the folder was added last and comes first.
    EXPECT_EQ(title(0), u"[文件夹] photos"_qs);
    EXPECT_TRUE(subtitle(0).endsWith(u" · 收到 · 等待你接收"_qs)) << subtitle(0).toStdString();
    EXPECT_EQ(title(1), u"[文件] Q3-REPORT.pdf"_qs);
    EXPECT_EQ(title(2), u"See the Report tonight"_qs);
    // A completed text ends with its direction; no state follows it, unlike the pending folder
    // above.
    EXPECT_TRUE(subtitle(2).endsWith(u" · 发送"_qs)) << subtitle(2).toStdString();
    // Just the file with a saved path can be tapped; the folder has not been received and the text
    // has nothing to open.
    EXPECT_EQ((std::vector<bool>{tappable(0), tappable(1), tappable(2)}), (std::vector<bool>{false, true, false}));

    const std::pair<const char *, QStringList> searches[] = {
        {"report", {u"[文件] Q3-REPORT.pdf"_qs, u"See the Report tonight"_qs}},
        {"q3-rep", {u"[文件] Q3-REPORT.pdf"_qs}},
        {"PHOTOS", {u"[文件夹] photos"_qs}},
        {"[文件", {}}, // the kind prefix is not searched
        {"", {u"[文件夹] photos"_qs, u"[文件] Q3-REPORT.pdf"_qs, u"See the Report tonight"_qs}},
    };
    for (const auto &[search, expected] : searches) {
        // The rows are read straight afterwards, so the filter must have been applied by the time
        // setSearch returns. The last, empty search also shows that filtering loses no records.
        records.setSearch(QString::fromUtf8(search));
        QStringList titles;
        for (int row = 0; row < records.rowCount(); ++row) titles << title(row);
        EXPECT_EQ(titles, expected) << search;
    }
}

using test::FakeWindow;

// Answers each chooser with what the test put in, after a turn of the event loop, and records the labels.
class FakeChooser : public platform::FileChooser {
public:
    QStringList files;
    // No value stands for a chooser that the user cancelled.
    std::optional<QString> folder;
    QStringList labels;
    // Runs while the caller is still waiting for its answer, so a test can change the selection in
    // the middle of an operation. files and folder are read after it, so it may change them too.
    std::function<void()> whileOpen;

    QCoro::Task<QStringList> chooseFiles(QString confirmLabel) override {
        labels << confirmLabel;
        // Suspending here gives control back to the event loop, as a real dialog does. An
        // immediate answer would hide mistakes that show up when state changes during the wait.
        co_await QCoro::sleepFor(10ms);
        if (whileOpen) whileOpen();
        co_return files;
    }
    QCoro::Task<std::optional<QString>> chooseFolder(QString confirmLabel) override {
        labels << confirmLabel;
        co_await QCoro::sleepFor(10ms);
        if (whileOpen) whileOpen();
        co_return folder;
    }
};

// The home state on a real engine, with two offline friends: messages are staged into the outbox and wait.
class ConversationOperations : public ::testing::Test {
protected:
    Device device{0, u"Me"_qs};
    // The two ends of one window channel: host plays the window's side and answers, library is the
    // end handed to the home state.
    channel::MethodChannel host{QString::fromUtf8(channel::kWindowChannel)};
    channel::MethodChannel library{QString::fromUtf8(channel::kWindowChannel)};
    FakeWindow window;
    FakeChooser chooser;
    // Declared after the device, channels, window and chooser, and therefore destroyed before
    // them, because it works with references and pointers to them.
    std::unique_ptr<QuillnestHomeState> home;
    Peer *ada = nullptr, *bob = nullptr;
    QString files;

    void SetUp() override {
        channel::MethodChannel::link(host, library);
        // Answers each call with success, so that nothing waits for a real window. The ends are
        // linked and the handler set before the home state exists, as it may call the window from
        // the start.
        host.setHandler([](const channel::MethodCall &, channel::Reply reply) { reply.success(); });
        ada = &device.store->append(Peer::create(QString(64, u'a'), u"Ada"_qs, u"127.0.0.1"_qs, 9));
        bob = &device.store->append(Peer::create(QString(64, u'b'), u"Bob"_qs, u"127.0.0.1"_qs, 9));
        home = std::make_unique<QuillnestHomeState>(*device.store, library, window);
        // Stopped so that no automatic fold can cut in while a test waits for the engine.
        home->fold()->autoFoldTimer.stop();
        home->setEngine(device.engine.get());
        home->setFileChooser(&chooser);
        files = device.dir.path() + u"/files"_qs;
        QDir().mkpath(files + u"/album/sub"_qs);
        // Each file contains its own relative name. The album has a nested folder, so sending it
        // goes through more than one level.
        for (const char *name : {"one.txt", "two.txt", "three.txt", "album/a.jpg", "album/sub/b.jpg"})
            writeFile(files + u'/' + QLatin1String(name), name);
    }

    // Reduces a conversation to short strings for comparing: the text itself, a file's name, or a
    // folder's name with "dir:" in front, so a folder sent as a plain file would be noticed.
    static QStringList names(const Peer &peer) {
        QStringList out;
        for (const auto &m : peer.messages)
            out << (m->isText() ? m->text : (m->folder ? u"dir:"_qs : QString()) + m->name);
        return out;
    }
};

TEST_F(ConversationOperations, SendTextClearsTheComposerAndSkipsBlanks) {
    home->select(ada);
    int bottom = 0;
    QObject::connect(home->conversation(), &qn::ConversationState::bottomRequested, [&] { ++bottom; });
    home->conversation()->setComposerText(u" \n\t "_qs);
    EXPECT_FALSE(home->conversation()->canSend());
    home->conversation()->sendText();
    EXPECT_TRUE(ada->messages.empty());
    // Nothing was sent, so what the user typed must stay exactly as it was, spaces included.
    EXPECT_EQ(home->conversation()->composerText(), u" \n\t "_qs);

    home->conversation()->setComposerText(u"  第一行\n第二行 "_qs);
    EXPECT_TRUE(home->conversation()->canSend());
    home->conversation()->sendText();
    // The composer empties at once, before the engine has stored the message; the row appears
    // later, which is why the next check waits.
    EXPECT_TRUE(home->conversation()->composerText().isEmpty());
    // The list shows it once the engine has saved it and told the screens.
    ASSERT_TRUE(waitUntil([&] { return home->conversation()->messages()->rowCount() == 1; }));
    ASSERT_EQ(ada->messages.size(), 1u);
    // Trimming takes off the outer spaces but keeps the line break inside the text.
    EXPECT_EQ(ada->messages[0]->text, u"第一行\n第二行"_qs);
    EXPECT_EQ(ada->messages[0]->state, MessageState::queued);
    // One request in total: the refused blank send must not scroll the list.
    EXPECT_EQ(bottom, 1);

    // Drafts stay with their friend until they are sent.
    home->select(bob);
    home->conversation()->setComposerText(u"for bob"_qs);
    home->select(ada);
    EXPECT_TRUE(home->conversation()->composerText().isEmpty());
    home->conversation()->setComposerText(u"hello"_qs);
    home->select(bob);
    EXPECT_EQ(home->conversation()->composerText(), u"for bob"_qs);
    home->conversation()->sendText();
    // Drafts are kept by friend id. Sending must drop Bob's entry, or the text would return when
    // he is selected again, and must leave Ada's alone.
    EXPECT_TRUE(home->conversation()->unsentTexts.value(bob->id).isEmpty());
    home->select(ada);
    EXPECT_EQ(home->conversation()->composerText(), u"hello"_qs);
    ASSERT_TRUE(waitUntil([&] { return bob->messages.size() == 1; }));
    EXPECT_EQ(bob->messages[0]->text, u"for bob"_qs);
}

TEST_F(ConversationOperations, ChosenFilesBecomeMessagesInOrderForTheFriendSelectedAtTheStart) {
    home->select(ada);
    chooser.files = {files + u"/one.txt"_qs, files + u"/two.txt"_qs, files + u"/three.txt"_qs};
    bool sendingSeen = false;
    // The flag is already down again when the operation returns, so it is caught from the change
    // signals during the run.
    QObject::connect(home.get(), &QuillnestHomeState::changed, [&] { sendingSeen |= home->conversation()->sending; });
    // The user switches to Bob while the chooser is open: the files still go to Ada.
    chooser.whileOpen = [&] { home->select(bob); };
    run(home->conversation()->chooseFiles(false));
    EXPECT_EQ(chooser.labels, QStringList{u"发送"_qs});
    // The target friend must be fixed before the chooser is awaited; reading the selection
    // afterwards would put these files into Bob's conversation.
    EXPECT_EQ(names(*ada), (QStringList{u"one.txt"_qs, u"two.txt"_qs, u"three.txt"_qs}));
    EXPECT_TRUE(bob->messages.empty());
    EXPECT_TRUE(sendingSeen);
    EXPECT_FALSE(home->conversation()->sending);

    // A folder; then a cancelled folder chooser changes nothing.
    chooser.whileOpen = nullptr;
    // Bob is still selected from the first part, so the folder goes to him.
    chooser.folder = files + u"/album"_qs;
    run(home->conversation()->chooseFiles(true));
    EXPECT_EQ(names(*bob), QStringList{u"dir:album"_qs});
    chooser.folder.reset();
    run(home->conversation()->chooseFiles(true));
    EXPECT_EQ(bob->messages.size(), 1u);
    EXPECT_EQ(chooser.labels.mid(1), (QStringList{u"发送文件夹"_qs, u"发送文件夹"_qs}));
    EXPECT_FALSE(home->conversation()->sending);
    // Cancelling is not an error, so no message may be shown.
    EXPECT_TRUE(home->snackText().isEmpty());

    // A refused file: the error is shown and the flag cleared.
    chooser.files = {files + u"/album"_qs};
    run(home->conversation()->chooseFiles(false));
    EXPECT_FALSE(home->snackText().isEmpty());
    EXPECT_FALSE(home->conversation()->sending);
    EXPECT_EQ(bob->messages.size(), 1u);
}

TEST_F(ConversationOperations, DroppedItemsEachBecomeAMessageUntilOneFails) {
    home->select(ada);
    home->conversation()->setDragOver(true);
    // The paths come without a hint about their kind, so a file and a folder in one drop must each
    // be recognised.
    run(home->conversation()->dropFiles({files + u"/one.txt"_qs, files + u"/album"_qs}));
    EXPECT_EQ(names(*ada), (QStringList{u"one.txt"_qs, u"dir:album"_qs}));
    EXPECT_FALSE(home->conversation()->dragOver);
    EXPECT_FALSE(home->conversation()->sending);

    // A link is refused by the engine: the items before it stay sent, the rest are not tried.
    QFile::link(files + u"/two.txt"_qs, files + u"/link.txt"_qs);
    run(home->conversation()->dropFiles({files + u"/three.txt"_qs, files + u"/link.txt"_qs, files + u"/two.txt"_qs}));
    // two.txt is a valid file, but it stands after the link and must be missing, while three.txt
    // before it was sent.
    EXPECT_EQ(names(*ada), (QStringList{u"one.txt"_qs, u"dir:album"_qs, u"three.txt"_qs}));
    EXPECT_FALSE(home->snackText().isEmpty());
    EXPECT_FALSE(home->conversation()->sending);

    // Only local files are taken from a drop; nothing local leaves everything as it was.
    home->conversation()->setDragOver(true);
    // The drag highlight is cleared even though no item is accepted; otherwise it would stay on
    // after the drop.
    home->conversation()->dropUrls({QUrl(u"https://example.org/a.txt"_qs)});
    EXPECT_FALSE(home->conversation()->dragOver);
    EXPECT_EQ(ada->messages.size(), 3u);
}

TEST_F(ConversationOperations, AliasSavedTrimmedAndBlankRestoresTheDeviceName) {
    home->select(ada);
    int saved = 0;
    QObject::connect(home.get(), &QuillnestHomeState::aliasSaved, [&] { ++saved; });
    run(home->saveAlias(*ada, u"  前台电脑 "_qs));
    EXPECT_EQ(ada->alias, u"前台电脑"_qs);
    EXPECT_EQ(home->selectedName(), u"前台电脑"_qs);
    // Spaces alone become an empty alias, and the name shown falls back to the device's own. This
    // counts as a save as well, hence two signals in the end.
    run(home->saveAlias(*ada, u"   "_qs));
    EXPECT_TRUE(ada->alias.isEmpty());
    EXPECT_EQ(home->selectedName(), ada->displayName());
    EXPECT_EQ(saved, 2);
    // On disk too.
    LocalStore reread(device.dir.path());
    reread.load();
    EXPECT_TRUE(reread.peer(ada->id)->alias.isEmpty());
}

} // namespace
