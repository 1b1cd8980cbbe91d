#pragma once

#include "core/Json.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace qn {

// Creates the folder and any missing parents, each with mode 0700. Throws UserError.
void makeDataFolder(const QString &folder);

// Replaces the file at `path` atomically: writes `path`.tmp (mode 0600, synced), moves an existing file
// to `path`.backup (deleting the old backup first), then renames the temporary file to `path`.
// Returns an empty text on success, otherwise the failure for the user. Safe to call off the UI thread.
QString writeStateFile(const QString &path, const std::string &text);

// Decodes the text of a state file; a discarded value when it is not JSON. A number beyond the range of double
// is read as an infinity of its sign (the library refuses the whole text), so that the checks of its key
// refuse it like any other invalid value.
Json parseState(const QByteArray &bytes);

// Puts `bytes` at `path` through `path`.tmp, leaving any backup alone. Same result convention.
QString restoreStateFile(const QString &path, const QByteArray &bytes);

} // namespace qn
