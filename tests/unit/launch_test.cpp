/*
 * Checks two start-up questions: which installer pid the command line carries, and which other
 * running copies of the app belong to this user. The first is a table of argument lists fed
 * straight to the parser. The second builds bundles and a fake process folder under a temporary
 * directory, then scans that folder, so owners, states and executable links are chosen by the test
 * and the machine's real processes play no part.
 */
#include "host/AppDelegate.h"
#include "host/install/RunningInstances.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace qn::host;

namespace {

TEST(Launch, InstallerPidIsTheNumberAfterTheSwitch) {
    const QString exe = QStringLiteral("/opt/栗舟.app/bin/quillnest");
    // The first switch wins when it is repeated: 9 followed by 8 gives 9.
    const struct {
        QStringList arguments;
        // An absent switch and an unusable value both give nullopt. The range is that of qint32:
        // 2147483648 is one too large, while -2147483648 still fits.
        std::optional<qint32> pid;
    } cases[] = {
        {{exe, "--quil-installer-pid", "4242"}, 4242},
        {{exe, "--quil-installer-pid", "+17"}, 17},
        {{exe, "--quil-installer-pid", "-3"}, -3},
        {{exe, "--other", "--quil-installer-pid", "9", "--quil-installer-pid", "8"}, 9},
        {{exe}, std::nullopt},
        {{exe, "--quil-installer-pid"}, std::nullopt},
        {{exe, "--quil-installer-pid", "abc"}, std::nullopt},
        {{exe, "--quil-installer-pid", "12x"}, std::nullopt},
        {{exe, "--quil-installer-pid", ""}, std::nullopt},
        {{exe, "--quil-installer-pid", "+-5"}, std::nullopt},
        {{exe, "--quil-installer-pid", " 5"}, std::nullopt},
        {{exe, "--quil-installer-pid", "2147483648"}, std::nullopt},
        {{exe, "--quil-installer-pid", "-2147483648"}, -2147483647 - 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppDelegate::installerPID(c.arguments), c.pid) << c.arguments.join(u' ').toStdString();
}

// A /proc look-alike: a folder per process with its owner, its executable link and its state.
class ProcTree : public ::testing::Test {
protected:
    QTemporaryDir root;
    // Built from root.path(), so it has to stay declared after root.
    QString proc = root.path() + QStringLiteral("/proc");

    QString bundle(const QString &name, const QString &identifier) {
        // The name may contain a slash, as in "Downloads/栗舟.app"; mkpath creates the folders in
        // between.
        const QString path = root.path() + u'/' + name;
        QDir().mkpath(path + QStringLiteral("/bin"));
        QFile manifest(path + QStringLiteral("/bundle.json"));
        EXPECT_TRUE(manifest.open(QIODevice::WriteOnly));
        manifest.write(QStringLiteral(R"({"identifier":"%1","version":"1.0"})").arg(identifier).toUtf8());
        QFile executable(path + QStringLiteral("/bin/quillnest"));
        EXPECT_TRUE(executable.open(QIODevice::WriteOnly));
        return path;
    }
    void process(int pid, const QString &executable, char state = 'S', uid_t owner = ::getuid()) {
        const QString folder = QStringLiteral("%1/%2").arg(proc).arg(pid);
        QDir().mkpath(folder);
        // A symbolic link needs no existing target, so a path ending in " (deleted)" can be used
        // too.
        QFile::link(executable, folder + QStringLiteral("/exe"));
        QFile stat(folder + QStringLiteral("/stat"));
        EXPECT_TRUE(stat.open(QIODevice::WriteOnly));
        // The process name itself contains ") ", giving "12 (quill) nest) S 1 1 1". A reader that
        // stopped at the first closing parenthesis would take "nest" for the state.
        stat.write(QStringLiteral("%1 (quill) nest) %2 1 1 1").arg(pid).arg(QChar(state)).toUtf8());
        stat.close();
        // The owner is set on the process folder alone, not on its stat file. Giving it to uid
        // 65534 needs the privilege to change owners.
        EXPECT_EQ(::chown(QFile::encodeName(folder).constData(), owner, owner), 0);
    }
};

TEST_F(ProcTree, OtherInstancesAreThisUsersLiveProcessesOfOurBundles) {
    const QString ours = bundle(QStringLiteral("栗舟.app"), QStringLiteral("com.mossgrid.quillnest"));
    const QString downloaded = bundle(QStringLiteral("Downloads/栗舟.app"), QStringLiteral("com.mossgrid.quillnest"));
    const QString foreign = bundle(QStringLiteral("Other.app"), QStringLiteral("com.example.other"));
    // Created first with the highest pid, so the expected order 12, 17, 40 cannot come from the
    // order of creation.
    process(40, downloaded + QStringLiteral("/bin/quillnest"));
    process(12, ours + QStringLiteral("/bin/quillnest"));
    process(13, ours + QStringLiteral("/bin/quillnest"), 'Z');        // ended, not yet reaped
    process(14, foreign + QStringLiteral("/bin/quillnest"));          // another product
    process(15, ours + QStringLiteral("/bin/quillnest"), 'S', 65534); // another user's
    process(16, QStringLiteral("/usr/bin/bash"));                     // not in a bundle
    process(17, ours + QStringLiteral("/bin/quillnest (deleted)"));   // replaced while running
    process(18, ours + QStringLiteral("/bin/quillnest"));             // the installer, excluded
    process(19, ours + QStringLiteral("/bin/quillnest-cli"));         // the command-line front end never counts
    process(20, ours + QStringLiteral("/bin/quillnest-helper"));      // nor another tool of the bundle
    // An entry whose name is not a number has to be passed over.
    QDir().mkpath(proc + QStringLiteral("/self"));

    const auto found = runningInstances(proc, ::getuid(), QStringLiteral("com.mossgrid.quillnest"), {18});
    QStringList seen;
    for (const RunningInstance &instance : found)
        seen << QStringLiteral("%1 %2").arg(instance.pid).arg(instance.bundle);
    // The scan reports resolved paths, and the temporary folder may itself lie behind a link.
    const QString canonicalOurs = QDir(ours).canonicalPath(), canonicalDownloaded = QDir(downloaded).canonicalPath();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("12 ") + canonicalOurs, QStringLiteral("17 ") + canonicalOurs,
                                 QStringLiteral("40 ") + canonicalDownloaded}));

    // The manifest matches here, yet the result is empty because of the executable's place.
    EXPECT_EQ(bundleOfExecutable(ours + QStringLiteral("/quillnest"), QStringLiteral("com.mossgrid.quillnest")), "")
        << "not in bin/";
}

} // namespace
