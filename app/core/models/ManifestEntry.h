#pragma once

#include "core/Json.h"

#include <QString>

namespace qn {

// One file or directory of a file message. For a single file the path is the message's name; in a folder
// it is relative to the folder.
struct ManifestEntry {
    QString path;
    qint64 size = 0;
    QString digest; // SHA-256, 64 lowercase hex digits; empty for directories
    bool directory = false;

    static constexpr qint64 maxSize = qint64(1) << 50;
    // What a browser's upload carries until it has arrived and its digest is worked out: 64 zeros, a well-formed
    // digest that no content has in practice, so that every version reads the record.
    static QString unknownDigest() { return QString(64, u'0'); }

    Json toJson() const;
    // Throws UserError ("文件清单无效" or the path's own failure).
    static ManifestEntry fromJson(const Json &json);
};

} // namespace qn
