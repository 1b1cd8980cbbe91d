// The self-installation and the lock-file type, on temporary folder trees (a fake home, a fake system
// folder, a support folder) with recording fake operations. The tests run as root, so nothing here relies on
// permission bits to make a call fail: the system folder is "not writable" by not existing (or by sitting under a
// regular file), and the move into place fails because the stop operation, which runs just before it, takes the
// staged copy away or puts a dangling link where the copy goes.
#include "host/install/DesktopFileLock.h"
#include "host/install/DesktopInstallation.h"
#include "host/install/InstallationError.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>

using namespace qn::host;

// Argument-dependent lookup finds a PrintTo only in the namespace of its argument's type, so the
// overload must sit where QString lives. The macros open that namespace when Qt is built inside
// one and expand to nothing otherwise. With it, a failed comparison of paths or messages prints
// readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The identifier that the fixture hands to DesktopInstallation and that makeBundle writes by
// default. A bundle made without naming another identifier therefore counts as this product.
const QString kID = QStringLiteral("com.mossgrid.quillnest");
// Expected error texts, compared in full and in Chinese. A change of wording in the installer has
// to be repeated here.
const QString kTaken = QStringLiteral("目标位置有其他应用，已保留原文件。");
const QString kNotThisProduct = QStringLiteral("安装包身份不匹配。");
const QString kBusy = QStringLiteral("另一个栗舟安装任务正在进行，请稍后再试。");
const QString kChanged = QStringLiteral("目标应用身份已变化，已取消替换。");
const QString kStopTimedOut = QStringLiteral("旧版本未能退出，请稍后重试。");
// An owner different from the root user the tests run as. It is passed to chown as both user and
// group, to make a file foreign.
constexpr uid_t kNobody = 65534;

