/*
 * Exercises the host's handler for the window method channel, and the autostart entry behind
 * launch at login. The fixture links two channel ends and puts the handler on one of them over a
 * recording fake window; a test then calls a method by name from the other end and checks both the
 * reply and what the fake recorded. Failures are staged by filling the fake's optional texts,
 * which it throws as exceptions for the handler to turn into coded error replies. The login item
 * tests use no channel and work on real files in a temporary directory.
 */
#include "host/DesktopLaunchGate.h"
#include "host/HostChannel.h"
#include "host/LoginItem.h"
#include "host/install/UpdateInstaller.h"

#include "ChannelProbe.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace qn::host;
using qn::channel::MethodChannel;
using qn::channel::Value;
using qn::test::ask;
using qn::test::Outcome;

namespace {

// A window host that records what the channel asked of it.
class FakeHost : public QObject, public WindowHost {
public:
    DesktopLaunchGate gate;
    // When false, launchGate() returns null, which stands for a host whose own delegate is not in
    // charge.
    bool ownDelegate = true;
    QString bundle = QStringLiteral("/home/ada/src/栗舟.app");
    QString home = QStringLiteral("/home/ada");
    bool login = false;
    std::optional<QString> loginFailure;
    // Kept apart from loginFailure so that a test can make reading the entry fail while writing it
    // still works.
    std::optional<QString> loginReadFailure;
    std::vector<bool> loginWrites;
    std::optional<QString> installFailure;
    std::map<QString, QVariant> settings;
    std::vector<QString> log;

    DesktopLaunchGate *launchGate() override { return ownDelegate ? &gate : nullptr; }
    void placeInitially() override { log.push_back(QStringLiteral("place")); }
    void fold(bool folded) override { log.push_back(folded ? u"fold true"_qs : u"fold false"_qs); }
    void hover(bool hovered) override { log.push_back(hovered ? u"hover true"_qs : u"hover false"_qs); }
    void drag() override { log.push_back(QStringLiteral("drag")); }
    QString bundlePath() const override { return bundle; }
    QString homePath() const override { return home; }
    bool loginEnabled() const override {
        if (loginReadFailure) throw std::runtime_error(loginReadFailure->toStdString());
        return login;
    }
    // Throws before it records anything, so loginWrites holds just the writes that took effect.
    void setLoginEnabled(bool enabled) override {
        if (loginFailure) throw std::runtime_error(loginFailure->toStdString());
        loginWrites.push_back(enabled);
        login = enabled;
    }
    // Logs the path before it may throw, so a refused install still leaves a log entry. The 3 is
    // the code that shows up in the expected error message.
    void install(const QString &imagePath) override {
        log.push_back(u"install "_qs + imagePath);
        if (installFailure) throw UpdateError(*installFailure, 3);
    }
    // A missing key gives an invalid QVariant, which is not the same as a stored false. The login
    // default depends on that difference.
    QVariant setting(const QString &key) const override {
        const auto found = settings.find(key);
        return found == settings.end() ? QVariant() : found->second;
    }
    void setSetting(const QString &key, const QVariant &value) override { settings[key] = value; }
};

class HostChannelTest : public ::testing::Test {
protected:
    // Declared before the channels and so destroyed after them, because the handler set on `host`
    // keeps pointers to it.
    FakeHost window;
    MethodChannel host{QString::fromLatin1(qn::channel::kWindowChannel)};
    MethodChannel library{QString::fromLatin1(qn::channel::kWindowChannel)};

