#include "TransferPaths.h"

#include "core/UserError.h"
#include "core/files/FileWork.h"

#include <QDir>
#include <QFile>

#include <cstdio>

namespace qn::transfer {

bool renamePath(const QString &from, const QString &to) {
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

void makeFolder(const QString &path) {
    if (!QDir().mkpath(path)) throw UserError(QStringLiteral("无法创建文件夹：") + path);
}

// The message's name in the save folder, or with the id's first 8 digits when that is taken, on disk or by
// another download about to move its result there: "report.pdf" -> "report (1a2b3c4d).pdf". A folder, or a name
// like ".profile", has no extension.
QString freeName(const QString &saveFolder, const ChatMessage &message, const QSet<QString> &reserved) {
    const auto taken = [&](const QString &path) { return reserved.contains(path) || files::occupied(path); };
    const QString wanted = saveFolder + u'/' + message.name;
    if (!taken(wanted)) return wanted;
    const qsizetype dot = message.folder ? -1 : message.name.lastIndexOf(u'.');
    const QString base = dot > 0 ? message.name.left(dot) : message.name;
    const QString extension = dot > 0 ? message.name.mid(dot) : QString();
    const QString other = saveFolder + u'/' + base + QStringLiteral(" (") + message.id.left(8) + u')' + extension;
    if (taken(other)) throw UserError("接收位置已有同名文件，请更换保存位置");
    return other;
}

QString stagingOf(const QString &saveFolder, const QString &messageId) {
    return saveFolder + QStringLiteral("/.quillnest-incoming/") + messageId;
}

void dropIncomingIfEmpty(const QString &saveFolder) {
    QDir(saveFolder).rmdir(QStringLiteral(".quillnest-incoming")); // refused while anything is in it
}

QString partOf(const QString &staging, size_t index) {
    return staging + QStringLiteral("/parts/") + QString::number(index) + QStringLiteral(".part");
}

} // namespace qn::transfer
