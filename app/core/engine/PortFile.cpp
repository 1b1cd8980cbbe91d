/*
 * Keeps a port as decimal text, with 0 standing for anything unusable.
 */
#include "PortFile.h"

#include <QFile>
#include <QSaveFile>

namespace qn {

quint16 rememberedPort(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    bool ok = false;
    const uint port = file.read(16).trimmed().toUInt(&ok);
    return ok && port >= 1 && port <= 65535 ? quint16(port) : 0;
}

void rememberPort(const QString &path, int port) {
    if (rememberedPort(path) == port) return;
    // QSaveFile replaces the old file only on commit, so a write that fails leaves the earlier
    // port readable.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::number(port) + '\n');
        file.commit();
    }
}

} // namespace qn
