#pragma once

#include "core/models/ManifestEntry.h"

#include <QString>

#include <vector>

namespace qn::files {

// What a path is, without following symbolic links.
enum class Kind { missing, file, folder, other };
Kind kindOf(const QString &path);

// Copies `source` into the outbox folder `cache` and describes the copies. A folder contributes every item
// under it (listed without following links, in the order the file system reports), a file itself under
// `name`. Blocking: runs on a worker. Throws UserError.
std::vector<ManifestEntry> stage(const QString &source, const QString &name, bool folder, const QString &cache);

} // namespace qn::files
