#pragma once

#include <QString>

namespace qn {

// True for the names phones announce by default: iphone, ipad, ipod, ipod touch (trimmed, any case).
bool isGenericDeviceName(const QString &name);

// The name to show for a device: a generic name is replaced by the model without its trailing " · iOS".
QString detailedDeviceName(const QString &name, const QString &model);

} // namespace qn
