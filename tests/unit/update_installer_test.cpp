// The update installer on real squashfs images of small signed bundles, and its swap script run by the shell.
#include "host/install/InstallationError.h"
#include "host/install/InstallationFiles.h"
#include "host/install/DesktopFileLock.h"
#include "host/install/UpdateInstaller.h"

#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

using namespace qn::host;
using namespace Qt::StringLiterals;
using qn::test::readFile;
using qn::test::runProgram;
using qn::test::waitUntil;

namespace {

// The bundle descriptions in the tests spell this same identifier out inside their JSON, so a
// change here must be made there as well.
constexpr char kIdentifier[] = "com.mossgrid.quillnest";

void writeFile(const QString &path, const QByteArray &bytes, mode_t mode = 0644) {
    // The tests count on missing parent folders being made here, as SetUp writes into a bundle
    // folder that nothing else creates. The chmod afterwards sets the exact mode whatever the
    // umask is.
    qn::test::writeFile(path, bytes);
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// Runs a program to its end; its exit code, or -1 when it did not start or crashed.
// Permission bits of every item of a tree, by relative path.
std::map<QString, mode_t> modes(const QString &root) {
    // Relative paths make trees in different places comparable, such as a source bundle and its
    // staged copy. The root folder's own mode is not in the map.
    std::map<QString, mode_t> found;
    QDirIterator items(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (items.hasNext()) {
        const QString path = items.next();
        // lstat describes a symbolic link itself, not its target. The mask keeps the permission
        // bits along with setuid, setgid and sticky, and drops the file type.
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        found[QDir(root).relativeFilePath(path)] = info.st_mode & 07777;
    }
    return found;
}

QStringList entries(const QString &folder) {
    // Hidden and system items are listed so that no leftover escapes the checks for an empty
    // folder. A folder that does not exist also gives an empty list, so an empty result alone does
    // not prove that the folder is there.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The bundle's start: it notes its version and its arguments in $QN_STARTED. The swap's one-step exchange is the
// real program's ($QN_EXCHANGE).
QByteArray launcher(const QByteArray &version) {
    return "#!/bin/sh\nif [ \"$1\" = --quil-exchange ]; then exec \"$QN_EXCHANGE\" \"$@\"; fi\necho " + version +
           " \"$@\" >>\"$QN_STARTED\"\n";
}

// The version lines written by started bundles so far.
QStringList started(const QString &marker) {
    // No marker file means that no bundle has started yet. Callers poll this while a launcher may
    // still be on its way.
    if (!QFile::exists(marker)) return {};
    return QString::fromUtf8(readFile(marker)).split(u'\n', Qt::SkipEmptyParts);
}

class UpdateInstallerTest : public ::testing::Test {
protected:
    // A pointer, so that the key folder is created and deleted with the suite, at fixed points,
    // and not with static objects at program exit.
    static inline QTemporaryDir *keys = nullptr;
    static inline QByteArray publicKey;

    static QString makeKey(const QString &name) {
        const QString path = keys->filePath(name);
        // A failing openssl is recorded as a test failure, but the path is returned all the same.
        EXPECT_EQ(runProgram(u"openssl"_s, {u"genpkey"_s, u"-algorithm"_s, u"ed25519"_s, u"-out"_s, path}), 0);
        return path;
    }
    static QString key() { return keys->filePath(u"key.pem"_s); }
    static QString otherKey() { return keys->filePath(u"other.pem"_s); }
    static void SetUpTestSuite() {
        keys = new QTemporaryDir;
        makeKey(u"key.pem"_s);
        makeKey(u"other.pem"_s);
        // Only the public half of key.pem reaches the installer. Bundles signed with other.pem are
        // therefore properly signed, but by a key it does not know.
        EXPECT_EQ(runProgram(u"openssl"_s, {u"pkey"_s, u"-in"_s, key(), u"-pubout"_s, u"-out"_s, key() + u".pub"_s}), 0);
        publicKey = readFile(key() + u".pub"_s);
    }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }

    // The order of these members matters: each path is built from the ones above it, and the
    // installer at the end takes temp, running and the public key, which SetUpTestSuite has filled
    // in before any fixture is constructed.
    QTemporaryDir root;
    QString temp = root.filePath(u"tmp"_s);
    QString work = temp + u"/quillnest-update-1"_s;
    QString mount = work + u"/mount"_s;
    QString apps = root.filePath(u"apps"_s);
    QString running = apps + u"/栗舟.app"_s;
    QString marker = root.filePath(u"started"_s);
    int quits = 0;
    // The quit callback merely counts, so the test process lives on and can check whether and when
    // quitting was asked for.
    UpdateInstaller installer{temp,
                              running,
                              {u"/home/ada"_s, u"/opt"_s, {}, QString::fromLatin1(kIdentifier), u"栗舟"_s},
                              publicKey,
                              0,
                              [this] { ++quits; }};

    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(work));
        writeFile(running + u"/bundle.json"_s, R"({"identifier":"com.mossgrid.quillnest","version":"1.0.0"})");
        writeFile(running + u"/bin/quillnest"_s, launcher("1.0.0"), 0755);
        qputenv("QN_STARTED", QFile::encodeName(marker));
        qputenv("QN_EXCHANGE", QN_HOST_BINARY);
    }

    // A signed bundle named `name` in its own folder, as an image would hold it. Its modes are a bundle's, with
    // one private folder and file to tell them from defaults.
    QString makeBundle(const QString &folder, const QByteArray &description, const QString &signingKey,
                       const QString &name = u"栗舟.app"_s) {
        const QString bundle = folder + u'/' + name;
        writeFile(bundle + u"/bundle.json"_s, description);
        writeFile(bundle + u"/bin/quillnest"_s, launcher("2.0.0"), 0755);
        writeFile(bundle + u"/lib/libquillnest-app.so"_s, QByteArray(4096, 'x'));
        writeFile(bundle + u"/share/notes.txt"_s, "private", 0640);
        ::chmod(QFile::encodeName(bundle + u"/lib"_s).constData(), 0750);
        // Signing comes last, when the files and their modes are in place.
        EXPECT_EQ(runProgram(QStringLiteral(QN_SOURCE_DIR "/scripts/sign-bundle"), {bundle, signingKey}), 0);
        return bundle;
    }

    // The image of a bundle: `name` (an image file name) in the work folder.
    QString makeImage(const QByteArray &description = R"({"identifier":"com.mossgrid.quillnest","version":"2.0.0"})",
                      const QString &signingKey = key(), const QString &bundleName = u"栗舟.app"_s,
                      const QString &image = u"Quillnest-2.0.0-linux-x86_64.sqfs"_s) {
        // The source folder is named after the image, so images with different names never share a
        // tree. With a single source folder mksquashfs stores its contents at the top of the
        // image, which puts the bundle folder directly there.
        const QString source = root.filePath(u"source-"_s + image);
        makeBundle(source, description, signingKey, bundleName);
        const QString path = work + u'/' + image;
        // With -noappend an existing image of this name is replaced; otherwise mksquashfs would
        // add to it.
        EXPECT_EQ(runProgram(u"mksquashfs"_s, {source, path, u"-noappend"_s, u"-quiet"_s, u"-no-progress"_s}), 0);
        return path;
    }

    // Gives the error with which install refused the image, or nothing when it succeeded. Only
    // UpdateError is caught, so an unrelated exception still fails the test.
    std::optional<UpdateError> refusal(const QString &image) {
        try {
            installer.install(image);
        } catch (const UpdateError &error) {
            return error;
        }
        return std::nullopt;
    }

    QStringList stagedCopies() const {
        // The staged names begin with a dot, so without the Hidden filter this list would be empty
        // even when copies exist.
        return QDir(apps).entryList({u".栗舟-update-*.app"_s}, QDir::AllEntries | QDir::Hidden);
    }
};

TEST_F(UpdateInstallerTest, RefusesImagesFromElsewhereAndBundlesItCannotReplaceBeforeUnpacking) {
    const QString image = makeImage();
    const QString elsewhere = root.filePath(u"Downloads/Quillnest-2.0.0-linux-x86_64.sqfs"_s);
    QDir().mkpath(QFileInfo(elsewhere).absolutePath());
    QFile::copy(image, elsewhere);
    const QString upperCase = work + u"/Quillnest-2.0.0-linux-x86_64.SQFS"_s;
    QFile::copy(image, upperCase);

    // Root writes into any folder, except an immutable one.
    const auto readOnlyApps = [&]() -> std::function<void()> {
        // Permission bits do not stop root, so root needs the immutable flag instead. Each branch
        // returns the matching undo, and an empty function says that the folder could not be made
        // read-only.
        if (::geteuid() != 0) {
            ::chmod(QFile::encodeName(apps).constData(), 0555);
            return [this] { ::chmod(QFile::encodeName(apps).constData(), 0755); };
        }
        if (runProgram(u"chattr"_s, {u"+i"_s, apps}) != 0) return {};
        return [this] { runProgram(u"chattr"_s, {u"-i"_s, apps}); };
    };
    struct Case {
        const char *what;
        QString image;
        // Two levels of function: the outer one sets the case up when its turn comes, and the
        // inner one it returns puts things back.
        std::function<std::function<void()>()> arrange; // returns how to undo it; empty: cannot arrange here
    };
    const Case cases[] = {
        {"another folder", elsewhere, {}},
        {"upper-case extension", upperCase, {}},
        {"read-only application folder", image, readOnlyApps},
        {"a build tree, not a bundle", image,
         [&]() -> std::function<void()> {
             // Without bundle.json the running folder no longer looks like an installed bundle.
             // The undo restores the file for whatever follows.
             QFile::rename(running + u"/bundle.json"_s, running + u"/bundle.json.off"_s);
             return [this] { QFile::rename(running + u"/bundle.json.off"_s, running + u"/bundle.json"_s); };
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cases with nothing to arrange keep this do-nothing undo, so the guard below has a
        // function to call in each case.
        std::function<void()> undo = [] {};
        if (c.arrange) {
            undo = c.arrange();
            if (!undo) {
                // A file system without immutable flags (or a container without the right to set them).
                std::cout << "note: the read-only application folder is not checked here (chattr failed)\n";
                continue;
            }
        }
        // The guard also runs when an ASSERT leaves the test early. Otherwise the application
        // folder could stay read-only and the temporary tree could not be removed.
        const auto undoing = qScopeGuard(undo);
        const std::optional<UpdateError> error = refusal(c.image);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kUpdateNotWritable);
        EXPECT_EQ(error->code(), 1);
        EXPECT_STREQ(error->what(), "请先把栗舟安装到可写的应用程序目录（代码 1）");
        // The mount folder is not even created, which shows that the refusal came before
        // unpacking.
        EXPECT_FALSE(QFileInfo::exists(mount));
        EXPECT_TRUE(stagedCopies().isEmpty());
    }
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdateInstallerTest, AnotherProductIsRefusedAndUnpackedAgain) {
    struct Case {
        const char *what;
        QByteArray description;
        QString bundleName;
    };
    const Case cases[] = {
        {"another identifier", R"({"identifier":"com.mossgrid.quilldesk","version":"2.0.0"})", u"栗舟.app"_s},
        {"no identifier", R"({"version":"2.0.0"})", u"栗舟.app"_s},
        {"not JSON", "identifier=com.mossgrid.quillnest", u"栗舟.app"_s},
        {"no bundle of our name", R"({"identifier":"com.mossgrid.quillnest"})", u"Other.app"_s},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives each case its own image and source folder, starting with
        // Quillnest-2.0.1-linux-x86_64.sqfs. With one shared source folder, the last case would
        // still contain the properly named bundle of the cases before it.
        const QString image =
            makeImage(c.description, key(), c.bundleName, u"Quillnest-2.0.%1-linux-x86_64.sqfs"_s.arg(++n));
        const std::optional<UpdateError> error = refusal(image);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kUpdateWrongProduct);
        EXPECT_EQ(error->code(), 2);
        // Here the mount folder must exist, so the empty listing below means that it was cleared,
        // not that it was never made.
        EXPECT_TRUE(QFileInfo(mount).isDir());
        EXPECT_EQ(entries(mount), QStringList());
        EXPECT_TRUE(stagedCopies().isEmpty());
    }
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdateInstallerTest, ABundleSignedWithAnotherKeyIsRefusedWithTheVerifiersReasonKept) {
    const QString image = makeImage(R"({"identifier":"com.mossgrid.quillnest","version":"2.0.0"})", otherKey());
    const std::optional<UpdateError> error = refusal(image);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kUpdatePreparationFailed);
    EXPECT_EQ(error->code(), 1);
    EXPECT_STREQ(error->what(), "更新安装准备失败（代码 1）");
    // The user sees only the general sentence and code; the verifier's reason is kept apart in
    // detail.
    EXPECT_FALSE(error->detail().isEmpty());
    EXPECT_EQ(entries(mount), QStringList());
    EXPECT_TRUE(stagedCopies().isEmpty());
    // No script on disk means that the refusal came before the swap was prepared.
    EXPECT_FALSE(QFileInfo::exists(work + u"/install.sh"_s));
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdateInstallerTest, AnImageThatDoesNotUnpackFailsWithTheToolsExitStatus) {
    const QString image = work + u"/Quillnest-2.0.0-linux-x86_64.sqfs"_s;
    // 8192 equal bytes hold no squashfs header, though the file name and place are acceptable, so
    // the failure arises in the unpacking tool.
    writeFile(image, QByteArray(8192, 'q'));
    // The same tool is run directly on the same file to learn its exit status, so the expected
    // code is not tied to one version of the tool.
    const int status = runProgram(u"/usr/bin/unsquashfs"_s, {u"-no-progress"_s, u"-f"_s, u"-d"_s,
                                                            root.filePath(u"scratch"_s), image});
    // Rules out both 0, a tool that accepted the file, and a negative result, which would not be
    // an exit status to compare with.
    ASSERT_GT(status, 0);

    const std::optional<UpdateError> error = refusal(image);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kUpdatePreparationFailed);
    EXPECT_EQ(error->code(), status);
    EXPECT_EQ(entries(mount), QStringList());
    EXPECT_TRUE(stagedCopies().isEmpty());
    EXPECT_EQ(quits, 0);
}

