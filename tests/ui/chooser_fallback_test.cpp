// Where no desktop portal runs, "发送文件" opens Qt's file dialog: it speaks Chinese, starts in the home folder and
// then in the folder last chosen from, and picks several files with Ctrl+click, each sent as a message in order.

#include "UiDriver.h"

#include "TestSupport.h"
#include "core/models/Ids.h"
#include "core/store/LocalStore.h"
#include "main/Bootstrap.h"
#include "main/Startup.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QQmlEngine>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace qn::test {
namespace {

// Runs one xdotool command and blocks this thread for up to 10 s until it exits. The event loop
// does not turn meanwhile, so callers wait or settle afterwards to let the dialog handle the
// input. A failed ASSERT here marks the test failed but leaves just this helper, not the calling
// test.
void xdo(const QStringList &arguments) {
    QProcess process;
    process.start(u"xdotool"_qs, arguments);
    ASSERT_TRUE(process.waitForFinished(10000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

// Searches the application's top-level widgets, because the test holds no handle to a dialog the
// application opens itself. A hidden dialog is passed over, so null means that none is on screen.
QFileDialog *openDialog() {
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible()) return dialog;
    return nullptr;
}

// The row of the dialog's visible view that shows this name, in desktop coordinates.
std::optional<QPoint> rowOf(QFileDialog *dialog, const QString &name) {
    // Qt's dialog holds several item views (list, detail tree, sidebar), so hidden ones and those
    // without a model are skipped.
    for (auto *view : dialog->findChildren<QAbstractItemView *>()) {
        if (!view->isVisible() || !view->model()) continue;
        QAbstractItemModel *model = view->model();
        // Rows are counted below the view's root index, which is the folder on show; the model
        // itself is a tree that starts higher up.
        for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
            const QModelIndex index = model->index(row, 0, view->rootIndex());
            if (index.data().toString() != name) continue;
            // Scrolling comes before measuring, or the rectangle of a row out of sight would lie
            // outside the viewport and the click would miss it.
            view->scrollTo(index);
            const QRect rect = view->visualRect(index);
            if (rect.isEmpty()) continue;
            // Aims 20 pixels in from the row's left edge at half its height, then turns viewport
            // coordinates into the desktop ones xdotool takes.
            return view->viewport()->mapToGlobal(QPoint(rect.left() + 20, rect.center().y()));
        }
    }
    return std::nullopt;
}

// One UTF-16 unit between U+4E00 and U+9FFF is enough, so a label that mixes Chinese with Latin
// letters or a colon passes.
bool hasChinese(const QString &text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
}

// Seeds the data folder with one friend, starts the application on it and selects that friend, so
// a test begins with the conversation open.
class ChooserFallback : public ::testing::Test {
protected:
    UiDriver ui;
    const QString friendId = QString(64, u'a');
    // Belongs to the running application, not to the fixture store in SetUp; null until the launch
    // is done.
    LocalStore *store = nullptr;

    void SetUp() override {
        if (!UiDriver::hasXInput()) GTEST_SKIP() << "xdotool is not installed (scripts/deps installs it)";
        LocalStore fixture(ui.dataFolder());
        fixture.recover();
        fixture.load();
        fixture.autoFold = false;
        fixture.append(Peer::create(friendId, u"Ada"_qs, u"127.0.0.1"_qs, 9, u"ThinkPad · Linux"_qs));
        // The friend has to be on disk before launch(), since the application reads this folder
        // when it starts.
        run(fixture.save());
        ui.launch();
        ASSERT_NE(ui.waitFor(u"homeWorkspace"_qs), nullptr);
        auto *root = ui.window().engine()->findChild<BootstrapState *>(u"bootstrapState"_qs);
        ASSERT_NE(root, nullptr);
        store = root->startup().store();
        // items() also returns hidden rows, hence the visibility check before the click.
        for (QQuickItem *row : ui.items(u"friendRow"_qs))
            if (row->isVisible() && row->property("peerId").toString() == friendId) ui.xclick(row);
        ASSERT_NE(ui.waitFor(u"conversationPane"_qs), nullptr);
    }

    QFileDialog *openChooser() {
        ui.xclick(ui.waitFor(u"sendFilesButton"_qs));
        QFileDialog *dialog = nullptr;
        // The predicate keeps its last look in `dialog`, so a timeout leaves null there and the
        // caller's ASSERT reports it.
        waitUntil([&] { return (dialog = openDialog()) != nullptr; }, 10s);
        ui.settle(500ms); // the folder's listing comes in the background
        return dialog;
    }
};

// Opens the chooser three times in one run: Ctrl+click in the home folder's subfolder, Ctrl+A in
// the remembered folder, then Escape. Each part builds on the message count of the one before: 0,
// then 3, then 7, and still 7.
TEST_F(ChooserFallback, PicksThreeFilesWithCtrlClickInChineseAndRemembersTheFolder) {
    const QString folder = ui.home() + u"/资料"_qs;
    ASSERT_TRUE(QDir().mkpath(folder));
    const QStringList names{u"一月.txt"_qs, u"二月.txt"_qs, u"三月 报告.txt"_qs, u"other.txt"_qs};
    ASSERT_TRUE(QDir().mkpath(folder + u"/旧的"_qs)); // a subfolder, which Ctrl+A selects too
    for (const QString &name : names) {
        QFile file(folder + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name.toUtf8());
    }

    QFileDialog *dialog = openChooser();
    ASSERT_NE(dialog, nullptr) << "no file dialog opened";
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(ui.home()).canonicalPath()) << "not in the home folder";

    // Its own texts are Chinese, its confirm button says "发送".
    auto *buttons = dialog->findChild<QDialogButtonBox *>();
    ASSERT_NE(buttons, nullptr);
    QPushButton *send = buttons->button(QDialogButtonBox::Open);
    // button() gives null when the box has no standard Open button; the first button is taken
    // then, and an empty box ends in the ASSERT below.
    if (!send) send = qobject_cast<QPushButton *>(buttons->buttons().value(0));
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->text(), u"发送"_qs);
    for (const char *label : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
        auto *text = dialog->findChild<QLabel *>(QString::fromLatin1(label));
        ASSERT_NE(text, nullptr) << label;
        EXPECT_TRUE(hasChinese(text->text())) << label << ": " << text->text().toStdString();
    }

