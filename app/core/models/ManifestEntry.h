#pragma once

#include "core/Json.h"

#include <QString>

namespace qn {

// One file or directory of a file message. For a single file the path is the message's name; in a folder
// it is relative to the folder.
struct ManifestEntry {
    QString path;
    qint64 size = 0;
    QString digest; // SHA-256, 64 lowercase hex digits; empty for directories (and uploads not yet arrived)
    bool directory = false;

    static constexpr qint64 maxSize = qint64(1) << 50;

    Json toJson() const;
    // Throws UserError ("文件清单无效" or the path's own failure). With `digestPending` a file may have an empty
    // digest: a browser's upload, whose digest is known only once it has arrived.
    static ManifestEntry fromJson(const Json &json, bool digestPending = false);
};

} // namespace qn