TEST_F(UpdateInstallerTest, ToolsThatFailOrCannotStartAreTold) {
    try {
        runTool(u"/bin/sh"_s, {u"-c"_s, u"exit 7"_s});
        ADD_FAILURE() << "a failing tool passed";
    } catch (const UpdateError &error) {
        EXPECT_EQ(error.domain(), kUpdatePreparationFailed);
        EXPECT_EQ(error.code(), 7);
    }
    // A tool that cannot be started has no exit status to report, and is told by an
    // InstallationError.
    EXPECT_THROW(runTool(root.filePath(u"no-such-tool"_s), {}), InstallationError);
    EXPECT_NO_THROW(runTool(u"/bin/sh"_s, {u"-c"_s, u"exit 0"_s}));
}

// The whole way: the bundle is staged, the script waits for the quitting process, swaps and starts the new one.
TEST_F(UpdateInstallerTest, InstallsStagesStartsTheSwapAndQuitsThenTheScriptSwapsOnceTheProcessHasEnded) {
    const QString image = makeImage();
    const auto sourceModes = modes(root.filePath(u"source-Quillnest-2.0.0-linux-x86_64.sqfs/栗舟.app"_s));

    // The quitting application: it runs until told to stop.
    const QString stop = root.filePath(u"stop"_s);
    QProcess application;
    application.start(u"/bin/sh"_s, {u"-c"_s, u"while [ ! -e \"$0\" ]; do sleep 0.1; done"_s, stop});
    ASSERT_TRUE(application.waitForStarted());
    const auto stopping = qScopeGuard([&] {
        writeFile(stop, "");
        application.waitForFinished();
    });
    installer.pid = application.processId();

    installer.install(image);

    const QStringList staged = stagedCopies();
    ASSERT_EQ(staged.size(), 1);
    EXPECT_TRUE(QRegularExpression(u"^\\.栗舟-update-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.app$"_s)
                    .match(staged.first())
                    .hasMatch())
        << staged.first().toStdString();
    const QString stagedCopy = apps + u'/' + staged.first();
    EXPECT_EQ(modes(stagedCopy), sourceModes); // the bundle's own, not the unpacked read-only ones
    EXPECT_EQ(readFile(stagedCopy + u"/bin/quillnest"_s), launcher("2.0.0"));
    EXPECT_EQ(readFile(work + u"/install.sh"_s), UpdateInstaller::swapScript());
    EXPECT_EQ(entries(mount), QStringList());
    EXPECT_TRUE(QFile::exists(image));
    EXPECT_EQ(quits, 0) << "quit before the reply could be sent";
    ASSERT_TRUE(waitUntil([&] { return quits > 0; }));
    EXPECT_EQ(quits, 1);

    // While the application still runs, the script waits.
    waitUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(readFile(running + u"/bin/quillnest"_s), launcher("1.0.0"));
    EXPECT_FALSE(QFile::exists(marker));

    writeFile(stop, "");
    ASSERT_TRUE(waitUntil([&] { return !started(marker).isEmpty(); }));
    // The new version is told the work folder, which it removes once it runs.
    EXPECT_EQ(started(marker), QStringList{u"2.0.0 --quil-update-folder "_s + work});
    EXPECT_EQ(readFile(running + u"/bin/quillnest"_s), launcher("2.0.0"));
    EXPECT_EQ(modes(running), sourceModes);
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(running + u".previous"_s); }));
    // The old copy, which traded places with the staged one, goes once the new one is started.
    EXPECT_TRUE(waitUntil([&] { return stagedCopies().isEmpty(); }));
}