// Gives the file name as bytes for the system calls. The result is a temporary, so a constData()
// taken from it is valid just until the end of the full expression; code that needs the pointer
// for longer keeps the QByteArray in a variable.
QByteArray native(const QString &path) { return QFile::encodeName(path); }

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission bits: a regular file's 0100644 becomes 0644. An absent path gives 0,
// which fails any comparison with a real expected mode.
unsigned mode(const QString &path) {
    struct stat info {};
    return ::lstat(native(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool isLink(const QString &path) {
    struct stat info {};
    return ::lstat(native(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// True for a dangling link as well, since lstat looks at the link itself; QFileInfo::exists would
// follow the link and say false.
bool present(const QString &path) {
    struct stat info {};
    return ::lstat(native(path).constData(), &info) == 0;
}

// Returns the target as stored, relative or absolute, without resolving it. readlink puts no
// terminating zero in the buffer, so the string is built from the returned length. A path that is
// not a link gives an empty string.
QString linkTarget(const QString &path) {
    char buffer[4096];
    const ssize_t length = ::readlink(native(path).constData(), buffer, sizeof buffer);
    return length < 0 ? QString() : QFile::decodeName(QByteArray(buffer, length));
}

// Makes the missing parent folders first, so a test can name a deep path straight away. The
// permissions are set by chmod after writing: that gives exactly the requested bits whatever the
// umask is, and lets a read-only file such as 0444 still receive its content.
void writeFile(const QString &path, const QByteArray &bytes, unsigned permissions = 0644) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
    file.close();
    ASSERT_EQ(::chmod(native(path).constData(), permissions), 0);
}

// A file that cannot be opened gives a marker instead of an empty array, so a missing file is
// never taken for an empty one in a comparison. The marker is not JSON either, which version()
// relies on to return an empty string.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The target is stored as given and need not exist, which is how the dangling links are made. The
// folder of the link must exist already, and nothing may stand at the link's own path, or symlink
// fails.
void makeLink(const QString &target, const QString &link) {
    ASSERT_EQ(::symlink(native(target).constData(), native(link).constData()), 0) << link.toStdString();
}

// Rewrites just bundle.json and leaves the rest of the bundle alone. The failure tests use this to
// change the identity of a staged or installed bundle in the middle of prepare.
void writeIdentity(const QString &bundle, const QString &identifier, const QString &version = QStringLiteral("2.0")) {
    writeFile(bundle + QStringLiteral("/bundle.json"),
              QJsonDocument(QJsonObject{{"identifier", identifier}, {"version", version}}).toJson());
}

// A bundle like the real one: bin/, lib/ with a library link, share/ with a read-only file and folder, a link
// that points out of the bundle (dangling), and bundle.json naming `identifier`.
void makeBundle(const QString &bundle, const QString &identifier = kID,
                const QString &version = QStringLiteral("2.0")) {
    // The bundle path must be free: a second call on the same path would fail at the links, which
    // symlink does not overwrite. That is why tests that loop remove the old bundle first.
    writeIdentity(bundle, identifier, version);
    writeFile(bundle + QStringLiteral("/bin/quillnest"), "#!/bin/sh\necho " + version.toUtf8() + "\n", 0755);
    writeFile(bundle + QStringLiteral("/lib/libquillnest.so.1"), "library " + version.toUtf8());
    // Relative, so it still resolves inside the bundle after the bundle has been copied or
    // renamed. The library is written just before, which also makes the lib folder the link needs.
    makeLink(QStringLiteral("libquillnest.so.1"), bundle + QStringLiteral("/lib/libquillnest.so"));
    writeFile(bundle + QStringLiteral("/share/readme.txt"), "read me", 0444);
    // 0640 differs from what a plain create would give under the usual umask (0644), so a copy
    // that forgets to carry modes over shows up in tree().
    writeFile(bundle + QStringLiteral("/share/locked/inside.txt"), "inside", 0640);
    // Comes after the file inside is written, because a folder without write permission takes no
    // new entries from an ordinary user. A copier faces the same order: fill the folder first,
    // then set its mode.
    ASSERT_EQ(::chmod(native(bundle + QStringLiteral("/share/locked")).constData(), 0555), 0);
    // Points at nothing, so a copy that follows links instead of recreating them would fail here
    // or lose the item.
    makeLink(QStringLiteral("/nonexistent/quillnest-target"), bundle + QStringLiteral("/share/outside"));
}

// Every item under `folder`, with its kind, permissions and content (or link target), for "nothing changed".
QStringList tree(const QString &folder) {
    // The folder itself is not listed, so its own mode is not compared, and modification times are
    // left out too. An empty folder gives an empty list, an absent one the marker "<absent>"; the
    // two stay distinguishable.
    QStringList items;
    if (!present(folder)) return {QStringLiteral("<absent>")};
    // The System filter is what brings in dangling links and FIFOs, and Hidden the staged copies
    // whose names begin with a dot. Links are listed but not entered, as FollowSymlinks is not
    // set.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Relative paths make the trees of two bundles in different places comparable, for example
        // the download and its installed copy.
        const QString relative = QDir(folder).relativeFilePath(path);
        const QString permissions = QString::number(mode(path), 8);
        struct stat info {};
        ::lstat(native(path).constData(), &info);
        // A link is recorded by its target alone. Its own permission bits carry no meaning on
        // Linux.
        if (S_ISLNK(info.st_mode)) {
            items << relative + QStringLiteral(" -> ") + linkTarget(path);
        } else if (S_ISDIR(info.st_mode)) {
            items << relative + QStringLiteral("/ ") + permissions;
        } else if (S_ISREG(info.st_mode)) {
            // Content goes in as hex, so any bytes can be compared as text: "read me" at mode 0444
            // becomes "share/readme.txt 444 72656164206d65". A FIFO goes to the branch below and
            // is never opened, since reading one with no writer would block.
            items << relative + u' ' + permissions + u' ' + QString::fromUtf8(readFile(path).toHex());
        } else {
            items << relative + QStringLiteral(" special ") + permissions;
        }
    }
    // The iterator promises no order, so two equal trees could otherwise give different lists.
    items.sort();
    return items;
}

// The staging leftovers (".栗舟-install-…") in a folder.
QStringList leftovers(const QString &folder) {
    // The wildcard also matches a name with ".previous" after it, so an old copy that was moved
    // aside counts as a leftover. Staged updates, named with "-update-", do not match. A folder
    // that is absent gives an empty list.
    return QDir(folder).entryList({QStringLiteral(".栗舟-install-*")},
                                  QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The text of the InstallationError that `action` throws; "<none>" when it throws none.
template <typename Action>
QString installationError(Action &&action) {
    // Exceptions of another type pass through and fail the test. The failure table needs to tell
    // those apart and therefore has its own catch clauses.
    try {
        action();
    } catch (const InstallationError &error) {
        return error.message();
    }
    return QStringLiteral("<none>");
}

// Another process holding the exclusive flock on `path` until this object goes.
class HeldElsewhere {
public:
    // Returns once the child really has the lock, so a test can count on it being held from the
    // next line on. The path is encoded before the fork, because the child must not allocate
    // memory afterwards.
    explicit HeldElsewhere(const QString &path) {
        const QByteArray file = native(path);
        // Two one-way signals: the child writes to "ready" once it has the lock, and the parent
        // closes its end of "release" to let the child go.
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        m_child = ::fork();
        if (m_child < 0) throw std::runtime_error("fork");
        if (m_child == 0) { // only async-signal-safe calls from here on
            ::close(ready[0]);
            ::close(release[1]);
            // Creates the file when it is missing, but not its folder, so the caller makes the
            // support folder first.
            const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // Blocks until the lock is free. On failure the child leaves without writing its byte,
            // which the parent notices below.
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            (void)::read(release[0], &byte, 1); // ends when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char byte = 0;
        // The parent has closed its own copy of the write end by now. If the child dies early, no
        // writer is left and read returns 0 instead of waiting forever; the check below turns that
        // into an exception.
        const ssize_t got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        if (got != 1) throw std::runtime_error("the child could not take the lock");
    }
    // Closing the pipe gives the child end-of-file, it exits, and the kernel drops its flock.
    // Waiting for the exit matters: when the destructor returns the lock is surely free, so a test
    // may expect Granted on the very next line.
    ~HeldElsewhere() {
        ::close(m_release);
        int status = 0;
        ::waitpid(m_child, &status, 0);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    HeldElsewhere(const HeldElsewhere &) = delete;
    HeldElsewhere &operator=(const HeldElsewhere &) = delete;

private:
    pid_t m_child = -1;
    int m_release = -1;
};

// ---------------------------------------------------------------------------------------------------------------
// InstallationError

TEST(InstallationError, CarriesItsMessageAsUtf8) {
    // message() returns the QString unchanged, while what() gives the same text as UTF-8 bytes, so
    // non-ASCII text survives in both.
    const InstallationError error(kTaken);
    EXPECT_EQ(error.message(), kTaken);
    EXPECT_STREQ(error.what(), kTaken.toUtf8().constData());
}

// ---------------------------------------------------------------------------------------------------------------
// DesktopFileLock

class DesktopFileLockTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from it. Nothing beneath it exists at
    // the start, so making the lock has to create data, share and the product folder, three
    // levels.
    QTemporaryDir root;
    QString support = root.path() + QStringLiteral("/data/share/com.mossgrid.quillnest");
    QString file = support + QStringLiteral("/single-instance.lock");

    void SetUp() override { ASSERT_TRUE(root.isValid()); }
    void requireRoot() {
        if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    }
};

TEST_F(DesktopFileLockTest, MakesPrivateFoldersAndAPrivateFile) {
    // Fixes the umask so the result depends on the code alone. With 022 a plain mkdir gives 0755
    // and a plain create at most 0644, so 0700 and 0600 below can come only from modes asked for
    // explicitly.
    const mode_t previous = ::umask(022);
    {
        DesktopFileLock lock(support, QStringLiteral("single-instance.lock"));
        EXPECT_GE(lock.descriptor(), 0);
        // A flock stays held as long as some process has the open file. Without close-on-exec, a
        // program started while the lock is held would inherit the descriptor and keep the lock
        // alive after its owner closed it.
        EXPECT_EQ(::fcntl(lock.descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(::fcntl(lock.descriptor(), F_GETFL) & O_ACCMODE, O_RDWR);
    }
    ::umask(previous);
    EXPECT_EQ(mode(root.path() + QStringLiteral("/data")), 0700u);
    EXPECT_EQ(mode(root.path() + QStringLiteral("/data/share")), 0700u);
    EXPECT_EQ(mode(support), 0700u);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_TRUE(QFileInfo(file).isFile());
    EXPECT_EQ(QFileInfo(file).size(), 0); // the content is never written
}

TEST_F(DesktopFileLockTest, KeepsExistingFoldersAndTightensAnExistingFile) {
    ASSERT_TRUE(QDir().mkpath(support));
    ASSERT_EQ(::chmod(native(support).constData(), 0755), 0);
    // Starts too open and with content. The lock must narrow 0644 to 0600 and yet leave the bytes
    // as they are, so it may not truncate the file on opening.
    writeFile(file, "left by an older run", 0644);
    DesktopFileLock lock(support, QStringLiteral("single-instance.lock"));
    EXPECT_EQ(mode(support), 0755u); // only folders made here are 0700
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(readFile(file), "left by an older run");
}

TEST_F(DesktopFileLockTest, FollowsALinkToAFileOfThisUser) {
    const QString real = root.path() + QStringLiteral("/elsewhere.lock");
    writeFile(real, "", 0644);
    ASSERT_TRUE(QDir().mkpath(support));
    // A link is accepted when the file it leads to belongs to this user. The mode is then
    // tightened on that file, which is why the check below looks at the real path and not at the
    // link.
    makeLink(real, file);
    DesktopFileLock lock(support, QStringLiteral("single-instance.lock"));
    EXPECT_GE(lock.descriptor(), 0);
    EXPECT_EQ(mode(real), 0600u);
}

TEST_F(DesktopFileLockTest, RefusesAFileOfAnotherUser) {
    requireRoot();
    writeFile(file, "", 0600);
    ASSERT_EQ(::chown(native(file).constData(), kNobody, kNobody), 0);
    const QString message =
        installationError([&] { DesktopFileLock(support, QStringLiteral("single-instance.lock")); });
    // The whole message is compared: prefix, full path and the reason in brackets. Here the path
    // itself belongs to the other user; the next test reaches such a file through a link.
    EXPECT_EQ(message, QStringLiteral("无法安全地打开锁文件：%1（文件属于其他用户）").arg(file));
    EXPECT_EQ(mode(file), 0600u);
}

TEST_F(DesktopFileLockTest, RefusesALinkToAFileOfAnotherUser) {
    requireRoot();
    const QString foreign = root.path() + QStringLiteral("/foreign.lock");
    writeFile(foreign, "", 0644);
    ASSERT_EQ(::chown(native(foreign).constData(), kNobody, kNobody), 0);
    ASSERT_TRUE(QDir().mkpath(support));
    makeLink(foreign, file);
    const QString message =
        installationError([&] { DesktopFileLock(support, QStringLiteral("single-instance.lock")); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("无法安全地打开锁文件：") + file)) << message.toStdString();
    // A lock file of this user would have gone from 0644 to 0600. The unchanged mode shows that
    // ownership is checked before permissions are set.
    EXPECT_EQ(mode(foreign), 0644u); // not touched
}

// The reason reads in Chinese, not in the system's words ("Is a directory").
TEST_F(DesktopFileLockTest, RefusesAFolderWithAChineseReason) {
    const QString lock = support + QStringLiteral("/installation.lock");
    ASSERT_TRUE(QDir().mkpath(lock));
    const QString message = installationError([&] { DesktopFileLock(support, QStringLiteral("installation.lock")); });
    EXPECT_EQ(message, QStringLiteral("无法安全地打开锁文件：%1（是文件夹）").arg(lock));
}

TEST_F(DesktopFileLockTest, RefusesAFolderPathThroughAFile) {
    writeFile(root.path() + QStringLiteral("/data"), "a file, not a folder");
    const QString message =
        installationError([&] { DesktopFileLock(support, QStringLiteral("single-instance.lock")); });
    // The message names the level that is in the way, "/data", and not the full support path that
    // was asked for.
    EXPECT_EQ(message, QStringLiteral("无法创建文件夹“%1/data”：不是文件夹").arg(root.path()));
}

TEST_F(DesktopFileLockTest, ASecondOpeningIsHeldOffUntilTheFirstCloses) {
    // Held through a pointer so it can be closed in mid-test. Both openings are in one process,
    // yet they exclude each other, because a flock belongs to the open file description and each
    // object makes its own by opening the file.
    auto first = std::make_unique<DesktopFileLock>(support, QStringLiteral("single-instance.lock"));
    DesktopFileLock second(support, QStringLiteral("single-instance.lock"));
    EXPECT_EQ(first->tryLock(), DesktopFileLock::Lock::Granted);
    EXPECT_EQ(first->tryLock(), DesktopFileLock::Lock::Granted); // the holder may ask again
    EXPECT_EQ(second.tryLock(), DesktopFileLock::Lock::Held);
    first.reset(); // closing releases the lock
    EXPECT_EQ(second.tryLock(), DesktopFileLock::Lock::Granted);
}

TEST_F(DesktopFileLockTest, AnotherProcessHoldsItOff) {
    ASSERT_TRUE(QDir().mkpath(support));
    // Opening the file does not take the lock, so the other process can still get it while this
    // object exists. Just tryLock competes for it, and it reports Held at once instead of waiting.
    DesktopFileLock lock(support, QStringLiteral("single-instance.lock"));
    {
        HeldElsewhere held(file);
        EXPECT_EQ(lock.tryLock(), DesktopFileLock::Lock::Held);
    }
    EXPECT_EQ(lock.tryLock(), DesktopFileLock::Lock::Granted); // the holder ended
}

// ---------------------------------------------------------------------------------------------------------------
// DesktopInstallation

// Records the operations in order as "validate <path>", "stop <all> <keep>", "launch <path>", "trash <path>",
// then runs the hook given for it (which may throw or change the file system). Trash moves the item into a
// trash folder of the test.
struct Recorder {
    // Calls are noted before their hook runs, so an operation that throws still appears as the
    // last entry. Tests compare the whole list, which checks both the order and that nothing
    // further was called.
    QStringList calls;
    QStringList notices; // what each launch was given to show
    QString staged; // what validate was given
    std::function<void(const QString &)> onValidate, onLaunch, onTrash;
    std::function<void(bool, const QString &)> onStop;
    QString trashFolder;

    // The functions hold a pointer to this recorder, so it must outlive the prepare call they are
    // given to. They stand in the order validate, stop, launch, trash.
    DesktopInstallation::Operations operations() {
        return {
            [this](const QString &bundle) {
                calls << QStringLiteral("validate ") + bundle;
                // The staged name contains a random part, so a test can learn it only from here.
                staged = bundle;
                if (onValidate) onValidate(bundle);
            },
            [this](bool all, const QString &keep) {
                calls << QStringLiteral("stop %1 %2").arg(all ? "true" : "false", keep);
                if (onStop) onStop(all, keep);
            },
            [this](const QString &bundle, const QString &notice) {
                calls << QStringLiteral("launch ") + bundle;
                notices << notice;
                if (onLaunch) onLaunch(bundle);
            },
            [this](const QString &item) {
                calls << QStringLiteral("trash ") + item;
                // Runs before the move, so a hook that throws leaves the item where it was, like a
                // trash that is not available.
                if (onTrash) onTrash(item);
                // Named after the number of calls so far, because several trashed bundles share
                // the name 栗舟.app. After validate, stop and launch, the first trashed item becomes
                // "4" and the next "5".
                const QString into = trashFolder + u'/' + QString::number(calls.size());
                if (::rename(native(item).constData(), native(into).constData()) != 0)
                    throw std::runtime_error("trash: " + item.toStdString());
            },
        };
    }
};

class DesktopInstallationTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    // Member order matters from here on: each path is built from ones declared above it, and the
    // installation takes home, system and support.
    QString home = root.path() + QStringLiteral("/home");
    QString system = root.path() + QStringLiteral("/opt");
    QString support = home + QStringLiteral("/.local/share/com.mossgrid.quillnest");
    DesktopInstallation installation{home, system, support, kID, QStringLiteral("栗舟")};

    // The two places an installation can go. The system one is looked at first, the user's one
    // second.
    QString systemBundle = system + QStringLiteral("/栗舟.app");
    QString userApplications = home + QStringLiteral("/Applications");
    QString userBundle = userApplications + QStringLiteral("/栗舟.app");
    QString desktop = home + QStringLiteral("/Desktop");
    QString downloads = home + QStringLiteral("/Downloads");
    QString downloaded = downloads + QStringLiteral("/栗舟.app");
    QString lockFile = support + QStringLiteral("/installation.lock");

    Recorder recorder;

    // The user's Applications, Desktop and Downloads folders are not made here, so a test starts
    // without them unless it puts a bundle there. The failure table calls this again after wiping
    // the root.
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(home));
        ASSERT_TRUE(QDir().mkpath(system));
        recorder.trashFolder = root.path() + QStringLiteral("/Trash");
        ASSERT_TRUE(QDir().mkpath(recorder.trashFolder));
    }

    // The system folder cannot be written: it is not there (root writes everywhere else).
    void systemNotWritable() { ASSERT_TRUE(QDir(system).removeRecursively()); }

    // True means the copy at `source` is the one to go on running; false means another copy was
    // launched in its place.
    bool prepare(const QString &source) { return installation.prepare(source, recorder.operations()); }

    // The installation lock is free again (prepare released it).
    void expectLockReleased() {
        // This is a separate opening of the file, so it would be told Held if prepare had kept its
        // own. It is closed on return, which leaves the lock free for a further prepare.
        DesktopFileLock lock(support, QStringLiteral("installation.lock"));
        EXPECT_EQ(lock.tryLock(), DesktopFileLock::Lock::Granted);
        EXPECT_EQ(mode(lockFile), 0600u);
    }

    QString version(const QString &bundle) {
        return QJsonDocument::fromJson(readFile(bundle + QStringLiteral("/bundle.json")))
            .object()
            .value(QStringLiteral("version"))
            .toString();
    }
};

TEST_F(DesktopInstallationTest, ForThisUser) {
    // The one place where the real home is consulted. The object is just built and its fields
    // read, so nothing is installed.
    const DesktopInstallation mine = DesktopInstallation::forThisUser();
    EXPECT_EQ(mine.home, QDir::homePath());
    EXPECT_EQ(mine.system, QStringLiteral("/opt"));
    EXPECT_EQ(mine.support, QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                QStringLiteral("/com.mossgrid.quillnest"));
    EXPECT_EQ(mine.bundleID, kID);
    EXPECT_EQ(mine.name, QStringLiteral("栗舟"));
}

TEST_F(DesktopInstallationTest, SameResolvesLinksAndStandardizes) {
    makeBundle(systemBundle);
    const QString alias = root.path() + QStringLiteral("/alias");
    makeLink(system, alias);
    // Covers three ways to name one place: through a linked folder, with "." and ".." and a
    // trailing slash (the folder "x" does not exist), and for a path where nothing exists yet. The
    // last must work because a destination is compared before it is installed.
    EXPECT_TRUE(DesktopInstallation::same(systemBundle, alias + QStringLiteral("/栗舟.app")));
    EXPECT_TRUE(DesktopInstallation::same(systemBundle, system + QStringLiteral("/./x/../栗舟.app/")));
    EXPECT_TRUE(DesktopInstallation::same(userBundle, home + QStringLiteral("/./Applications/栗舟.app"))); // absent
    EXPECT_FALSE(DesktopInstallation::same(systemBundle, userBundle));
}

TEST_F(DesktopInstallationTest, Matches) {
    const QString folder = root.path() + QStringLiteral("/items");
    makeBundle(folder + QStringLiteral("/ours.app"));
    makeBundle(folder + QStringLiteral("/other.app"), QStringLiteral("com.example.other"));
    // An identifier of the wrong type, a list instead of an object, text cut off before the
    // closing brace, and an object with no identifier: each must give false, not an error.
    writeFile(folder + QStringLiteral("/number.app/bundle.json"), R"({"identifier": 7})");
    writeFile(folder + QStringLiteral("/array.app/bundle.json"), R"(["com.mossgrid.quillnest"])");
    writeFile(folder + QStringLiteral("/broken.app/bundle.json"), R"({"identifier": "com.mossgrid.quillnest")");
    writeFile(folder + QStringLiteral("/nameless.app/bundle.json"), R"({"version": "2.0"})");
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/empty.app")));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/folder-description.app/bundle.json")));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/fifo-description.app")));
    // Opening a FIFO for reading waits for a writer. A matches() that opened the description
    // without first checking that it is a regular file would hang here.
    ASSERT_EQ(::mkfifo(native(folder + QStringLiteral("/fifo-description.app/bundle.json")).constData(), 0644), 0);
    // The right text in the wrong kind of item: a bundle has to be a folder. The link below leads
    // to a real bundle and is refused all the same, because the item itself must be the folder.
    writeFile(folder + QStringLiteral("/file.app"), R"({"identifier": "com.mossgrid.quillnest"})");
    makeLink(folder + QStringLiteral("/ours.app"), folder + QStringLiteral("/link.app"));

    EXPECT_TRUE(installation.matches(folder + QStringLiteral("/ours.app")));
    for (const char *item : {"other.app", "number.app", "array.app", "broken.app", "nameless.app", "empty.app",
                             "folder-description.app", "fifo-description.app", "file.app", "link.app", "absent.app"}) {
        EXPECT_FALSE(installation.matches(folder + u'/' + QLatin1String(item))) << item;
    }
}

TEST_F(DesktopInstallationTest, DestinationIsTheSystemFolderWhenItIsFreeAndWritable) {
    EXPECT_EQ(installation.destination(), systemBundle);
}

TEST_F(DesktopInstallationTest, DestinationIsTheUsersFolderWhenTheSystemFolderIsNotWritable) {
    systemNotWritable();
    EXPECT_EQ(installation.destination(), userBundle);
}

TEST_F(DesktopInstallationTest, DestinationIsTheUsersFolderWhenTheSystemFolderSitsUnderAFile) {
    writeFile(root.path() + QStringLiteral("/file"), "not a folder");
    installation.system = root.path() + QStringLiteral("/file/opt");
    EXPECT_EQ(installation.destination(), userBundle);
}

TEST_F(DesktopInstallationTest, DestinationIsAnExistingCopyOfThisProduct) {
    makeBundle(userBundle, kID, QStringLiteral("1.0"));
    // An existing copy decides before writability does: with 1.0 in the user's folder, the free
    // and writable system folder is passed over. Once both hold a copy, the system one wins.
    EXPECT_EQ(installation.destination(), userBundle); // the first that exists, though the system is writable
    makeBundle(systemBundle, kID, QStringLiteral("1.0"));
    EXPECT_EQ(installation.destination(), systemBundle);
}

TEST_F(DesktopInstallationTest, DestinationTakenBySomethingElseAtTheSystemCandidate) {
    const QString elsewhere = root.path() + QStringLiteral("/elsewhere");
    makeBundle(elsewhere + QStringLiteral("/ours.app"));
    makeBundle(elsewhere + QStringLiteral("/theirs.app"), QStringLiteral("com.example.other"));
    // Each entry puts something at the system candidate that is not a real folder of this product.
    // Even a link to a genuine copy counts as taken, since replacing it would replace the link and
    // not the copy.
    const std::vector<std::pair<const char *, std::function<void()>>> takers = {
        {"a foreign bundle", [&] { makeBundle(systemBundle, QStringLiteral("com.example.other")); }},
        {"a folder without bundle.json", [&] { QDir().mkpath(systemBundle + QStringLiteral("/bin")); }},
        {"a file", [&] { writeFile(systemBundle, R"({"identifier": "com.mossgrid.quillnest"})"); }},
        {"a link to this product", [&] { makeLink(elsewhere + QStringLiteral("/ours.app"), systemBundle); }},
        {"a link to a foreign bundle", [&] { makeLink(elsewhere + QStringLiteral("/theirs.app"), systemBundle); }},
    };
    for (const auto &[what, take] : takers) {
        SCOPED_TRACE(what);
        // Takes away what the previous entry put there, links and files included, so that each one
        // starts with an empty system folder.
        ASSERT_TRUE(QDir(system).removeRecursively() && QDir().mkpath(system));
        take();
        EXPECT_EQ(installationError([&] { installation.destination(); }), kTaken);
        // The user's own folder is free, and it holds this product: neither counts once the first is taken.
        makeBundle(userBundle);
        EXPECT_EQ(installationError([&] { installation.destination(); }), kTaken);
        ASSERT_TRUE(QDir(userApplications).removeRecursively());
    }
}

TEST_F(DesktopInstallationTest, DestinationTakenAtTheUsersCandidate) {
    systemNotWritable();
    makeBundle(userBundle, QStringLiteral("com.example.other"));
    EXPECT_EQ(installationError([&] { installation.destination(); }), kTaken);
}

TEST_F(DesktopInstallationTest, ADanglingLinkDoesNotTakeTheDestination) {
    // A link that leads nowhere counts as a free place, unlike the links to existing bundles in
    // the test above.
    makeLink(root.path() + QStringLiteral("/nowhere"), systemBundle);
    EXPECT_EQ(installation.destination(), systemBundle);
}

TEST_F(DesktopInstallationTest, Duplicates) {
    // Z is made before A, so the expected order shows sorting by name and not by creation. The
    // hidden bundle, the one without extension, the ".application" one, the foreign one and the
    // link must all be missing from the result.
    makeBundle(system + QStringLiteral("/Z.app"));
    makeBundle(system + QStringLiteral("/A.app"));
    makeBundle(system + QStringLiteral("/Foreign.app"), QStringLiteral("com.example.other"));
    makeBundle(system + QStringLiteral("/.Hidden.app"));
    makeBundle(system + QStringLiteral("/NoExtension"));
    makeBundle(system + QStringLiteral("/Other.application"));
    makeLink(system + QStringLiteral("/A.app"), system + QStringLiteral("/Link.app"));
    makeBundle(userBundle);
    makeBundle(desktop + QStringLiteral("/栗舟 副本.app"));
    writeFile(desktop + QStringLiteral("/notes.app"), "a file");
    makeBundle(downloaded);
    makeBundle(root.path() + QStringLiteral("/mnt/栗舟.app")); // outside the four folders (a mounted image)

    // The excluded item, named through a link to the home folder.
    const QString alias = root.path() + QStringLiteral("/alias");
    makeLink(home, alias);
    // Results come folder by folder: system, user's Applications, Desktop, Downloads. The copy in
    // Applications is left out although it is named through the alias, so exclusion compares
    // resolved paths.
    EXPECT_EQ(installation.duplicates(alias + QStringLiteral("/Applications/栗舟.app")),
              (QStringList{system + QStringLiteral("/A.app"), system + QStringLiteral("/Z.app"),
                           desktop + QStringLiteral("/栗舟 副本.app"), downloaded}));
    // Nothing exists at the excluded path here, so nothing is left out and the user's copy appears
    // between the system and Desktop entries.
    EXPECT_EQ(installation.duplicates(systemBundle),
              (QStringList{system + QStringLiteral("/A.app"), system + QStringLiteral("/Z.app"), userBundle,
                           desktop + QStringLiteral("/栗舟 副本.app"), downloaded}));
}

TEST_F(DesktopInstallationTest, DuplicatesSkipFoldersThatAreNotThere) {
    makeBundle(downloaded);
    ASSERT_TRUE(QDir(system).removeRecursively());
    EXPECT_EQ(installation.duplicates(userBundle), QStringList{downloaded});
    EXPECT_EQ(installation.duplicates(downloaded), QStringList{});
}

// --- prepare: the ways that succeed ---

TEST_F(DesktopInstallationTest, FirstInstallFromDownloads) {
    makeBundle(downloaded);
    // The random part is an upper-case UUID without braces, and the leading dot hides the copy
    // while it is being prepared.
    const QRegularExpression stagedName(
        QStringLiteral("^\\.栗舟-install-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.app$"));
    bool checkedStaged = false;
    recorder.onValidate = [&](const QString &staged) {
        // The copy is staged next to its destination, so the final step can be a rename within one
        // folder instead of a second copy that could stop halfway.
        EXPECT_EQ(QFileInfo(staged).path(), system);
        EXPECT_TRUE(stagedName.match(QFileInfo(staged).fileName()).hasMatch()) << staged.toStdString();
        EXPECT_TRUE(installation.matches(staged));
        EXPECT_EQ(tree(staged), tree(downloaded));
        // The installation lock is held meanwhile.
        DesktopFileLock other(support, QStringLiteral("installation.lock"));
        EXPECT_EQ(other.tryLock(), DesktopFileLock::Lock::Held);
        checkedStaged = true;
    };
    // Taken now because the source is in the trash by the time the installed copy is compared.
    const QStringList original = tree(downloaded);
    // Sets a fixed time in the past, so a copy that stamps its files with the current time is
    // noticed. tree() does not record times, hence the separate check of this one file.
    ASSERT_EQ(::utimensat(AT_FDCWD, native(downloaded + QStringLiteral("/share/locked/inside.txt")).constData(),
                          std::array<timespec, 2>{timespec{1'600'000'000, 0}, timespec{1'600'000'000, 0}}.data(), 0),
              0);
    const QDateTime modified = QFileInfo(downloaded + QStringLiteral("/share/locked/inside.txt")).lastModified();

    EXPECT_FALSE(prepare(downloaded));

    EXPECT_TRUE(checkedStaged);
    // The order protects the user: the copy is validated before anything is stopped, and the
    // source goes last, after the installed copy has been launched.
    EXPECT_EQ(recorder.calls,
              (QStringList{QStringLiteral("validate ") + recorder.staged, QStringLiteral("stop true ") + systemBundle,
                           QStringLiteral("launch ") + systemBundle, QStringLiteral("trash ") + downloaded}));
    EXPECT_FALSE(present(downloaded));
    // The copy is the bundle as it was, links kept as links and modes kept.
    EXPECT_EQ(tree(systemBundle), original);
    EXPECT_TRUE(isLink(systemBundle + QStringLiteral("/lib/libquillnest.so")));
    EXPECT_EQ(linkTarget(systemBundle + QStringLiteral("/lib/libquillnest.so")), QStringLiteral("libquillnest.so.1"));
    EXPECT_EQ(linkTarget(systemBundle + QStringLiteral("/share/outside")),
              QStringLiteral("/nonexistent/quillnest-target"));
    EXPECT_EQ(mode(systemBundle + QStringLiteral("/bin/quillnest")), 0755u);
    EXPECT_EQ(mode(systemBundle + QStringLiteral("/share/readme.txt")), 0444u);
    EXPECT_EQ(mode(systemBundle + QStringLiteral("/share/locked")), 0555u);
    EXPECT_EQ(QFileInfo(systemBundle + QStringLiteral("/share/locked/inside.txt")).lastModified(), modified);
    EXPECT_EQ(leftovers(system), QStringList{});
    expectLockReleased();
}

TEST_F(DesktopInstallationTest, FirstInstallIntoTheUsersFolderWhenTheSystemFolderIsNotWritable) {
    systemNotWritable();
    makeBundle(downloaded);
    EXPECT_FALSE(prepare(downloaded));
    EXPECT_EQ(recorder.calls,
              (QStringList{QStringLiteral("validate ") + recorder.staged, QStringLiteral("stop true ") + userBundle,
                           QStringLiteral("launch ") + userBundle, QStringLiteral("trash ") + downloaded}));
    // The user's Applications folder did not exist before; prepare made it in order to stage
    // there. The missing system folder, in contrast, must not be created.
    EXPECT_EQ(QFileInfo(recorder.staged).path(), userApplications);
    EXPECT_TRUE(installation.matches(userBundle));
    EXPECT_FALSE(present(system));
    EXPECT_EQ(leftovers(userApplications), QStringList{});
}

TEST_F(DesktopInstallationTest, ReplacesAnOlderCopyAndTrashesTheOtherCopies) {
    makeBundle(systemBundle, kID, QStringLiteral("1.0"));
    // A file that 2.0 does not have. It must be gone afterwards, which tells a replacement from a
    // copy merged over the old folder.
    writeFile(systemBundle + QStringLiteral("/share/only-in-1.0"), "old");
    makeBundle(userBundle, kID, QStringLiteral("0.9"));
    makeBundle(downloaded, kID, QStringLiteral("2.0"));
    const QStringList fresh = tree(downloaded);
    recorder.onLaunch = [&](const QString &bundle) {
        // The two traded places in one step: until the new one has started, the older copy waits under the staged name.
        EXPECT_EQ(version(bundle), QStringLiteral("2.0"));
        EXPECT_EQ(leftovers(system), QStringList{QFileInfo(recorder.staged).fileName()});
        EXPECT_EQ(version(recorder.staged), QStringLiteral("1.0"));
    };

    EXPECT_FALSE(prepare(downloaded));

    // The duplicates go in the order duplicates() lists them, after the launch. The replaced 1.0
    // has no trash entry: it ends up under the staged name and is removed from there.
    EXPECT_EQ(recorder.calls,
              (QStringList{QStringLiteral("validate ") + recorder.staged, QStringLiteral("stop true ") + systemBundle,
                           QStringLiteral("launch ") + systemBundle, QStringLiteral("trash ") + userBundle,
                           QStringLiteral("trash ") + downloaded}));
    EXPECT_EQ(tree(systemBundle), fresh);
    EXPECT_EQ(leftovers(system), QStringList{});
    EXPECT_FALSE(present(userBundle));
    EXPECT_FALSE(present(downloaded));
    expectLockReleased();
}

// An administrator's copy in the system folder that this user cannot replace: one as new as the starting copy is
// started instead and nothing is copied; an older one leaves the place to the user's own folder, and the copy
// installed there is told so once.
TEST_F(DesktopInstallationTest, AnAdministratorsCopyIsStartedOrLeftAloneByVersion) {
    // One row per combination of versions. For example, system 1.0 with a downloaded 2.0 installs
    // 2.0 in the user's folder, launches it with a notice and leaves 1.0 in place; with system 3.0
    // the downloaded copy launches the system one and installs nothing.
    struct Case {
        const char *what;
        QString system, own, source; // versions; an empty one is absent
        bool fromDownloads;          // else the source is the user's own copy
        QString launched;            // which copy is started
        QString installed;           // the version in the user's folder afterwards ("" absent)
        bool notice;
    };
    const Case cases[] = {
        {"same version", "2.0", "", "2.0", true, "system", "", false},
        {"newer administrator's copy", "3.0", "", "2.0", true, "system", "", false},
        {"older administrator's copy", "1.0", "", "2.0", true, "own", "2.0", true},
        {"older administrator's copy, older own copy", "1.0", "0.9", "2.0", true, "own", "2.0", true},
        {"running from the own copy over an older one", "1.0", "2.0", "2.0", false, "", "2.0", false},
        {"own copy older than an updated administrator's", "3.0", "2.0", "2.0", false, "system", "", false},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString &folder : {system, userApplications, downloads}) QDir(folder).removeRecursively();
        QDir().mkpath(system);
        // Clears calls, notices and hooks of the last round. The trash folder is numbered per
        // round, since the names inside count calls and would repeat.
        recorder = Recorder{};
        recorder.trashFolder = root.path() + QStringLiteral("/Trash-%1").arg(++round);
        QDir().mkpath(recorder.trashFolder);
        makeBundle(systemBundle, kID, c.system);
        if (!c.own.isEmpty()) makeBundle(userBundle, kID, c.own);
        const QString source = c.fromDownloads ? downloaded : userBundle;
        if (c.fromDownloads) makeBundle(downloaded, kID, c.source);
        // Stands in for missing permissions, which root would not feel: the system copy alone is
        // reported as not replaceable. The system folder itself stays writable, so it is this
        // answer that sends the installation to the user's folder.
        installation.replaceableCheck = [&](const QString &item) { return !DesktopInstallation::same(item, systemBundle); };
        const QStringList adminCopy = tree(systemBundle);

        const bool goesOn = prepare(source);

        const QString launched = c.launched == u"system" ? systemBundle : c.launched == u"own" ? userBundle : QString();
        // prepare returns true in just the row where nothing is launched: the user's own 2.0 is
        // running over an older system copy and simply goes on.
        EXPECT_EQ(goesOn, launched.isEmpty());
        if (!launched.isEmpty()) EXPECT_TRUE(recorder.calls.contains(QStringLiteral("launch ") + launched));
        EXPECT_EQ(tree(systemBundle), adminCopy) << "the administrator's copy is never touched";
        EXPECT_FALSE(recorder.calls.contains(QStringLiteral("trash ") + systemBundle));
        EXPECT_EQ(present(userBundle) ? version(userBundle) : QString(), c.installed);
        if (c.fromDownloads) EXPECT_FALSE(present(downloaded)) << "the downloaded copy goes to the trash";
        const bool noticed = !recorder.notices.isEmpty() && !recorder.notices.first().isEmpty();
        EXPECT_EQ(noticed, c.notice);
        if (noticed) {
            EXPECT_TRUE(recorder.notices.first().contains(QStringLiteral("管理员"))) << recorder.notices.first().toStdString();
            // The notice has to name the version of the system copy, "1.0" in both rows that
            // expect one.
            EXPECT_TRUE(recorder.notices.first().contains(c.system));
        }
        EXPECT_EQ(leftovers(userApplications), QStringList{});
    }
}

TEST_F(DesktopInstallationTest, RunningFromTheDestinationWithoutDuplicates) {
    makeBundle(systemBundle);
    const QStringList before = tree(system);
    EXPECT_TRUE(prepare(systemBundle));
    // With no duplicates there is nothing to trash, so not even stop is called.
    EXPECT_EQ(recorder.calls, QStringList{});
    EXPECT_EQ(tree(system), before);
    EXPECT_EQ(leftovers(system), QStringList{});
    expectLockReleased();
}

// An installation or update swap that was interrupted (killed, power lost) leaves a hidden staged copy; the next
// start clears it, but not a staged update young enough to be a swap under way.
TEST_F(DesktopInstallationTest, AStartClearsWhatInterruptedInstallationsLeft) {
    makeBundle(systemBundle);
    const QString install = system + QStringLiteral("/.栗舟-install-0A1B.app");
    const QString oldUpdate = system + QStringLiteral("/.栗舟-update-0A1B.app");
    const QString freshUpdate = system + QStringLiteral("/.栗舟-update-2C3D.app");
    for (const QString &item : {install, oldUpdate, freshUpdate}) makeBundle(item);
    // 7200 seconds make the age two hours. The time is set after the bundles are made, because
    // adding entries to a folder renews its modification time.
    const timespec twoHoursAgo{::time(nullptr) - 7200, 0};
    const timespec times[2] = {twoHoursAgo, twoHoursAgo};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(oldUpdate).constData(), times, 0), 0);

    EXPECT_TRUE(prepare(systemBundle));
    // This one was made a moment ago and is cleared all the same: age counts for staged updates,
    // not for staged installations.
    EXPECT_FALSE(present(install));
    EXPECT_FALSE(present(oldUpdate));
    EXPECT_TRUE(present(freshUpdate));
    EXPECT_TRUE(present(systemBundle));
    expectLockReleased();
}