    // Into the folder with a double click, then three files with Ctrl+click.
    auto into = rowOf(dialog, u"资料"_qs);
    ASSERT_TRUE(into.has_value());
    // Both clicks go in one xdotool call, 80 ms apart, so that they count as a double click.
    xdo({u"mousemove"_qs, u"--sync"_qs, QString::number(into->x()), QString::number(into->y()), u"click"_qs,
         u"--repeat"_qs, u"2"_qs, u"--delay"_qs, u"80"_qs, u"1"_qs});
    ASSERT_TRUE(waitUntil([&] { return QDir(dialog->directory()).canonicalPath() == QDir(folder).canonicalPath(); }, 5s));
    ui.settle(500ms);
    for (int i = 0; i < 3; ++i) {
        auto at = rowOf(dialog, names[i]);
        ASSERT_TRUE(at.has_value()) << names[i].toStdString();
        QStringList arguments{u"mousemove"_qs, u"--sync"_qs, QString::number(at->x()), QString::number(at->y())};
        // The first click is plain and starts a new selection; the next two hold Ctrl to add to
        // it.
        if (i > 0) arguments << u"keydown"_qs << u"ctrl"_qs;
        arguments << u"click"_qs << u"1"_qs;
        if (i > 0) arguments << u"keyup"_qs << u"ctrl"_qs;
        xdo(arguments);
        ui.settle(150ms);
    }
    EXPECT_EQ(dialog->selectedFiles().size(), 3);
    const QImage picture = dialog->grab().toImage();
    if (const QString shots = qEnvironmentVariable("QUILLNEST_SCREENSHOTS"); !shots.isEmpty()) {
        QDir().mkpath(shots);
        picture.save(shots + u"/chooser-three-files.png"_qs);
    }

    const QPoint press = send->mapToGlobal(send->rect().center());
    xdo({u"mousemove"_qs, u"--sync"_qs, QString::number(press.x()), QString::number(press.y()), u"click"_qs, u"1"_qs});
    ASSERT_TRUE(waitUntil([&] { return store->peer(friendId)->messages.size() == 3; }, 10s))
        << store->peer(friendId)->messages.size();
    QStringList sent;
    for (const auto &m : store->peer(friendId)->messages) sent << m->name;
    // Compares the order too: the messages must follow the order of the clicks.
    EXPECT_EQ(sent, names.mid(0, 3));
    EXPECT_EQ(openDialog(), nullptr);

    // The next opening starts where the last choice was made. Ctrl+A takes the subfolder too: the files are sent,
    // the folder is left out.
    dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(folder).canonicalPath());
    // Clicking a file first puts the keyboard focus in the file list, where Ctrl+A selects files
    // and not the text of the name field.
    auto first = rowOf(dialog, names[3]);
    ASSERT_TRUE(first.has_value());
    xdo({u"mousemove"_qs, u"--sync"_qs, QString::number(first->x()), QString::number(first->y()), u"click"_qs, u"1"_qs});
    ui.xkeys(u"ctrl+a"_qs);
    EXPECT_EQ(dialog->selectedFiles().size(), 5); // four files and the subfolder
    ui.xkeys(u"Return"_qs);
    // Three earlier messages and four files make 7; a message for the subfolder would make 8.
    ASSERT_TRUE(waitUntil([&] { return store->peer(friendId)->messages.size() == 7; }, 10s))
        << store->peer(friendId)->messages.size();
    QStringList all;
    for (size_t i = 3; i < 7; ++i) all << store->peer(friendId)->messages[i]->name;
    // Both lists are sorted, because a selection made with Ctrl+A has no click order to check.
    all.sort();
    QStringList expected = names;
    expected.sort();
    EXPECT_EQ(all, expected);

    // Escape sends nothing.
    dialog = openChooser();
    ASSERT_NE(dialog, nullptr);
    ui.xkeys(u"Escape"_qs);
    ASSERT_TRUE(waitUntil([&] { return openDialog() == nullptr; }, 5s));
    // Gives a message sent by mistake time to show up before the count is read.
    ui.settle(300ms);
    EXPECT_EQ(store->peer(friendId)->messages.size(), 7u);
}

} // namespace
} // namespace qn::test
