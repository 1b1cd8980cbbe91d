#include "TransferPaths.h"

#include "core/UserError.h"
#include "core/files/FileWork.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

qint64 keptBytes(const QString &staging, const std::vector<ManifestEntry> &entries) {
    qint64 sum = 0;
    for (size_t index = 0; index < entries.size(); ++index) {
        const ManifestEntry &entry = entries[index];
        if (entry.directory) continue;
        const QFileInfo done(staging + QStringLiteral("/payload/") + entry.path);
        const QFileInfo part(partOf(staging, index));
        if (done.isFile() && done.size() == entry.size)
            sum += entry.size;
        else if (part.isFile())
            sum += std::min(part.size(), entry.size);
    }
    return sum;
}

} // namespace qn::transfer