// An installation cut off after it moved the old copy aside: the next one puts it back before anything else, so a
// failure of that one still leaves a working copy; when a copy is in place the old one just goes.
TEST_F(DesktopInstallationTest, AnOldCopyAnInterruptedInstallationMovedAsideGoesBackOrGoes) {
    // The staged name with ".previous" added marks the old copy that was moved out of the way.
    const QString aside = system + QStringLiteral("/.栗舟-install-0A1B.app.previous");
    makeBundle(aside, kID, QStringLiteral("1.0"));
    const QStringList old = tree(aside);
    makeBundle(downloaded, kID, QStringLiteral("2.0"));
    // Validation fails, so 2.0 is never put in place. Whatever stands at the destination
    // afterwards must come from the clean-up at the start and not from the installation.
    recorder.onValidate = [](const QString &) { throw InstallationError(QStringLiteral("签名无效")); };

    EXPECT_EQ(installationError([&] { prepare(downloaded); }), QStringLiteral("签名无效"));
    // The destination was empty, so 1.0 went back from its aside name before the copy was made and
    // outlived the failure.
    EXPECT_EQ(tree(systemBundle), old);
    EXPECT_EQ(leftovers(system), QStringList{});

    // Now 1.0 is in place, so the second aside copy, 0.9, is deleted instead of restored. The
    // version check below would show 0.9 if it had replaced the working copy.
    makeBundle(aside, kID, QStringLiteral("0.9"));
    EXPECT_EQ(installationError([&] { prepare(downloaded); }), QStringLiteral("签名无效"));
    EXPECT_EQ(version(systemBundle), QStringLiteral("1.0"));
    EXPECT_EQ(leftovers(system), QStringList{});
}