    void SetUp() override {
        MethodChannel::link(host, library);
        host.setHandler(hostHandler(QPointer<QObject>(&window), &window));
    }
};

// The three calls go out while the gate is still undecided. Prefixing each answer with its call's
// index makes both a lost and a reordered answer visible.
TEST_F(HostChannelTest, ClaimInstanceWaitsForTheGateAndAnswersInOrder) {
    std::vector<QString> answers;
    for (int i = 0; i < 3; ++i) {
        library.invoke(QStringLiteral("claimInstance"), {}, [&answers, i](qn::channel::Response response) {
            answers.push_back(QString::number(i) + u':' + response.value.describe());
        });
    }
    // The condition can't become true, so this just waits 100 ms and gives a premature answer time
    // to arrive.
    qn::test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(answers.empty()) << "answered before the gate decided";

    window.gate.decide(true);
    ASSERT_TRUE(qn::test::waitUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers, (std::vector<QString>{u"0:true"_qs, u"1:true"_qs, u"2:true"_qs}));

    // Decided: answered at once, and a later decision changes nothing.
    window.gate.decide(false);
    EXPECT_EQ(ask(library, QStringLiteral("claimInstance")).value, Value(true));
}

TEST_F(HostChannelTest, ClaimInstanceIsRefusedWithoutTheHostsDelegateOrWhenTheGateSaysNo) {
    // The gate is still undecided here, so the false has to come from the null gate and not from a
    // decision.
    window.ownDelegate = false;
    EXPECT_EQ(ask(library, QStringLiteral("claimInstance")).value, Value(false));
    window.ownDelegate = true;
    window.gate.decide(false);
    EXPECT_EQ(ask(library, QStringLiteral("claimInstance")).value, Value(false));
}

TEST_F(HostChannelTest, InitializeDesktopPlacesAndAppliesTheLoginDefaultOnceFromAnApplicationsFolder) {
    struct Case {
        const char *bundle;
        // No value means the key is absent; a stored false is a value and already blocks the
        // registration.
        std::optional<QVariant> applied; // the stored "loginDefaultApplied"
        bool registers;
    };
    // With the home at /home/ada, the folders that count are /home/ada/Applications and /opt. The
    // last two rows share their leading characters but are other folders, so a comparison that
    // ignored the path separator would register them wrongly.
    const Case cases[] = {
        {"/home/ada/src/栗舟.app", std::nullopt, false},
        {"/home/ada/Applications/栗舟.app", std::nullopt, true},
        {"/opt/栗舟.app", std::nullopt, true},
        {"/opt/栗舟.app", QVariant(false), false}, // any stored value counts
        {"/optional/栗舟.app", std::nullopt, false},
        {"/home/ada/Applications2/栗舟.app", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bundle);
        window.bundle = QString::fromUtf8(c.bundle);
        // One fake window serves all rows, so the settings, writes and log of the row before must
        // go first.
        window.settings.clear();
        if (c.applied) window.settings[QStringLiteral("loginDefaultApplied")] = *c.applied;
        window.loginWrites.clear();
        window.log.clear();

        const Outcome outcome = ask(library, QStringLiteral("initializeDesktop"));
        EXPECT_EQ(outcome.kind, u"value"_qs);
        EXPECT_EQ(outcome.value, Value());
        // The window is placed once in each row, whether or not the login entry is written.
        EXPECT_EQ(window.log, std::vector<QString>{u"place"_qs});
        EXPECT_EQ(window.loginWrites, c.registers ? std::vector<bool>{true} : std::vector<bool>{});
        if (c.registers) {
            EXPECT_EQ(window.settings[QStringLiteral("loginDefaultApplied")], QVariant(true));
        }
    }
}

TEST_F(HostChannelTest, LoginFailuresReplyLoginWithTheSystemsTextAndLeaveTheDefaultUnapplied) {
    window.bundle = QStringLiteral("/opt/栗舟.app");
    window.loginFailure = QStringLiteral("Permission denied");
    Outcome outcome = ask(library, QStringLiteral("initializeDesktop"));
    EXPECT_EQ(outcome.kind, u"error"_qs);
    EXPECT_EQ(outcome.code, u"LOGIN"_qs);
    EXPECT_EQ(outcome.message, u"Permission denied"_qs);
    EXPECT_EQ(outcome.details, Value());
    // The flag must stay unset after a failed write. As any stored value counts as applied,
    // setting it here would keep a later start from trying again.
    EXPECT_FALSE(window.setting(QStringLiteral("loginDefaultApplied")).isValid());

    outcome = ask(library, QStringLiteral("setLaunchAtLogin"), true);
    EXPECT_EQ(outcome.code, u"LOGIN"_qs);
    EXPECT_EQ(outcome.message, u"Permission denied"_qs);
}

TEST_F(HostChannelTest, LaunchAtLoginReadsAndSetsTheEntryAnythingButTrueTurnsItOff) {
    EXPECT_EQ(ask(library, QStringLiteral("launchAtLogin")).value, Value(false));
    EXPECT_EQ(ask(library, QStringLiteral("setLaunchAtLogin"), true).kind, u"value"_qs);
    EXPECT_EQ(ask(library, QStringLiteral("launchAtLogin")).value, Value(true));
    for (const Value &off : {Value(false), Value(), Value(1), Value("true")}) {
        // Switched back on before each value; otherwise the first one would leave it off and the
        // rest would pass without doing anything.
        window.login = true;
        EXPECT_EQ(ask(library, QStringLiteral("setLaunchAtLogin"), off).kind, u"value"_qs);
        EXPECT_FALSE(window.login) << off.describe().toStdString();
    }
    // An entry that cannot be read is an error, not "off".
    window.loginReadFailure = QStringLiteral("Is a directory");
    const Outcome unreadable = ask(library, QStringLiteral("launchAtLogin"));
    EXPECT_EQ(unreadable.code, u"LOGIN"_qs);
    EXPECT_EQ(unreadable.message, u"Is a directory"_qs);
}

// Neither the text "yes" nor the number 1 is converted to true: the log shows false for both, as
// it does for a missing argument.
TEST_F(HostChannelTest, WindowCallsReachTheWindowWithFalseForMissingOrNonBooleanArguments) {
    EXPECT_EQ(ask(library, QStringLiteral("fold"), true).value, Value());
    ask(library, QStringLiteral("fold"));
    ask(library, QStringLiteral("fold"), "yes");
    ask(library, QStringLiteral("hover"), true);
    ask(library, QStringLiteral("hover"), 1);
    ask(library, QStringLiteral("drag"));
    EXPECT_EQ(window.log, (std::vector<QString>{u"fold true"_qs, u"fold false"_qs, u"fold false"_qs, u"hover true"_qs,
                                                u"hover false"_qs, u"drag"_qs}));
}

TEST_F(HostChannelTest, InstallRepliesNullOrTheFailureAsInstall) {
    const char *image = "/tmp/quillnest-update-1/Quillnest-1.0.0-linux-x86_64.sqfs";
    const Outcome accepted = ask(library, QStringLiteral("install"), image);
    EXPECT_EQ(accepted.kind, u"value"_qs);
    EXPECT_EQ(accepted.value, Value());

    window.installFailure = kUpdatePreparationFailed;
    const Outcome refused = ask(library, QStringLiteral("install"), image);
    EXPECT_EQ(refused.kind, u"error"_qs);
    EXPECT_EQ(refused.code, u"INSTALL"_qs);
    EXPECT_EQ(refused.message, u"更新安装准备失败（代码 3）"_qs);
    EXPECT_EQ(refused.details, Value());

    // Not a string: no path at all, which the installer refuses.
    ask(library, QStringLiteral("install"), 7);
    // The refused install is logged as well, and the number 7 arrives as an empty path, which
    // leaves nothing after "install ".
    EXPECT_EQ(window.log, (std::vector<QString>{u"install "_qs + QString::fromUtf8(image),
                                                u"install "_qs + QString::fromUtf8(image), u"install "_qs}));
}

TEST_F(HostChannelTest, UnknownMethodsAreNotImplemented) {
    for (const char *method : {"dockState", "reopen", "quit", ""}) {
        EXPECT_EQ(ask(library, QString::fromUtf8(method)).kind, u"not implemented"_qs) << method;
    }
    // An unknown name, the empty one included, must not touch the window on its way to being
    // refused.
    EXPECT_TRUE(window.log.empty());
}

TEST(LoginItemTest, WritesAnAutostartEntryThatRunsTheExecutableAndRemovesIt) {
    QTemporaryDir dir;
    // Neither config nor autostart exists below the new directory, so switching the item on has to
    // create both.
    const QString entry = dir.path() + u"/config/autostart/com.mossgrid.quillnest.desktop"_qs;
    const LoginItem item(entry, QStringLiteral("/opt/栗舟.app/bin/quillnest"));
    EXPECT_FALSE(item.isEnabled());
    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    const QString text = QString::fromUtf8(qn::test::readFile(entry));
    EXPECT_TRUE(text.startsWith(u"[Desktop Entry]\n"_qs));
    // The line breaks on both sides make this match a whole line, not part of a longer one.
    EXPECT_TRUE(text.contains(u"\nExec=\"/opt/栗舟.app/bin/quillnest\"\n"_qs)) << text.toStdString();
    item.setEnabled(false);
    EXPECT_FALSE(QFile::exists(entry));
    item.setEnabled(false); // already off: nothing to do

    // Another program switched it off.
    qn::test::writeFile(entry, "[Desktop Entry]\nType=Application\nHidden=true\n");
    EXPECT_FALSE(item.isEnabled());

    // Something is there that cannot be read as an entry: neither on nor off.
    QFile::remove(entry);
    // A directory now sits where the file belongs. The path exists but can't be read, so
    // isEnabled() throws instead of guessing.
    ASSERT_TRUE(QDir().mkpath(entry));
    EXPECT_THROW(item.isEnabled(), std::runtime_error);
}

TEST(LoginItemTest, QuotesTheExecutableAndReportsAFailedWrite) {
    // Two layers of escaping add up. Quoting puts a backslash before the dollar sign, double
    // quote, backtick and backslash, and the desktop file's string rules then double every
    // backslash. So $ ends up behind two backslashes, and a single backslash becomes four.
    EXPECT_EQ(desktopExecQuoted(QStringLiteral("/a b/$x\"y`z\\w")),
              QStringLiteral("\"/a b/\\\\$x\\\\\"y\\\\`z\\\\\\\\w\""));

    QTemporaryDir dir;
    // A regular file stands where a parent folder is needed, so the autostart folder can't be
    // created below it.
    qn::test::writeFile(dir.path() + u"/file"_qs, "not a folder");
    const LoginItem item(dir.path() + u"/file/autostart/x.desktop"_qs, QStringLiteral("/bin/true"));
    EXPECT_THROW(item.setEnabled(true), std::runtime_error);
    // Nothing can exist below a regular file, so this reads as off and does not throw, unlike the
    // directory in the test above.
    EXPECT_FALSE(item.isEnabled());
}

} // namespace