// The swap script on its own, against bundles in a temporary folder and a process that has ended already.
TEST_F(UpdateInstallerTest, TheSwapScriptStartsTheOldBundleWhenABackupIsInTheWayOrTheMoveFails) {
    const QString script = work + u"/install.sh"_s;
    writeFile(script, UpdateInstaller::swapScript());
    const QString staged = apps + u"/.栗舟-update-0.app"_s;
    const QString backup = running + u".previous"_s;
    QProcess ended;
    ended.start(u"/bin/true"_s, {});
    ASSERT_TRUE(ended.waitForStarted());
    const QString pid = QString::number(ended.processId());
    ASSERT_TRUE(ended.waitForFinished());

    const QString lockFolder = apps + u"/support"_s;
    ASSERT_TRUE(QDir().mkpath(lockFolder));
    struct Case {
        const char *what;
        bool staged, leftoverBackup, launchedAgain;
        int status;
        QString runningVersion; // what is in place afterwards
        QString started;        // which version was started; empty: none
        bool backupStays;
        bool oneStep = true; // the file system can exchange the two
    };
    const Case cases[] = {
        {"swap", true, false, false, 0, u"2.0.0"_s, u"2.0.0"_s, false},
        {"swap in two moves", true, false, false, 0, u"2.0.0"_s, u"2.0.0"_s, false, false},
        {"leftover backup", true, true, false, 1, u"1.0.0"_s, u"1.0.0"_s, true},
        {"staged copy missing", false, false, false, 0, u"1.0.0"_s, u"1.0.0"_s, false},
        // Started again after the application quit: that copy holds the instance lock and runs; nothing is
        // swapped, and the work folder goes too.
        {"launched again meanwhile", true, false, true, 1, u"1.0.0"_s, QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qn::host::files::removeQuietly(running);
        qn::host::files::removeQuietly(staged);
        qn::host::files::removeQuietly(backup);
        QFile::remove(marker);
        writeFile(script, UpdateInstaller::swapScript());
        writeFile(running + u"/bin/quillnest"_s, launcher("1.0.0"), 0755);
        if (c.staged) writeFile(staged + u"/bin/quillnest"_s, launcher("2.0.0"), 0755);
        if (c.leftoverBackup) writeFile(backup + u"/bin/quillnest"_s, launcher("0.9.0"), 0755);
        qn::host::DesktopFileLock instance(lockFolder, u"single-instance.lock"_s);
        if (c.launchedAgain) ASSERT_EQ(instance.tryLock(), qn::host::DesktopFileLock::Lock::Granted);
        qputenv("QN_EXCHANGE", c.oneStep ? QN_HOST_BINARY : "/bin/false");

        EXPECT_EQ(runProgram(u"/bin/sh"_s, {script, pid, running, staged, lockFolder + u"/single-instance.lock"_s}),
                  c.status);
        if (c.started.isEmpty()) {
            EXPECT_FALSE(waitUntil([&] { return !started(marker).isEmpty(); }, std::chrono::milliseconds(300)));
            EXPECT_FALSE(QFileInfo::exists(work)) << "the work folder is left";
        } else {
            ASSERT_TRUE(waitUntil([&] { return !started(marker).isEmpty(); }));
            EXPECT_EQ(started(marker), QStringList{c.started + u" --quil-update-folder "_s + work});
        }
        EXPECT_EQ(readFile(running + u"/bin/quillnest"_s), launcher(c.runningVersion.toUtf8()));
        EXPECT_FALSE(QFileInfo::exists(staged)) << "no staged copy is left";
        EXPECT_EQ(QFileInfo::exists(backup), c.backupStays);
        // The started copy took the lock once the script let it go.
        if (!c.launchedAgain) EXPECT_EQ(instance.tryLock(), qn::host::DesktopFileLock::Lock::Granted);
        QDir().mkpath(work);
    }
}

// Before staging: a backup an earlier swap left goes to the trash and staged copies of earlier attempts go, so one
// staged copy at most exists; a backup that cannot go, or is not ours, refuses the update and stages nothing.
TEST_F(UpdateInstallerTest, LeftoversOfEarlierUpdatesAreClearedOrTheUpdateIsRefused) {
    const QString backup = running + u".previous"_s;
    const QString oldStaged = apps + u"/.栗舟-update-0000.app"_s;
    // The swap scripts wait for this test's process, so nothing is swapped while it runs.
    installer.pid = ::getpid();
    QStringList trashed;
    bool trashFails = false;
    // Replaces the real trash: it records what was handed over and deletes it, or throws as a
    // failing trash would. trashFails is captured by reference, so each case can switch the
    // behaviour.
    installer.trash = [&](const QString &item) {
        if (trashFails) throw InstallationError(u"无法把旧版本备份移到回收站"_s);
        trashed << item;
        qn::host::files::removeItem(item);
    };
    struct Case {
        const char *what;
        QByteArray backupDescription; // empty: no backup
        bool trashFails;
        bool refused;
    };
    const Case cases[] = {
        {"a backup of ours", R"({"identifier":"com.mossgrid.quillnest","version":"0.9.0"})", false, false},
        {"no backup, an old staged copy", "", false, false},
        {"a backup that cannot be trashed", R"({"identifier":"com.mossgrid.quillnest","version":"0.9.0"})", true, true},
        {"something else in the backup's place", R"({"identifier":"com.example.other"})", false, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case leaves its own backup or staged copy behind, which would change the
        // counts checked below.
        qn::host::files::removeQuietly(backup);
        for (const QString &name : stagedCopies()) qn::host::files::removeQuietly(apps + u'/' + name);
        trashed.clear();
        trashFails = c.trashFails;
        if (!c.backupDescription.isEmpty()) writeFile(backup + u"/bundle.json"_s, c.backupDescription);
        // An old staged copy is there in each case, with or without a backup, so its clearing is
        // checked whenever the update goes ahead.
        writeFile(oldStaged + u"/bin/quillnest"_s, launcher("1.5.0"), 0755);
        const QString image = makeImage(R"({"identifier":"com.mossgrid.quillnest","version":"2.0.0"})", key(),
                                        u"栗舟.app"_s, u"Quillnest-2.0.%1-linux-x86_64.sqfs"_s.arg(++n));

        const std::optional<UpdateError> error = refusal(image);

        EXPECT_EQ(error.has_value(), c.refused);
        if (c.refused) {
            EXPECT_EQ(error->code(), 3);
            // The two refused cases differ in wording: one message names the path of the backup,
            // the other carries the text about the trash thrown above. Either is accepted.
            EXPECT_TRUE(QString::fromUtf8(error->what()).contains(backup) ||
                        QString::fromUtf8(error->what()).contains(u"回收站"_s))
                << error->what();
            EXPECT_TRUE(QFileInfo::exists(backup));
            EXPECT_EQ(entries(mount), QStringList());
        } else {
            EXPECT_FALSE(QFileInfo::exists(backup));
            // Only the backup goes through the trash. The old staged copy disappears without being
            // recorded there.
            EXPECT_EQ(trashed, c.backupDescription.isEmpty() ? QStringList() : QStringList{backup});
            // The one remaining copy is the new one. It is still there because its swap script is
            // waiting for this test process to end.
            EXPECT_EQ(stagedCopies().size(), 1) << stagedCopies().join(u' ').toStdString();
            EXPECT_FALSE(QFileInfo::exists(oldStaged));
        }
    }
}

// A failure after the copy was staged takes the staged copy with it.
TEST_F(UpdateInstallerTest, AFailureAfterStagingLeavesNoStagedCopy) {
    const QString image = makeImage();
    // A folder, and one that is not empty, stands where the script should be written, so neither
    // opening the path nor renaming a file onto it can succeed.
    ASSERT_TRUE(QDir().mkpath(work + u"/install.sh/in-the-way"_s)); // the script cannot be written
    // The test does not fix the type of the exception; what counts is that the staged copy and the
    // unpacked files are gone and no quit was requested.
    EXPECT_THROW(installer.install(image), std::exception);
    EXPECT_TRUE(stagedCopies().isEmpty()) << stagedCopies().join(u' ').toStdString();
    EXPECT_EQ(entries(mount), QStringList());
    EXPECT_EQ(quits, 0);
}

} // namespace