TEST_F(DesktopInstallationTest, RunningFromTheDestinationTrashesTheDuplicates) {
    makeBundle(systemBundle);
    makeBundle(userBundle, kID, QStringLiteral("1.0"));
    makeBundle(desktop + QStringLiteral("/副本.app"));
    makeBundle(downloaded);
    const QStringList installed = tree(systemBundle);
    // Named through a link: still the destination.
    const QString alias = root.path() + QStringLiteral("/alias");
    makeLink(system, alias);

    EXPECT_TRUE(prepare(alias + QStringLiteral("/栗舟.app")));

    // The first argument of stop is false here, where the caller itself runs from the destination,
    // and true in an installation. The path to keep is the plain one although the source was named
    // through the alias. There is no launch, as the right copy is already running.
    EXPECT_EQ(recorder.calls,
              (QStringList{QStringLiteral("stop false ") + systemBundle, QStringLiteral("trash ") + userBundle,
                           QStringLiteral("trash ") + desktop + QStringLiteral("/副本.app"),
                           QStringLiteral("trash ") + downloaded}));
    EXPECT_EQ(tree(systemBundle), installed);
    EXPECT_FALSE(present(userBundle));
    EXPECT_FALSE(present(downloaded));
    expectLockReleased();
}

TEST_F(DesktopInstallationTest, RunningFromTheDestinationStopsAtTheFirstFailure) {
    makeBundle(systemBundle);
    makeBundle(desktop + QStringLiteral("/副本.app"));
    makeBundle(downloaded);
    // Fails for the Desktop copy only. Downloads comes later in the order, so its copy must still
    // be there and must not appear among the calls.
    recorder.onTrash = [&](const QString &item) {
        if (item.startsWith(desktop)) throw InstallationError(QStringLiteral("废纸篓不可用"));
    };
    EXPECT_EQ(installationError([&] { prepare(systemBundle); }), QStringLiteral("废纸篓不可用"));
    EXPECT_EQ(recorder.calls, (QStringList{QStringLiteral("stop false ") + systemBundle,
                                           QStringLiteral("trash ") + desktop + QStringLiteral("/副本.app")}));
    EXPECT_TRUE(present(downloaded));
    expectLockReleased();
}

