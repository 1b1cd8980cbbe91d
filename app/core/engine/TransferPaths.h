#pragma once

// Where received files are staged and placed: shared by downloads from friends and uploads from browsers.

#include "core/models/ChatMessage.h"

#include <QSet>
#include <QString>

namespace qn::transfer {

bool renamePath(const QString &from, const QString &to);

// Throws UserError when the folder cannot be made.
void makeFolder(const QString &path);

// The message's name in the save folder, or with the id's first 8 digits when that is taken, on disk or by
// another download about to move its result there: "report.pdf" -> "report (1a2b3c4d).pdf". A folder, or a name
// like ".profile", has no extension. Throws UserError when both are taken.
QString freeName(const QString &saveFolder, const ChatMessage &message, const QSet<QString> &reserved);

// The folder in the save folder where a received message's pieces wait until it is placed.
QString stagingOf(const QString &saveFolder, const QString &messageId);

// Removes the save folder's staging folder once nothing waits in it (call on the thread that makes staging folders).
void dropIncomingIfEmpty(const QString &saveFolder);

// The part file of the message's entry `index` in its staging folder.
QString partOf(const QString &staging, size_t index);

// The bytes of a download its staging folder holds: its finished files whole, and what each part file has.
// Blocking: for a worker.
qint64 keptBytes(const QString &staging, const std::vector<ManifestEntry> &entries);

} // namespace qn::transfer
