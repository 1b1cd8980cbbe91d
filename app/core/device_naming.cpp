/*
 * Swaps a phone's default name for its model, and falls back to the trimmed name when the model
 * leaves nothing.
 */
#include "device_naming.h"

#include <QRegularExpression>

namespace qn {

bool isGenericDeviceName(const QString &name) {
    const QString key = name.trimmed().toLower();
    return key == u"iphone" || key == u"ipad" || key == u"ipod" || key == u"ipod touch";
}

QString detailedDeviceName(const QString &name, const QString &model) {
    if (!isGenericDeviceName(name)) return name;
    static const QRegularExpression platformTag(QStringLiteral(u"\\s*·\\s*iOS\\s*$"),
                                                QRegularExpression::UseUnicodePropertiesOption);
    QString detailed = model;
    const QRegularExpressionMatch match = platformTag.match(detailed);
    // Model "iPhone 15 · iOS" ends up as "iPhone 15"; a bare "· iOS" becomes empty, so the name is
    // shown.
    if (match.hasMatch()) detailed.remove(match.capturedStart(), match.capturedLength());
    detailed = detailed.trimmed();
    return detailed.isEmpty() ? name.trimmed() : detailed;
}

} // namespace qn