TEST_F(DesktopInstallationTest, RunningFromTheDestinationStopFailureIsThrown) {
    makeBundle(systemBundle);
    makeBundle(downloaded);
    recorder.onStop = [](bool, const QString &) { throw InstallationError(kStopTimedOut); };
    EXPECT_EQ(installationError([&] { prepare(systemBundle); }), kStopTimedOut);
    EXPECT_EQ(recorder.calls, QStringList{QStringLiteral("stop false ") + systemBundle});
    // Stopping comes before trashing, so when a copy will not quit, no bundle is removed from
    // under it.
    EXPECT_TRUE(present(downloaded));
}

// --- prepare: the installation lock ---

TEST_F(DesktopInstallationTest, AnotherInstallingCopyHoldsTheLock) {
    makeBundle(downloaded);
    // Made in advance so that the tree taken next already contains it; otherwise the holder would
    // create it and the comparison would report a change.
    writeFile(lockFile, "", 0600); // the lock file itself may be left; it is there before and after
    const QStringList before = tree(home);
    {
        HeldElsewhere held(lockFile);
        EXPECT_EQ(installationError([&] { prepare(downloaded); }), kBusy);
    }
    EXPECT_EQ(recorder.calls, QStringList{});
    EXPECT_EQ(tree(home), before);
    EXPECT_EQ(tree(system), QStringList{});
}

