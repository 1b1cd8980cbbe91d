/*
 * Checks that a bundle gets a desktop entry and icons in a user's data folder, and that a desktop
 * can launch it from there. The fixture builds small fake bundles in a temporary folder, installs
 * them and compares the resulting files, once also through the desktop's own tools. Escaping of
 * awkward paths is the main concern, followed by leaving unchanged files alone. The tests redirect
 * the data folder into the temporary one, so the user's real entries are not touched.
 */
#include "host/install/DesktopEntry.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace qn::host;
using namespace Qt::StringLiterals;
using qn::test::readFile;
using qn::test::writeFile;

namespace {

// A code of -1 means that the program did not start, did not finish in time or crashed, as opposed
// to an exit code of its own.
struct Outcome {
    int code = -1;
    QByteArray output;
};

// Error output is merged into the result, so a failing check can print what the tool complained
// about. An empty environment means that the test's own is inherited.
Outcome runProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!environment.isEmpty()) process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return {-1, {}};
    return {process.exitCode(), process.readAll()};
}

// Nanoseconds are needed to notice a rewrite within the same second; they fit into 64 bits.
// Returns -1 when the file cannot be read, so two missing files would compare as equal.
qint64 mtimeNs(const QString &path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    return qint64(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// The '=' must follow the key directly, so "Name" does not match a translated "Name[...]" line.
// The value comes back as it stands in the file, with its escapes, and is empty if the key is
// missing.
QString entryLine(const QByteArray &entry, QByteArrayView key) {
    for (const QByteArray &line : entry.split('\n'))
        if (line.startsWith(key) && line.mid(key.size(), 1) == "=") return QString::fromUtf8(line.mid(key.size() + 1));
    return {};
}

class DesktopEntryTest : public ::testing::Test {
protected:
    // Has to stay the first member: the paths below are initialised from it in order of
    // declaration.
    QTemporaryDir folder;
    QString dataHome = folder.filePath(u"home/.local/share"_s);
    QString entryPath = dataHome + u"/applications/com.mossgrid.quillnest.desktop"_s;
    QString iconPath = dataHome + u"/icons/hicolor/48x48/apps/com.mossgrid.quillnest.png"_s;

    // A bundle whose bin/quillnest writes its arguments into <folder>/launched.
    QString makeBundle(const QString &relative) {
        const QString bundle = folder.filePath(relative);
        // The script stores $0, the path it was started by, which the launch test compares with
        // the bundle's. The quotes around the target keep the redirection working if the temporary
        // path contains spaces.
        writeFile(bundle + u"/bin/quillnest"_s,
                  "#!/bin/sh\nprintf '%s\\n' \"$0\" >\"" + QFile::encodeName(folder.path()) + "/launched\"\n");
        // Without the execute permission the script could not be launched, and TryExec would make
        // desktops ignore the entry.
        QFile::setPermissions(bundle + u"/bin/quillnest"_s, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(bundle + u"/share/icons/hicolor/48x48/apps/com.mossgrid.quillnest.png"_s, "png48");
        writeFile(bundle + u"/share/icons/hicolor/scalable/apps/com.mossgrid.quillnest.svg"_s, "<svg/>");
        return bundle;
    }
};

// Paths with spaces, CJK, and characters the Exec quoting must escape.
const QStringList bundlePaths = {u"my apps/栗舟.app"_s, u"odd $x \"q\" `b` \\ & ;/栗舟.app"_s};

TEST_F(DesktopEntryTest, WritesTheEntryAndTheIcons) {
    for (const QString &relative : bundlePaths) {
        SCOPED_TRACE(relative.toStdString());
        const QString bundle = makeBundle(relative);
        // Both bundles use the same data folder, so the second round also shows that an existing
        // entry is replaced.
        ASSERT_TRUE(installDesktopEntry(bundle, dataHome));
        const QByteArray entry = readFile(entryPath);
        EXPECT_EQ(QString::fromUtf8(entry), desktopEntryText(bundle));
        EXPECT_EQ(entryLine(entry, "Name"), u"栗舟"_s);
        EXPECT_EQ(entryLine(entry, "Icon"), u"com.mossgrid.quillnest"_s);
        // TryExec is a plain string without quoting, so just the backslash is doubled. Exec is
        // escaped twice, as the check after the loop shows.
        EXPECT_EQ(entryLine(entry, "TryExec"), QString(bundle + u"/bin/quillnest"_s).replace(u"\\"_s, u"\\\\"_s));
        EXPECT_EQ(readFile(iconPath), "png48");
        EXPECT_EQ(readFile(dataHome + u"/icons/hicolor/scalable/apps/com.mossgrid.quillnest.svg"_s), "<svg/>");
    }
    // Reads the entry left by the last, odd path. Exec is first quoted, which puts a backslash
    // before $, ", ` and \, and then escaped as a string, which doubles each backslash. So $ ends
    // up with two in front, and a single backslash becomes four.
    EXPECT_EQ(entryLine(readFile(entryPath), "Exec"),
              u"\"%1/odd \\\\$x \\\\\"q\\\\\" \\\\`b\\\\` \\\\\\\\ & ;/栗舟.app/bin/quillnest\""_s.arg(folder.path()));
    // '%' is doubled, so it is no field code (GLib's launcher refuses such a path, so it is checked here only).
    EXPECT_EQ(entryLine(desktopEntryText(u"/opt/50% off/栗舟.app"_s).toUtf8(), "Exec"),
              u"\"/opt/50%% off/栗舟.app/bin/quillnest\""_s);
}

// The desktop's own tools: desktop-file-validate accepts the entry, and GLib's launcher, parsing Exec as a desktop
// does, starts exactly the bundle's executable.
TEST_F(DesktopEntryTest, DesktopToolsAcceptAndLaunchTheEntry) {
    const QString validate = QStandardPaths::findExecutable(u"desktop-file-validate"_s);
    const QString gio = QStandardPaths::findExecutable(u"gio"_s);
    if (validate.isEmpty() || gio.isEmpty())
        GTEST_SKIP() << "desktop-file-validate or gio is missing (scripts/deps installs desktop-file-utils and "
                        "libglib2.0-bin)";
    for (const QString &relative : bundlePaths) {
        SCOPED_TRACE(relative.toStdString());
        const QString bundle = makeBundle(relative);
        ASSERT_TRUE(installDesktopEntry(bundle, dataHome));
        const Outcome check = runProgram(validate, {entryPath});
        EXPECT_EQ(check.code, 0) << check.output.toStdString();
        // Warnings count too: the validator can print them and still exit with 0.
        EXPECT_EQ(check.output, QByteArray());

        const QString launched = folder.filePath(u"launched"_s);
        // The file from the previous bundle would satisfy the wait below before the new program
        // had run.
        QFile::remove(launched);
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_DATA_HOME"_s, dataHome);
        // Keeps GIO on its built-in local file access, so the launch does not depend on a virtual
        // file system service.
        environment.insert(u"GIO_USE_VFS"_s, u"local"_s);
        const Outcome run = runProgram(gio, {u"launch"_s, entryPath}, environment);
        ASSERT_EQ(run.code, 0) << run.output.toStdString();
        // gio starts the program without waiting for it.
        ASSERT_TRUE(qn::test::waitUntil([&] { return QFile(launched).size() > 0; }));
        EXPECT_EQ(readFile(launched).trimmed(), QFile::encodeName(bundle + u"/bin/quillnest"_s));
    }
}

TEST_F(DesktopEntryTest, RewritesOnlyWhatChanged) {
    const QString bundle = makeBundle(u"Downloads/栗舟.app"_s);
    ASSERT_TRUE(installDesktopEntry(bundle, dataHome));
    // Set the times back, so a rewrite cannot land in the same clock tick.
    const auto age = [](const QString &path) {
        QFile file(path);
        // Changing the time needs an open file, and ReadWrite opens it without emptying it. A
        // failed ASSERT leaves just this lambda, not the test.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    };
    age(entryPath);
    age(iconPath);
    const qint64 entryTime = mtimeNs(entryPath), iconTime = mtimeNs(iconPath);

    ASSERT_TRUE(installDesktopEntry(bundle, dataHome));
    // Equal times show that the second install compared the contents and wrote nothing.
    EXPECT_EQ(mtimeNs(entryPath), entryTime);
    EXPECT_EQ(mtimeNs(iconPath), iconTime);

    // The bundle moved: the entry follows it; the same icon stays untouched.
    const QString moved = folder.filePath(u"Applications/栗舟.app"_s);
    ASSERT_TRUE(QDir().mkpath(folder.filePath(u"Applications"_s)));
    ASSERT_TRUE(QDir().rename(bundle, moved));
    ASSERT_TRUE(installDesktopEntry(moved, dataHome));
    EXPECT_NE(mtimeNs(entryPath), entryTime);
    // This path has no characters that need quoting, so Exec holds it bare, CJK characters
    // included.
    EXPECT_EQ(entryLine(readFile(entryPath), "Exec"), moved + u"/bin/quillnest"_s);
    EXPECT_EQ(mtimeNs(iconPath), iconTime);

    // A changed icon is copied again.
    writeFile(moved + u"/share/icons/hicolor/48x48/apps/com.mossgrid.quillnest.png"_s, "new png48");
    ASSERT_TRUE(installDesktopEntry(moved, dataHome));
    EXPECT_EQ(readFile(iconPath), "new png48");
}

TEST_F(DesktopEntryTest, ReportsAFolderItCannotWrite) {
    const QString bundle = makeBundle(u"栗舟.app"_s);
    // A plain file in that place keeps the folder from being created, whatever rights the user
    // running the test has.
    writeFile(dataHome + u"/applications"_s, "a file where the folder belongs");
    EXPECT_FALSE(installDesktopEntry(bundle, dataHome));
    // An empty data folder must be refused, since paths built from it would start at the root of
    // the file system.
    EXPECT_FALSE(installDesktopEntry(bundle, QString()));
}

} // namespace
