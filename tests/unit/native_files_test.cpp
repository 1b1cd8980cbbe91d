#include "core/UserError.h"
#include "embedder/FileChooser.h"
#include "services/native_files/NativeFiles.h"

#include "FakeDesktop.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>

using qn::NativeFiles;
using qn::test::FakeFileManager;
using qn::test::FakeXdgOpen;
using qn::test::run;

namespace {

// What an open ended with: empty when it succeeded, else the error's text.
QString outcome(NativeFiles &files, const QString &path, bool reveal) {
    // Just UserError becomes text; another exception type leaves this helper and fails the test.
    // An empty result means success, so an error without text would be mistaken for one.
    try {
        run(files.open(path, reveal));
        return {};
    } catch (const qn::UserError &error) {
        return error.text();
    }
}

// A private session bus, a recording xdg-open, and a folder holding a file, a folder and a link to the file,
// with a space and Chinese characters in every name.
class NativeFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running at all, so a machine that cannot
        // start a bus reports a skip and not a failure.
        if (const QString why = qn::test::startPrivateSessionBus(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
        root = QDir(dir.path()).filePath(QStringLiteral("收到 的"));
        // mkpath also creates root on the way, the folder that holds the file and the link below.
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/旅行 照片")));
        file = root + QStringLiteral("/报告 final.pdf");
        folder = root + QStringLiteral("/旅行 照片");
        link = root + QStringLiteral("/链接 to report");
        qn::test::writeFile(file, "pdf");
        ASSERT_TRUE(QFile::link(file, link));
    }

    QTemporaryDir dir;
    QString root, file, folder, link;
    // Declared before files, so the fake exists before the object under test and is destroyed
    // after it.
    FakeXdgOpen xdgOpen;
    NativeFiles files;
};

TEST_F(NativeFilesTest, OpenHandsExactlyThePathToXdgOpen) {
    struct Case {
        const char *what;
        QString path;
    };
    for (const Case &c : {Case{"file", file}, Case{"folder", folder}, Case{"link, passed as is", link}}) {
        SCOPED_TRACE(c.what);
        // The recording grows over the whole test, so each round compares with the count before
        // it.
        const int before = xdgOpen.runs().size();
        EXPECT_EQ(outcome(files, c.path, false), QString());
        const QList<QStringList> runs = xdgOpen.runs();
        ASSERT_EQ(runs.size(), before + 1);
        // One argument and nothing else: a link that had been resolved would show up here as the
        // path of the file.
        EXPECT_EQ(runs.back(), QStringList{c.path});
    }
}

TEST_F(NativeFilesTest, AMissingItemStartsNothing) {
    const QString deleted = root + QStringLiteral("/已删除.txt");
    qn::test::writeFile(deleted, "x");
    ASSERT_TRUE(QFile::remove(deleted));
    // The link itself exists but its target does not, and that has to count as missing.
    const QString dangling = root + QStringLiteral("/dangling");
    ASSERT_TRUE(QFile::link(deleted, dangling));
    // Present so that a reveal would have somewhere to go; an empty call list then shows that the
    // missing path stopped it.
    FakeFileManager fileManager;

    for (const QString &path : {deleted, dangling, QString()}) {
        for (bool reveal : {false, true}) {
            SCOPED_TRACE(path.toStdString() + (reveal ? " reveal" : " open"));
            EXPECT_EQ(outcome(files, path, reveal), QStringLiteral("文件已移动或删除"));
        }
    }
    EXPECT_TRUE(xdgOpen.runs().isEmpty());
    EXPECT_TRUE(fileManager.calls.isEmpty());
}

TEST_F(NativeFilesTest, XdgOpenFailuresBecomeTheUsersText) {
    // What xdg-open wrote becomes the error text, without the line break at its end.
    xdgOpen.fail(4, "xdg-open: no method available for opening '报告'\n");
    EXPECT_EQ(outcome(files, file, false), QStringLiteral("xdg-open: no method available for opening '报告'"));

    // With nothing written, the text is a general one that carries the exit status, here 3.
    xdgOpen.fail(3, "");
    const QString silent = outcome(files, file, false);
    EXPECT_TRUE(silent.startsWith(QStringLiteral("无法打开："))) << silent.toStdString();
    EXPECT_TRUE(silent.contains(QLatin1Char('3'))) << silent.toStdString();

    xdgOpen.succeed();
    EXPECT_EQ(outcome(files, file, false), QString());
    // Two failures and one success make three runs, so a failed run is recorded and not repeated.
    EXPECT_EQ(xdgOpen.runs().size(), 3);
}

// Where xdg-open shows the file itself and waits for the viewer, the file is open: no error, and the viewer is
// left running until it ends by itself.
TEST_F(NativeFilesTest, AnOpenerThatStaysCountsAsOpened) {
    const auto limit = NativeFiles::openLimit;
    // openLimit is static and thus shared by all NativeFiles objects; it is put back below so
    // later tests keep the usual limit.
    NativeFiles::openLimit = std::chrono::milliseconds(200);
    xdgOpen.stay(std::chrono::milliseconds(1500));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(outcome(files, file, false), QString());
    // The opener stays for 1500 ms and the limit is 200 ms, so returning within 1200 ms shows that
    // open did not wait for it to end.
    EXPECT_LT(timer.elapsed(), 1200);
    NativeFiles::openLimit = limit;
    EXPECT_EQ(xdgOpen.runs(), QList<QStringList>{{file}});
    // It was not killed: it still runs, then ends on its own.
    QProcess check;
    // pgrep -f searches full command lines and exits with 0 when it finds a match.
    check.start(QStringLiteral("pgrep"), {QStringLiteral("-f"), QStringLiteral("sleep 1.500")});
    check.waitForFinished(5000);
    EXPECT_EQ(check.exitCode(), 0) << "the opener was killed";
    // The condition never holds, so this lets 1600 ms pass, enough for the opener's 1500 ms to run
    // out before the fixture goes away.
    qn::test::waitUntil([] { return false; }, std::chrono::milliseconds(1600));
}

TEST_F(NativeFilesTest, NoXdgOpenOnThePath) {
    QTemporaryDir empty;
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(empty.path()));
    const QString text = outcome(files, file, false);
    // The environment belongs to the whole process, so PATH is restored before the result is
    // checked.
    qputenv("PATH", path);
    EXPECT_TRUE(text.contains(QStringLiteral("xdg-open"))) << text.toStdString();
    EXPECT_TRUE(xdgOpen.runs().isEmpty());
}