TEST_F(DesktopInstallationTest, TheJustInstalledCopyGoesOnWhileItsInstallerHoldsTheLock) {
    makeBundle(systemBundle);
    makeBundle(downloaded); // the installer's own bundle, which it is about to trash
    // The child creates the lock file but not the folder around it.
    ASSERT_TRUE(QDir().mkpath(support));
    HeldElsewhere held(lockFile);
    // A copy that already runs from the destination does not need the lock to start, so the one
    // that was just launched is not turned away as busy while its installer finishes.
    EXPECT_TRUE(prepare(systemBundle));
    EXPECT_EQ(recorder.calls, QStringList{}); // the duplicates are left to the installer
    EXPECT_TRUE(present(downloaded));
}

TEST_F(DesktopInstallationTest, AnUnsafeLockFileIsRefused) {
    makeBundle(downloaded);
    ASSERT_TRUE(QDir().mkpath(lockFile)); // a folder
    const QString message = installationError([&] { prepare(downloaded); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("无法安全地打开锁文件：") + lockFile)) << message.toStdString();
    EXPECT_EQ(recorder.calls, QStringList{});
    EXPECT_EQ(tree(system), QStringList{});
}

// --- prepare: what each failure leaves behind ---

TEST_F(DesktopInstallationTest, DestinationTakenChangesNothing) {
    makeBundle(downloaded);
    writeFile(systemBundle, "someone else's");
    const QStringList before = tree(root.path());
    EXPECT_EQ(installationError([&] { prepare(downloaded); }), kTaken);
    EXPECT_EQ(recorder.calls, QStringList{});
    EXPECT_EQ(tree(root.path()), before); // not even the lock file is made
}

