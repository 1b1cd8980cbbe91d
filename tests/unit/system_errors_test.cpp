/*
 * Checks that systemErrorText turns system and Qt failures into short Chinese sentences, whether
 * it is given an errno value or an English text. A table of errno values drives both forms, and
 * further tables cover Qt's own wordings, prefixes and texts that must stay as they are. The last
 * test provokes real failures through Qt classes and feeds their errorString through the same
 * function, so a changed wording in Qt would show up there.
 */
#include "embedder/SystemErrors.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <locale.h>
#include <string.h>

using qn::platform::systemErrorText;

namespace {

// The system's sentence for `value` as the C locale words it, which is what Qt and strerror give us here.
QString englishFor(int value) {
    const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    // The returned text may become invalid once the locale is freed, so it is copied into a
    // QString before freelocale.
    const QString text = QString::fromUtf8(::strerror_l(value, c));
    ::freelocale(c);
    return text;
}

struct Case {
    int value;
    const char *chinese;
};

const Case kCases[] = {
    {EISDIR, "是文件夹"},
    {EACCES, "没有权限"},
    {EPERM, "没有权限"},
    {ENOENT, "文件不存在"},
    {ENOSPC, "磁盘空间不足"},
    {EDQUOT, "磁盘空间不足"},
    {EROFS, "只读文件系统"},
    {ENOTDIR, "不是文件夹"},
    {EEXIST, "已存在"},
    {ENAMETOOLONG, "文件名太长"},
    {ELOOP, "符号链接层数太多"},
    {EMFILE, "打开的文件太多"},
    {ENFILE, "打开的文件太多"},
    {EIO, "读写出错（输入/输出错误）"},
    {EBUSY, "设备或资源正忙"},
    {ETXTBSY, "程序文件正在运行，无法修改"},
    {EXDEV, "不能跨文件系统移动"},
    {ENOTEMPTY, "文件夹不是空的"},
    {ECONNREFUSED, "连接被拒绝"},
    {ETIMEDOUT, "连接超时"},
    {EHOSTUNREACH, "无法连接到对方主机"},
    {ENETUNREACH, "网络不可达"},
    {EADDRINUSE, "地址或端口已被占用"},
};

// Every value reads in Chinese, by its number and by the system's sentence for it alike.
TEST(SystemErrors, CommonErrnoValuesReadInChineseByNumberAndByText) {
    for (const Case &item : kCases) {
        // Both checks below share this trace, so a failure names the English sentence of the value
        // concerned.
        SCOPED_TRACE(englishFor(item.value).toStdString());
        EXPECT_EQ(systemErrorText(item.value), QString::fromUtf8(item.chinese));
        EXPECT_EQ(systemErrorText(englishFor(item.value)), QString::fromUtf8(item.chinese));
    }
}

// A number without a translation is kept, negative ones included, while 0 carries no error and
// reads as unknown. The English form "Unknown error 4242" must give the same result as the number
// 4242.
TEST(SystemErrors, UnknownValuesKeepTheirNumber) {
    EXPECT_EQ(systemErrorText(4242), QStringLiteral("系统错误 4242"));
    EXPECT_EQ(systemErrorText(-3), QStringLiteral("系统错误 -3"));
    EXPECT_EQ(systemErrorText(0), QStringLiteral("未知错误"));
    EXPECT_EQ(systemErrorText(QStringLiteral("Unknown error 4242")), QStringLiteral("系统错误 4242"));
}

TEST(SystemErrors, TextsQtAndTheSystemGiveReadInChinese) {
    const std::pair<const char *, const char *> cases[] = {
        {"No such file or directory", "文件不存在"},
        {"Permission denied", "没有权限"},
        {"Is a directory", "是文件夹"},
        {"No space left on device", "磁盘空间不足"},
        {"Read-only file system", "只读文件系统"},
        {"  Read-only file system\n", "只读文件系统"},
        {"Unknown error", "未知错误"},
        {"", "未知错误"},
        {"Process failed to start", "程序无法启动"},
        {"file to open is a directory", "是文件夹"},
        {"Filename refers to a directory", "是文件夹"},
        {"The bound address is already in use", "地址或端口已被占用"},
        {"execvp: No such file or directory", "文件不存在"},
        {"execve: Permission denied", "没有权限"},
        {"Resource error (fork failure): Cannot allocate memory", "系统资源不足，程序无法启动：内存不足"},
    };
    // Besides plain sentences, the table holds one with surrounding white space, some with an
    // execvp or execve prefix that is dropped, and one in two parts that are translated separately
    // and joined.
    for (const auto &[english, chinese] : cases)
        EXPECT_EQ(systemErrorText(QString::fromUtf8(english)), QString::fromUtf8(chinese)) << english;
}

TEST(SystemErrors, UnknownTextsPassThroughUnchanged) {
    // "No such file" is only the start of a known sentence and must not match it. An unknown text
    // after "execvp: " keeps its prefix too.
    for (const char *text : {"Disk quota wobbled", "execvp: something nobody knows", "设备已拔出", "No such file"})
        EXPECT_EQ(systemErrorText(QString::fromUtf8(text)), QString::fromUtf8(text));
}

// What Qt itself reports for real failures, as the file cards, settings and start-up show it.
TEST(SystemErrors, RealQtFailuresReadInChinese) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));

    QFile reading(folder);
    EXPECT_FALSE(reading.open(QIODevice::ReadOnly));
    EXPECT_EQ(systemErrorText(reading.errorString()), QStringLiteral("是文件夹"))
        << reading.errorString().toStdString();

    QFile appending(folder);
    EXPECT_FALSE(appending.open(QIODevice::WriteOnly | QIODevice::Append));
    EXPECT_EQ(systemErrorText(appending.errorString()), QStringLiteral("是文件夹"));

    // The parent folder "gone" was never made, so opening fails with ENOENT.
    QFile missing(root.filePath(QStringLiteral("gone/file")));
    EXPECT_FALSE(missing.open(QIODevice::ReadOnly));
    EXPECT_EQ(systemErrorText(missing.errorString()), QStringLiteral("文件不存在"));

    QSaveFile saving(folder);
    EXPECT_FALSE(saving.open(QIODevice::WriteOnly));
    EXPECT_EQ(systemErrorText(saving.errorString()), QStringLiteral("是文件夹"));

    QFile full(QStringLiteral("/dev/full"));
    // Writes to /dev/full fail with ENOSPC. Unbuffered makes the failure appear in write itself;
    // with a buffer the five bytes would be accepted and fail later, at the flush. Where the
    // device cannot be opened, this check is skipped.
    if (full.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        EXPECT_EQ(full.write("bytes", 5), -1);
        EXPECT_EQ(systemErrorText(full.errorString()), QStringLiteral("磁盘空间不足"));
    }

    QProcess process;
    process.start(root.filePath(QStringLiteral("no-such-program")));
    EXPECT_FALSE(process.waitForStarted());
    EXPECT_EQ(systemErrorText(process.errorString()), QStringLiteral("文件不存在"))
        << process.errorString().toStdString();

    QTcpServer first, second;
    // Without a port the system picks a free one, so the second server can ask for exactly that
    // port and be sure to collide.
    ASSERT_TRUE(first.listen(QHostAddress::LocalHost));
    EXPECT_FALSE(second.listen(QHostAddress::LocalHost, first.serverPort()));
    EXPECT_EQ(systemErrorText(second.errorString()), QStringLiteral("地址或端口已被占用"));
}

} // namespace
