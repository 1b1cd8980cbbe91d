#pragma once

#include <QString>

namespace qn {

// A port kept in a small file of the data folder between runs, so that friends, bookmarks and firewall rules keep
// working. The port a file remembers, or 0 when it holds none (missing, unreadable, not a port).
quint16 rememberedPort(const QString &path);
// Writes it when it differs; losing it only costs a new port next time.
void rememberPort(const QString &path, int port);

} // namespace qn