TEST_F(DesktopInstallationTest, SourceNotThisProductChangesNothing) {
    const QString stranger = downloads + QStringLiteral("/Stranger.app");
    makeBundle(stranger, QStringLiteral("com.example.other"));
    // The link leads to a genuine bundle, but the source has to be a real folder itself. The third
    // source is a path where nothing exists.
    const QString link = downloads + QStringLiteral("/Link.app");
    makeBundle(root.path() + QStringLiteral("/real/栗舟.app"));
    makeLink(root.path() + QStringLiteral("/real/栗舟.app"), link);
    const QStringList before = tree(root.path());
    for (const QString &source : {stranger, link, downloads + QStringLiteral("/Absent.app")}) {
        EXPECT_EQ(installationError([&] { prepare(source); }), kNotThisProduct) << source.toStdString();
    }
    EXPECT_EQ(recorder.calls, QStringList{});
    // The tree includes the support folder, so this also shows that the source is checked before
    // the lock file is made.
    EXPECT_EQ(tree(root.path()), before);
}

TEST_F(DesktopInstallationTest, AParentFolderThatCannotBeMade) {
    systemNotWritable();
    makeBundle(downloaded);
    // The system folder is gone, so the user's folder is the destination, and its parent cannot be
    // made because a file has that name. The error has to leave the file alone and free the lock
    // that was already taken.
    writeFile(userApplications, "a file where the folder should be");
    const QString message = installationError([&] { prepare(downloaded); });
    EXPECT_TRUE(message.startsWith(QStringLiteral("无法创建文件夹“") + userApplications + QStringLiteral("”：")))
        << message.toStdString();
    EXPECT_EQ(recorder.calls, QStringList{});
    EXPECT_EQ(readFile(userApplications), "a file where the folder should be");
    expectLockReleased();
}

// One failure after the copy is made: a setup of the destination, the hooks that fail, the
// error expected, the calls expected, and what the destination holds afterwards.
struct FailureCase {
    const char *name;
    bool olderCopy;                                             // the destination holds version 1.0 first
    std::function<void(Recorder &, const QString &target)> arm; // makes the failure happen
    // A predicate and not a text, because some messages contain a random staged path or a system
    // reason and can be compared only by their beginning.
    std::function<bool(const QString &message)> expectedError;
    QStringList expectedCalls;    // of "validate", "stop", "launch", "trash"
    const char *destinationAfter; // "1.0", "2.0", "absent", or "" for "left as arm made it"
};