TEST_F(NativeFilesTest, RevealAsksTheFileManagerWithTheEncodedUri) {
    FakeFileManager fileManager;
    // The second path ends in a slash, which must be gone from the URI the file manager receives.
    for (const QString &path : {file, folder + QLatin1Char('/')}) {
        SCOPED_TRACE(path.toStdString());
        fileManager.calls.clear();
        EXPECT_EQ(outcome(files, path, true), QString());
        ASSERT_EQ(fileManager.calls.size(), 1);
        // value(0) gives an empty string for an empty list, so a missing URI fails the checks
        // without an invalid access.
        const QString uri = fileManager.calls.front().uris.value(0);
        EXPECT_EQ(fileManager.calls.front().uris.size(), 1);
        EXPECT_TRUE(fileManager.calls.front().startupId.isEmpty());
        // Percent-encoded UTF-8, and the item itself (no trailing slash) so the manager selects it.
        EXPECT_TRUE(uri.startsWith(QStringLiteral("file:///"))) << uri.toStdString();
        // The encoded form of "收到 的", the name of the root folder, with %20 for its space.
        EXPECT_TRUE(uri.contains(QStringLiteral("%E6%94%B6%E5%88%B0%20%E7%9A%84"))) << uri.toStdString();
        EXPECT_FALSE(uri.contains(QLatin1Char(' '))) << uri.toStdString();
        EXPECT_EQ(QUrl(uri).toLocalFile(), QDir::cleanPath(path));
    }
    EXPECT_TRUE(xdgOpen.runs().isEmpty());
}

TEST_F(NativeFilesTest, RevealWithoutAFileManagerOpensTheParentFolder) {
    struct Case {
        const char *what;
        bool fileManager;
        QString failWith;
    };
    for (const Case &c : {Case{"none on the bus", false, {}},
                          Case{"an error reply", true, QStringLiteral("org.freedesktop.DBus.Error.Failed")}}) {
        SCOPED_TRACE(c.what);
        // Lives for one round, so the first case runs with no file manager on the bus.
        std::optional<FakeFileManager> fileManager;
        if (c.fileManager) fileManager.emplace().failWith = c.failWith;
        const int before = xdgOpen.runs().size();
        EXPECT_EQ(outcome(files, folder, true), QString());
        const QList<QStringList> runs = xdgOpen.runs();
        ASSERT_EQ(runs.size(), before + 1);
        // The parent is opened, not the folder that was to be revealed.
        EXPECT_EQ(runs.back(), QStringList{root});
        if (fileManager) {
            // The failing file manager was asked once before the fallback ran.
            EXPECT_EQ(fileManager->calls.size(), 1);
        }
    }

    // The fallback follows xdg-open's exit status too.
    xdgOpen.fail(2, "xdg-open: file manager missing");
    EXPECT_EQ(outcome(files, file, true), QStringLiteral("xdg-open: file manager missing"));
}

// Answers at once without a dialog: it notes the confirm label and hands back whatever answer the
// test has set, nullopt standing for no folder.
class FakeChooser : public qn::platform::FileChooser {
public:
    QCoro::Task<QStringList> chooseFiles(QString confirmLabel) override {
        labels << confirmLabel;
        co_return QStringList();
    }
    QCoro::Task<std::optional<QString>> chooseFolder(QString confirmLabel) override {
        labels << confirmLabel;
        co_return answer;
    }
    QStringList labels;
    std::optional<QString> answer;
};

TEST(NativeFilesPickFolder, AsksForAFolderToSendAndReturnsTheAnswer) {
    FakeChooser chooser;
    NativeFiles files(&chooser);
    chooser.answer = QStringLiteral("/home/me/旅行 照片");
    EXPECT_EQ(run(files.pickFolder()), std::optional<QString>(QStringLiteral("/home/me/旅行 照片")));
    chooser.answer.reset();
    EXPECT_EQ(run(files.pickFolder()), std::nullopt);
    // Both calls pass the same label, whether or not a folder comes back.
    EXPECT_EQ(chooser.labels, (QStringList{QStringLiteral("发送文件夹"), QStringLiteral("发送文件夹")}));

    // Without a chooser the result is nullopt, the same as when none is picked.
    NativeFiles without;
    EXPECT_EQ(run(without.pickFolder()), std::nullopt);
}

} // namespace
