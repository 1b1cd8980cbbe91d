#include "host/platform/linux/LinuxFileChooser.h"

#include "FakeDesktop.h"
#include "TestSupport.h"

#include <QUrl>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using qn::host::LinuxFileChooser;
using qn::test::FakePortal;
using qn::test::waitUntil;

namespace {

// A folder chooser's answer when it completed with nothing chosen.
const std::optional<std::optional<QString>> noFolder{std::in_place};

QString fileUri(const QString &path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); }

// A chooser's answer, or none when it gives none within the time (it would wait for a response it missed).
template <typename T>
std::optional<T> answer(QCoro::Task<T> &&task) {
    auto result = std::make_shared<std::optional<T>>();
    auto waiting = [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<> {
        *out = co_await std::move(inner);
    }(std::move(task), result);
    waitUntil([&] { return result->has_value(); }, std::chrono::seconds(10));
    return *result;
}

// The chooser against a fake portal on a private session bus; no window and no widget application, so there is
// no fallback dialog: whatever it returns came from the portal.
class FileChooserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QString why = qn::test::startPrivateSessionBus(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
        portal.emplace();
    }

    std::optional<FakePortal> portal;
    LinuxFileChooser chooser{nullptr};
};

TEST_F(FileChooserTest, FilesComeBackInOrderAsLocalPaths) {
    const QStringList chosen{QStringLiteral("/home/me/旅行 照片/第 2 张.jpg"), QStringLiteral("/tmp/a b.txt"),
                             QStringLiteral("/home/me/报告.pdf")};
    portal->uris = {fileUri(chosen[0]), fileUri(chosen[1]), QStringLiteral("https://example.invalid/x.txt"),
                    fileUri(chosen[2])};

    EXPECT_EQ(answer(chooser.chooseFiles(QStringLiteral("发送"))), chosen);

    ASSERT_EQ(portal->calls.size(), 1);
    const FakePortal::Call &call = portal->calls.front();
    EXPECT_EQ(call.options.value(QStringLiteral("accept_label")).toString(), QStringLiteral("发送"));
    EXPECT_EQ(call.options.value(QStringLiteral("multiple")), QVariant(true));
    EXPECT_EQ(call.options.value(QStringLiteral("modal")), QVariant(true));
    EXPECT_FALSE(call.options.contains(QStringLiteral("directory")));
    // The portal named the request after the token we passed, so we were listening there before it answered.
    EXPECT_TRUE(call.handle.endsWith(QLatin1Char('/') + call.options.value(QStringLiteral("handle_token")).toString()));
    EXPECT_FALSE(chooser.isOpen());
}

TEST_F(FileChooserTest, AFolder) {
    portal->uris = {fileUri(QStringLiteral("/home/me/收到 的"))};
    EXPECT_EQ(answer(chooser.chooseFolder(QStringLiteral("用作接收位置"))),
              std::optional<std::optional<QString>>(QStringLiteral("/home/me/收到 的")));

    ASSERT_EQ(portal->calls.size(), 1);
    const QVariantMap &options = portal->calls.front().options;
    EXPECT_EQ(options.value(QStringLiteral("directory")), QVariant(true));
    EXPECT_EQ(options.value(QStringLiteral("accept_label")).toString(), QStringLiteral("用作接收位置"));
    EXPECT_FALSE(options.value(QStringLiteral("multiple")).toBool());
}

TEST_F(FileChooserTest, NothingChosen) {
    struct Case {
        const char *what;
        uint response;
        QStringList uris;
    };
    for (const Case &c : {Case{"cancelled", 1, {}}, Case{"the chooser failed", 2, {}},
                          Case{"only remote items", 0, {QStringLiteral("sftp://host/file")}}}) {
        SCOPED_TRACE(c.what);
        portal->response = c.response;
        portal->uris = c.uris;
        const int before = portal->calls.size();
        EXPECT_EQ(answer(chooser.chooseFiles(QStringLiteral("发送"))), QStringList());
        EXPECT_EQ(answer(chooser.chooseFolder(QStringLiteral("发送文件夹"))), noFolder);
        EXPECT_EQ(portal->calls.size(), before + 2);
    }
}

TEST_F(FileChooserTest, OneChooserAtATimeAndThePortalLeavingEndsIt) {
    portal->answers = false; // the user keeps the dialog open
    std::optional<QStringList> first;
    auto waiting = [](LinuxFileChooser &c, std::optional<QStringList> &out) -> QCoro::Task<> {
        out = co_await c.chooseFiles(QStringLiteral("发送"));
    }(chooser, first);
    ASSERT_TRUE(waitUntil([&] { return portal->calls.size() == 1; }));
    EXPECT_TRUE(chooser.isOpen());

    // A second request while the first is open gets nothing and opens nothing.
    EXPECT_EQ(answer(chooser.chooseFolder(QStringLiteral("发送文件夹"))), noFolder);
    EXPECT_EQ(portal->calls.size(), 1);
    EXPECT_FALSE(first.has_value());

    portal.reset(); // the portal goes away without answering
    ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(first->isEmpty());
    EXPECT_FALSE(chooser.isOpen());
}

TEST_F(FileChooserTest, WithoutAPortalAndWithoutAnEngineNothingIsChosen) {
    portal.reset();
    EXPECT_EQ(answer(chooser.chooseFiles(QStringLiteral("发送"))), QStringList());
    EXPECT_FALSE(chooser.isOpen());
}

} // namespace