TEST_F(DesktopInstallationTest, FailureTable) {
    // Both helpers capture their text by value, since the function they return is called later,
    // when the argument is gone.
    const auto is = [](const QString &expected) {
        return std::function<bool(const QString &)>([expected](const QString &message) { return message == expected; });
    };
    const auto startsWith = [](const QString &prefix) {
        return std::function<bool(const QString &)>(
            [prefix](const QString &message) { return message.startsWith(prefix); });
    };
    const QStringList toStop{"validate", "stop"};
    const QStringList toLaunch{"validate", "stop", "launch"};
    const QStringList all{"validate", "stop", "launch", "trash"};

    const std::vector<FailureCase> cases = {
        {"the copy fails (a FIFO in the bundle)",
         true,
         [&](Recorder &, const QString &) {
             // Added to the source, and neither a file, folder nor link, so the copy gives up on
             // it. The failure comes before validate, hence the empty list of calls.
             ASSERT_EQ(::mkfifo(native(downloaded + QStringLiteral("/share/pipe")).constData(), 0644), 0);
         },
         startsWith(QStringLiteral("无法复制“") + downloaded + QStringLiteral("/share/pipe”：不支持的文件类型")),
         {},
         "1.0"},
        {"the signature check fails",
         true,
         [](Recorder &r, const QString &) {
             r.onValidate = [](const QString &) { throw InstallationError(QStringLiteral("签名无效")); };
         },
         is(QStringLiteral("签名无效")),
         {"validate"},
         "1.0"},
        {"the signature check fails with an error of its own type",
         false,
         [](Recorder &r, const QString &) {
             // An error of a foreign type must reach the caller unchanged, and the staged copy
             // must be cleaned up for it just the same.
             r.onValidate = [](const QString &) { throw std::runtime_error("codesign exited with 1"); };
         },
         is(QStringLiteral("<not an InstallationError>")),
         {"validate"},
         "absent"},
        {"the staged copy is not this product",
         true,
         [](Recorder &r, const QString &) {
             // Changes the copy after it was made from a good source. Expecting an error shows
             // that the identity is checked again after validation and not just on the source.
             r.onValidate = [](const QString &staged) { writeIdentity(staged, QStringLiteral("com.example.other")); };
         },
         is(kNotThisProduct),
         {"validate"},
         "1.0"},
        {"stop times out", true,
         [](Recorder &r, const QString &) {
             r.onStop = [](bool, const QString &) { throw InstallationError(kStopTimedOut); };
         },
         is(kStopTimedOut), toStop, "1.0"},
        {"the destination changed identity", true,
         [](Recorder &r, const QString &) {
             // Stop may take a while, and the destination can change in that time. The identity is
             // therefore read again after it; the stranger found there is kept and the replacement
             // is cancelled.
             r.onStop = [](bool, const QString &target) { writeIdentity(target, QStringLiteral("com.example.other")); };
         },
         is(kChanged), toStop, ""},
        {"the destination became a link", true,
         [&](Recorder &r, const QString &) {
             r.onStop = [&](bool, const QString &target) {
                 // The product itself is moved away and a link to it left in its place. The
                 // identity behind the link is still right, so it is the kind of item that has to
                 // be noticed.
                 const QString moved = root.path() + QStringLiteral("/moved.app");
                 ASSERT_EQ(::rename(native(target).constData(), native(moved).constData()), 0);
                 makeLink(moved, target);
             };
         },
         is(kChanged), toStop, ""},
        {"the move into place fails (the staged copy vanished), with an older copy", true,
         [](Recorder &r, const QString &) {
             r.onStop = [&r](bool, const QString &) { ASSERT_TRUE(QDir(r.staged).removeRecursively()); };
         },
         startsWith(QStringLiteral("无法移动“")), toStop, "1.0"},
        {"the move into place fails (something took the place), with no older copy", false,
         [&](Recorder &r, const QString &) {
             r.onStop = [&](bool, const QString &target) {
                 // The destination was free when it was chosen and is occupied when the move
                 // comes. The move must fail and not overwrite what appeared there, even a link
                 // that leads nowhere.
                 makeLink(root.path() + QStringLiteral("/nowhere"), target);
             };
         },
         startsWith(QStringLiteral("无法移动“")), toStop, ""},
        {"launch fails, with an older copy", true,
         [](Recorder &r, const QString &) {
             // By now 2.0 is in place, so the failure has to swap the two back. With no older
             // copy, as in the next row, the new one is removed and the destination is absent
             // again.
             r.onLaunch = [](const QString &) { throw InstallationError(QStringLiteral("无法启动新版本")); };
         },
         is(QStringLiteral("无法启动新版本")), toLaunch, "1.0"},
        {"launch fails, with no older copy", false,
         [](Recorder &r, const QString &) {
             r.onLaunch = [](const QString &) { throw InstallationError(QStringLiteral("无法启动新版本")); };
         },
         is(QStringLiteral("无法启动新版本")), toLaunch, "absent"},
        {"trashing a duplicate fails", true,
         [](Recorder &r, const QString &) {
             // The new version has already started, so this failure undoes nothing: 2.0 stays
             // installed and the source stays where it is.
             r.onTrash = [](const QString &) { throw InstallationError(QStringLiteral("废纸篓不可用")); };
         },
         is(QStringLiteral("废纸篓不可用")), all, "2.0"},
    };

    for (const FailureCase &row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh tree for each row.
        ASSERT_TRUE(QDir(root.path()).removeRecursively());
        SetUp();
        recorder = Recorder{};
        recorder.trashFolder = root.path() + QStringLiteral("/Trash");
        makeBundle(downloaded, kID, QStringLiteral("2.0"));
        if (row.olderCopy) makeBundle(systemBundle, kID, QStringLiteral("1.0"));
        const QStringList older = tree(systemBundle);
        // Runs before the source tree is taken, as the first row adds its FIFO to the source and
        // the final comparison has to include it.
        row.arm(recorder, systemBundle);
        const QStringList source = tree(downloaded);

        QString message = QStringLiteral("<none>");
        try {
            prepare(downloaded);
        } catch (const InstallationError &error) {
            message = error.message();
        } catch (const std::exception &) {
            message = QStringLiteral("<not an InstallationError>");
        }
        EXPECT_TRUE(row.expectedError(message)) << message.toStdString();

        QStringList kinds;
        // Keeps the first word: "stop true /…/栗舟.app" becomes "stop". The paths are checked
        // separately below.
        for (const QString &call : recorder.calls) kinds << call.section(u' ', 0, 0);
        EXPECT_EQ(kinds, row.expectedCalls);
        for (const QString &call : recorder.calls) {
            // The validate path is random and is skipped. Stop and launch end with the
            // destination, trash with the source, the one duplicate in these rows.
            if (!call.startsWith(QStringLiteral("validate"))) {
                EXPECT_TRUE(call.endsWith(call.startsWith(QStringLiteral("trash")) ? downloaded : systemBundle))
                    << call.toStdString();
            }
        }

        // The staged copy and the previous copy never stay behind.
        EXPECT_EQ(leftovers(system), QStringList{});
        // An empty value matches none of the branches, so those rows leave the destination to
        // arm's own doing. The next test compares it in full for a changed identity.
        const QString after = QString::fromLatin1(row.destinationAfter);
        if (after == u"1.0") {
            EXPECT_EQ(tree(systemBundle), older);
        } else if (after == u"2.0") {
            EXPECT_EQ(version(systemBundle), QStringLiteral("2.0"));
            EXPECT_EQ(tree(systemBundle), source);
        } else if (after == u"absent") {
            EXPECT_FALSE(present(systemBundle));
        }
        EXPECT_EQ(tree(downloaded), source); // the source is trashed last, and that failed or never came
        expectLockReleased();
    }
}

TEST_F(DesktopInstallationTest, ChangedIdentityLeavesTheChangedDestinationAlone) {
    makeBundle(downloaded);
    makeBundle(systemBundle, kID, QStringLiteral("1.0"));
    QStringList changed;
    recorder.onStop = [&](bool, const QString &target) {
        writeIdentity(target, QStringLiteral("com.example.other"), QStringLiteral("9.9"));
        // Taken after the change and inside the hook, so it records the destination as prepare
        // finds it on return from stop.
        changed = tree(target);
    };
    EXPECT_EQ(installationError([&] { prepare(downloaded); }), kChanged);
    EXPECT_EQ(tree(systemBundle), changed);
    EXPECT_EQ(leftovers(system), QStringList{});
}

TEST_F(DesktopInstallationTest, AFailedMoveNamesBothPathsAndTheReason) {
    makeBundle(downloaded);
    makeBundle(systemBundle, kID, QStringLiteral("1.0"));
    recorder.onStop = [&](bool, const QString &) { ASSERT_TRUE(QDir(recorder.staged).removeRecursively()); };
    const QString message = installationError([&] { prepare(downloaded); });
    // The reason is compared in Chinese as well, and the staged path comes from the recorder
    // because its name is random. The removal of the staged copy makes the source of the move the
    // missing file.
    EXPECT_EQ(message, QStringLiteral("无法移动“%1”到“%2”：文件不存在").arg(recorder.staged, systemBundle));
    EXPECT_EQ(version(systemBundle), QStringLiteral("1.0"));
}

} // namespace
