// The power-cut file system itself: what a cut keeps and drops, by POSIX's durability rules.

#include "TestSupport.h"
#include "../powercut/CutFs.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn::test {
namespace {

class PowerCutFs : public ::testing::Test {
protected:
    QTemporaryDir temp;
    std::unique_ptr<CutFs> fs;
    QString root;

    void SetUp() override {
        if (const QString why = CutFs::unavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
        fs = std::make_unique<CutFs>(temp.path() + u"/disk"_qs, temp.path() + u"/mnt"_qs);
        if (!fs->mount()) {
            if (fs->refusedBySystem()) GTEST_SKIP() << "FUSE cannot mount here: " << fs->log().toStdString();
            FAIL() << fs->log().toStdString();
        }
        root = fs->mountPoint();
    }

    QByteArray at(const QString &name) const { return (root + u'/' + name).toLocal8Bit(); }

    void write(const QString &name, const QByteArray &bytes, bool sync) {
        const int fd = ::open(at(name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name.toStdString();
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        if (sync) {
            ASSERT_EQ(::fsync(fd), 0);
        }
        ::close(fd);
    }
    void syncFolder(const QString &name = u"."_qs) {
        const int fd = ::open(at(name), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    // Cuts, then mounts again on what survived.
    void cutAndRestore(bool metadataCommitted = false) {
        ASSERT_TRUE(fs->cut(metadataCommitted)) << fs->log().toStdString();
        fs->unmount();
        ASSERT_TRUE(fs->mount()) << fs->log().toStdString();
    }
    bool exists(const QString &name) const { return QFile::exists(root + u'/' + name); }
    QByteArray content(const QString &name) const { return readFile(root + u'/' + name); }
};

TEST_F(PowerCutFs, KeepsWhatWasMadeDurableAndNothingElse) {
    write(u"synced"_qs, "whole", true);
    write(u"empty-then-written"_qs, {}, true);
    syncFolder();
    // After the folder's sync: data without fsync, a file the folder never synced, a write over synced data.
    write(u"empty-then-written"_qs, "not synced", false);
    write(u"never-synced"_qs, "gone", true);
    write(u"synced"_qs, "overwritten", false);
    QDir().mkpath(root + u"/folder"_qs);
    write(u"folder/inside"_qs, "in a folder nobody synced", true);

    cutAndRestore();
    EXPECT_EQ(content(u"synced"_qs), "whole");
    EXPECT_TRUE(exists(u"empty-then-written"_qs));
    EXPECT_EQ(content(u"empty-then-written"_qs), "");
    EXPECT_FALSE(exists(u"never-synced"_qs));
    EXPECT_FALSE(exists(u"folder"_qs));
}

TEST_F(PowerCutFs, ARenameIsEitherUntilItsFolderIsSyncedThenItStays) {
    write(u"a.tmp"_qs, "first", true);
    write(u"b.tmp"_qs, "second", true);
    syncFolder();
    ASSERT_EQ(::rename(at(u"a.tmp"_qs), at(u"a"_qs)), 0);
    ASSERT_EQ(::rename(at(u"b.tmp"_qs), at(u"b"_qs)), 0);
    syncFolder();
    write(u"c.tmp"_qs, "third", true);
    syncFolder();
    ASSERT_EQ(::rename(at(u"c.tmp"_qs), at(u"c"_qs)), 0);

    cutAndRestore();
    EXPECT_EQ(content(u"a"_qs), "first");
    EXPECT_EQ(content(u"b"_qs), "second");
    EXPECT_FALSE(exists(u"a.tmp"_qs));
    // The unsynced rename: one of the two names, with the whole file.
    EXPECT_NE(exists(u"c"_qs), exists(u"c.tmp"_qs));
    EXPECT_EQ(content(exists(u"c"_qs) ? u"c"_qs : u"c.tmp"_qs), "third");
}

TEST_F(PowerCutFs, AfterAJournalCommitNamesStayButUnsyncedDataIsGone) {
    write(u"state"_qs, "old", true);
    syncFolder();
    // Replaced without syncing the new file, and with it: the names are what the journal had, the data what was synced.
    write(u"state.tmp"_qs, "new, never synced", false);
    ASSERT_EQ(::rename(at(u"state.tmp"_qs), at(u"state"_qs)), 0);
    write(u"other.tmp"_qs, "synced", true);
    ASSERT_EQ(::rename(at(u"other.tmp"_qs), at(u"other"_qs)), 0);
    QDir().mkpath(root + u"/made"_qs);

    cutAndRestore(/*metadataCommitted=*/true);
    EXPECT_TRUE(exists(u"state"_qs));
    EXPECT_EQ(content(u"state"_qs), "");
    EXPECT_EQ(content(u"other"_qs), "synced");
    EXPECT_FALSE(exists(u"state.tmp"_qs));
    EXPECT_TRUE(QFileInfo(root + u"/made"_qs).isDir());
}

TEST_F(PowerCutFs, AJournalCommitKeepsATruncationButNotTheUnsyncedWrite) {
    write(u"log"_qs, "old contents", true);
    syncFolder();
    write(u"log"_qs, "new", false); // O_TRUNC, then a write nobody synced
    cutAndRestore(/*metadataCommitted=*/true);
    EXPECT_EQ(content(u"log"_qs), "");
}

TEST_F(PowerCutFs, AFailedRemovalChangesNothingDurable) {
    QDir().mkpath(root + u"/d"_qs);
    syncFolder();
    syncFolder(u"d"_qs);
    write(u"d/x"_qs, "x", true);
    ASSERT_NE(::rmdir(at(u"d"_qs)), 0); // not empty
    syncFolder(u"d"_qs);
    QDir().mkpath(root + u"/e/inside"_qs);
    ASSERT_NE(::rename(at(u"e"_qs), at(u"d"_qs)), 0); // onto a folder that is not empty
    syncFolder(u"d"_qs);

    cutAndRestore();
    EXPECT_EQ(content(u"d/x"_qs), "x");
    EXPECT_FALSE(exists(u"e"_qs));
}

TEST_F(PowerCutFs, AFolderMovedToAnotherFolderIsInOnePlaceOnceEitherIsSynced) {
    QDir().mkpath(root + u"/from/d"_qs);
    QDir().mkpath(root + u"/to"_qs);
    write(u"from/d/f"_qs, "f", true);
    syncFolder(u"from/d"_qs);
    syncFolder(u"from"_qs);
    syncFolder(u"to"_qs);
    syncFolder();
    ASSERT_EQ(::rename(at(u"from/d"_qs), at(u"to/d"_qs)), 0);
    syncFolder(u"to"_qs);
    // A folder moved into what was its own child: the cut must still come out whole.
    QDir().mkpath(root + u"/a/b"_qs);
    syncFolder(u"a"_qs);
    syncFolder();
    ASSERT_EQ(::rename(at(u"a/b"_qs), at(u"b"_qs)), 0);
    ASSERT_EQ(::rename(at(u"a"_qs), at(u"b/a"_qs)), 0);
    syncFolder(u"b"_qs);

    cutAndRestore();
    EXPECT_EQ(content(u"to/d/f"_qs), "f");
    EXPECT_FALSE(exists(u"from/d"_qs));
}

TEST_F(PowerCutFs, WhatSurvivesKeepsItsPermissions) {
    write(u"tool"_qs, "#!/bin/sh\n", true);
    ASSERT_TRUE(QFile::setPermissions(root + u"/tool"_qs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    write(u"secret"_qs, "mine", true);
    ASSERT_TRUE(QFile::setPermissions(root + u"/secret"_qs, QFile::ReadOwner | QFile::WriteOwner));
    syncFolder();
    // Both lose their names without a sync: what the disk has is the old file, as it was.
    write(u"tool.new"_qs, "#!/bin/sh\nexit 1\n", true);
    ASSERT_EQ(::rename(at(u"tool.new"_qs), at(u"tool"_qs)), 0);
    ASSERT_EQ(::unlink(at(u"secret"_qs)), 0);

    cutAndRestore();
    EXPECT_EQ(content(u"tool"_qs), "#!/bin/sh\n");
    const auto mode = [&](const QString &name) {
        struct stat info {};
        return ::stat(at(name), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(mode(u"tool"_qs), 0700u);
    EXPECT_EQ(mode(u"secret"_qs), 0600u);
}

TEST_F(PowerCutFs, AnArmedCutComesRightAfterTheNthChange) {
    const qint64 before = fs->changes();
    ASSERT_GE(before, 0);
    ASSERT_TRUE(fs->arm(3));
    write(u"one"_qs, "1", true);  // create, write, fsync: the third change cuts
    EXPECT_TRUE(fs->isCut());
    EXPECT_LT(::open(at(u"two"_qs), O_WRONLY | O_CREAT, 0644), 0);
    fs->unmount();
    ASSERT_TRUE(fs->mount());
    EXPECT_FALSE(exists(u"one"_qs)); // its folder was never synced
}

TEST_F(PowerCutFs, AReplacedOrRemovedFileStaysAsItWasUntilTheFolderIsSynced) {
    write(u"state"_qs, "old", true);
    write(u"gone"_qs, "still here", true);
    syncFolder();
    // Atomic replacement without the folder's sync, and a removal: the old ones are what the disk has.
    write(u"state.tmp"_qs, "new", true);
    ASSERT_EQ(::rename(at(u"state.tmp"_qs), at(u"state"_qs)), 0);
    ASSERT_EQ(::unlink(at(u"gone"_qs)), 0);
    // The removed file's number may go to a new file: the two must not be mixed up.
    write(u"newcomer"_qs, "new file", true);

    cutAndRestore();
    EXPECT_EQ(content(u"state"_qs), "old");
    EXPECT_EQ(content(u"gone"_qs), "still here");
    EXPECT_FALSE(exists(u"newcomer"_qs));

    // Untouched since this mount, everything is durable; a second cut keeps it.
    write(u"state.tmp"_qs, "newer", true);
    ASSERT_EQ(::rename(at(u"state.tmp"_qs), at(u"state"_qs)), 0);
    syncFolder();
    cutAndRestore();
    EXPECT_EQ(content(u"state"_qs), "newer");
    EXPECT_EQ(content(u"gone"_qs), "still here");
}

TEST_F(PowerCutFs, SyncfsThroughThePreloadedLibraryMakesEverythingDurable) {
    QDir().mkpath(root + u"/deep/er"_qs);
    write(u"deep/er/file"_qs, "all of it", false);
    write(u"top"_qs, "top", false);
    QProcess sync;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"LD_PRELOAD"_qs, CutFs::syncLibrary());
    sync.setProcessEnvironment(environment);
    sync.start(u"sync"_qs, {u"--file-system"_qs, root + u"/deep/er"_qs});
    ASSERT_TRUE(sync.waitForFinished(10000));
    ASSERT_EQ(sync.exitCode(), 0);
    write(u"after"_qs, "too late", true);

    cutAndRestore();
    EXPECT_EQ(content(u"deep/er/file"_qs), "all of it");
    EXPECT_EQ(content(u"top"_qs), "top");
    EXPECT_FALSE(exists(u"after"_qs));
}

TEST_F(PowerCutFs, AfterTheCutEveryOperationFails) {
    write(u"kept"_qs, "kept", true);
    syncFolder();
    const int open = ::open(at(u"kept"_qs), O_RDONLY);
    ASSERT_GE(open, 0);
    ASSERT_TRUE(fs->cut());
    char byte;
    EXPECT_LT(::read(open, &byte, 1), 0);
    EXPECT_LT(::open(at(u"new"_qs), O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(errno, EIO);
    ::close(open);
    fs->unmount();
    // The backing folder holds what survived, and nothing of the cut's own work.
    EXPECT_EQ(readFile(fs->backing() + u"/kept"_qs), "kept");
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{u"disk"_qs, u"mnt"_qs}));
}

} // namespace
} // namespace qn::test
