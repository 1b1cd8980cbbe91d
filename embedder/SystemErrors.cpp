/*
 * Turns errno values and the error texts of the system and Qt into Chinese. A number is looked up
 * in kReasons; a text is tried whole through known(), then without one of Qt's prefixes, then
 * without a leading call name, and is otherwise returned unchanged. The text table is built from
 * kReasons too, so a row added there serves both ways in. Qt's sentences match only word for word.
 */
#include "embedder/SystemErrors.h"

#include <QHash>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <locale.h>
#include <optional>
#include <string.h>
#include <utility>

namespace qn::platform {

namespace {

// One errno value and its UTF-8 text. Several values may share a text, but a value should have one
// row: chineseFor() takes the first, while the table in knownTexts() keeps the last. On Linux
// EWOULDBLOCK equals EAGAIN, so it needs no row of its own.
struct Reason {
    int value;
    const char *text;
};

// The errno values a person meets when files are written, programs started and sockets opened.
constexpr Reason kReasons[] = {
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
    {EFBIG, "文件太大"},
    {ENOMEM, "内存不足"},
    {EINVAL, "参数无效"},
    {EAGAIN, "资源暂时不可用"},
    {EINTR, "操作被中断"},
    {EBADF, "文件描述符无效"},
    {ENODEV, "没有这个设备"},
    {ENXIO, "没有这个设备或地址"},
    {ENOEXEC, "不是可执行的程序"},
    {E2BIG, "参数太长"},
    {ENOSYS, "系统不支持该操作"},
    {EOPNOTSUPP, "不支持该操作"},
    {ESTALE, "网络文件已失效"},
    {ENOLCK, "没有可用的文件锁"},
    {ECANCELED, "操作已取消"},
    {ECONNREFUSED, "连接被拒绝"},
    {ECONNRESET, "连接被对方重置"},
    {ECONNABORTED, "连接被中止"},
    {EPIPE, "连接已断开"},
    {ENOTCONN, "尚未连接"},
    {ETIMEDOUT, "连接超时"},
    {EHOSTUNREACH, "无法连接到对方主机"},
    {EHOSTDOWN, "对方主机已关闭"},
    {ENETUNREACH, "网络不可达"},
    {ENETDOWN, "网络已断开"},
    {EADDRINUSE, "地址或端口已被占用"},
    {EADDRNOTAVAIL, "地址不可用"},
};

// Qt's own sentences (QFile, QSaveFile, QProcess, QTcpServer), untranslated as Qt gives them without a translator.
constexpr std::pair<const char *, const char *> kQtSentences[] = {
    {"Unknown error", "未知错误"},
    {"file to open is a directory", "是文件夹"},
    {"Filename refers to a directory", "是文件夹"},
    {"Destination file exists", "目标文件已存在"},
    {"Writing canceled by application", "写入已取消"},
    {"Partial write. Partition full?", "只写入了一部分，磁盘可能已满"},
    {"device not open", "文件没有打开"},
    {"Process failed to start", "程序无法启动"},
    {"Process crashed", "程序异常结束"},
    {"Process operation timed out", "程序操作超时"},
    {"Error reading from process", "读取程序输出时出错"},
    {"Error writing to process", "向程序写入时出错"},
    {"No program defined", "没有指定要运行的程序"},
    {"The bound address is already in use", "地址或端口已被占用"},
    {"Another socket is already listening on the same port", "地址或端口已被占用"},
    {"The address is not available", "地址不可用"},
    {"The address is protected", "没有权限使用该地址"},
    {"Network unreachable", "网络不可达"},
    {"Host unreachable", "无法连接到对方主机"},
    {"Network operation timed out", "网络操作超时"},
    {"The remote host closed the connection", "对方关闭了连接"},
    {"Out of resources", "系统资源不足"},
    {"Unsupported socket operation", "不支持的网络操作"},
    {"Protocol type not supported", "不支持的协议类型"},
    {"Temporary error", "暂时出错，请重试"},
    {"Network error", "网络出错"},
};

// Qt's sentences that end with a system reason: the reason follows the Chinese.
constexpr std::pair<const char *, const char *> kQtPrefixes[] = {
    {"Resource error (fork failure): ", "系统资源不足，程序无法启动："},
    {"Child process set up failed: ", "程序启动准备失败："},
};

// Returns null for a value without a row, 0 included; the callers choose the fallback.
const char *chineseFor(int value) {
    for (const Reason &reason : kReasons)
        if (reason.value == value) return reason.text;
    return nullptr;
}

// The system's sentences as the C locale words them, each with its Chinese, and Qt's own.
const QHash<QString, QString> &knownTexts() {
    // Built once, on the first call. Qt's sentences go in last and so win over a system text with
    // the same words.
    static const QHash<QString, QString> texts = [] {
        QHash<QString, QString> table;
        // A locale object of its own gives the English words without changing the locale of the
        // process. If it cannot be made, the table holds only Qt's sentences and
        // chineseForLocalText() still recognises the system's reasons.
        const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        for (const Reason &reason : kReasons) {
            const char *english = c ? ::strerror_l(reason.value, c) : nullptr;
            if (english) table.insert(QString::fromUtf8(english), QString::fromUtf8(reason.text));
        }
        // Freed only now, because the texts from strerror_l may belong to the locale; the table
        // holds its own copies.
        if (c) ::freelocale(c);
        for (const auto &[english, chinese] : kQtSentences)
            table.insert(QString::fromUtf8(english), QString::fromUtf8(chinese));
        return table;
    }();
    return texts;
}

// The text in the process's own locale, for a system that already words its reasons in another language.
const char *chineseForLocalText(const QString &text) {
    // The GNU strerror_r may return a fixed string and leave the buffer untouched, so the returned
    // pointer is read, not the buffer. Nothing is cached, so the words follow the locale in force
    // at each call.
    for (const Reason &reason : kReasons) {
        char buffer[256];
        if (QString::fromLocal8Bit(::strerror_r(reason.value, buffer, sizeof buffer)) == text) return reason.text;
    }
    return nullptr;
}

// Matches the whole text only, cheapest test first. An empty result means the text is not known,
// so the caller can try cutting something off its front.
std::optional<QString> known(const QString &text) {
    const auto &texts = knownTexts();
    if (const auto found = texts.constFind(text); found != texts.cend()) return *found;
    if (const char *chinese = chineseForLocalText(text)) return QString::fromUtf8(chinese);
    // glibc's words for a value it has no text for.
    static const QRegularExpression unknownValue(QStringLiteral("^Unknown error (-?\\d+)$"));
    // "Unknown error 9999" becomes "系统错误 9999". Digits too large for an int convert to 0 and give
    // "未知错误".
    if (const auto match = unknownValue.match(text); match.hasMatch())
        return systemErrorText(match.captured(1).toInt());
    return std::nullopt;
}

} // namespace

QString systemErrorText(int errnoValue) {
    if (const char *chinese = chineseFor(errnoValue)) return QString::fromUtf8(chinese);
    // Zero is no error number, so it gets the general words instead of "系统错误 0".
    if (errnoValue == 0) return QStringLiteral("未知错误");
    return QStringLiteral("系统错误 %1").arg(errnoValue);
}

QString systemErrorText(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("未知错误");
    if (auto chinese = known(trimmed)) return *chinese;
    // The rest is translated by the same function, and each round has a shorter text, so it ends.
    // "Child process set up failed: Permission denied" becomes "程序启动准备失败：没有权限"; an unknown rest
    // follows the Chinese as it came.
    for (const auto &[english, chinese] : kQtPrefixes) {
        const QString prefix = QString::fromUtf8(english);
        if (trimmed.startsWith(prefix)) return QString::fromUtf8(chinese) + systemErrorText(trimmed.mid(prefix.size()));
    }
    // "execvp: No such file or directory": the call that failed says nothing to a person, its reason does.
    static const QRegularExpression call(QStringLiteral("^[a-z_][a-z0-9_]*: (.+)$"));
    // Only one call name is cut off, and only when the reason behind it is known. Otherwise the
    // text falls through whole, so the call name is not lost.
    if (const auto match = call.match(trimmed); match.hasMatch())
        if (auto chinese = known(match.captured(1))) return *chinese;
    // The text as given, not the trimmed copy.
    return text;
}

QString fileOfAnotherUserText() { return QStringLiteral("文件属于其他用户"); }

} // namespace qn::platform
