/*
 * Guards the file system against relative paths chosen elsewhere. safeRelative judges the text
 * alone, segment by segment, without touching the disk. localPath joins an approved path to the
 * base folder and then tests the joined result with isStrictlyWithin, so both checks must pass
 * before a local path is handed out.
 */
#include "Paths.h"

#include "core/UserError.h"

#include <QDir>
#include <QStringView>

namespace qn {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
char16_t lower(char16_t c) { return c >= 'A' && c <= 'Z' ? char16_t(c + 32) : c; }

// The segment must have at least three characters; isReservedName checks that first.
bool startsWithWord(QStringView segment, const char *word) {
    for (qsizetype i = 0; i < 3; ++i)
        if (lower(segment[i].unicode()) != char16_t(word[i])) return false;
    return true;
}

// con, prn, aux, nul, com1-9, lpt1-9 alone or before a dot, in any letter case.
bool isReservedName(QStringView segment) {
    if (segment.size() < 3) return false;
    qsizetype end = 3;
    if (startsWithWord(segment, "com") || startsWithWord(segment, "lpt")) {
        if (segment.size() < 4 || segment[3] < u'1' || segment[3] > u'9') return false;
        end = 4;
    } else if (!startsWithWord(segment, "con") && !startsWithWord(segment, "prn") && !startsWithWord(segment, "aux") &&
               !startsWithWord(segment, "nul")) {
        return false;
    }
    // "con.txt" has a dot at index 3 and is reserved; "console" has an "s" there and is allowed.
    return segment.size() == end || segment[end] == u'.';
}

bool isPortableSegment(QStringView segment) {
    // Refusing a trailing dot also refuses "." and "..", so no segment can climb out of the
    // folder.
    if (segment.isEmpty() || segment.back() == u'.' || segment.back() == u' ') return false;
    for (const QChar c : segment) {
        switch (c.unicode()) {
        case u'<':
        case u'>':
        case u'|':
        case u'?':
        case u'*':
        case u'"': return false;
        default: break;
        }
    }
    return !isReservedName(segment);
}

} // namespace

QString safeRelative(const QString &path) {
    if (path.isEmpty() || path.size() > 2048 || path.front() == u'/') throw UserError("文件路径无效");
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        // On Windows a backslash separates folders and a colon marks a drive or a stream.
        if (u < 0x20 || u == u'\\' || u == u':') throw UserError("文件路径无效");
    }
    const QStringView view(path);
    qsizetype start = 0;
    while (true) {
        const qsizetype slash = view.indexOf(u'/', start);
        const QStringView segment = view.mid(start, slash < 0 ? -1 : slash - start);
        // "a//b" and "a/" both yield an empty segment, which fails here.
        if (!isPortableSegment(segment)) throw UserError("文件名无法跨平台保存");
        if (slash < 0) break;
        start = slash + 1;
    }
    return path;
}

bool isStrictlyWithin(const QString &base, const QString &path) {
    const QString root = QDir::cleanPath(QDir(base).absolutePath());
    const QString target = QDir::cleanPath(QDir(path).absolutePath());
    // A root such as "/" already ends in a slash; with a second one added, no path would match.
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    return target.size() > prefix.size() && target.startsWith(prefix);
}

QString localPath(const QString &base, const QString &relative) {
    const QString checked = safeRelative(relative);
    QString result = base;
    if (!result.isEmpty() && !result.endsWith(QDir::separator())) result += QDir::separator();
    result += QDir::toNativeSeparators(checked);
    if (!isStrictlyWithin(base, result)) throw UserError("文件路径超出接收位置");
    return result;
}

} // namespace qn
