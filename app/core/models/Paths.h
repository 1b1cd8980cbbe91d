#pragma once

#include <QString>

namespace qn {

// Checks a relative path ("/"-separated) that came from a peer or is about to be sent to one, so that
// every segment can be created on any platform. Returns the path unchanged or throws UserError.
QString safeRelative(const QString &path);

// True when `path` lies strictly inside the folder `base`, comparing cleaned absolute paths segment by
// segment ("/x/save2" is not inside "/x/save", nor is "/x/save" itself).
bool isStrictlyWithin(const QString &base, const QString &path);

// The local path of `relative` under the folder `base`. Throws UserError when the path is not valid or
// would not lie strictly inside `base`.
QString localPath(const QString &base, const QString &relative);

} // namespace qn
