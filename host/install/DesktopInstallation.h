#pragma once

#include "host/install/InstallationError.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace qn::host {

// Where this product's bundle belongs and how a copy started from elsewhere puts itself there. The
// bundle is a folder "<name>.app" whose bundle.json names the product by "identifier".
struct DesktopInstallation {
    QString home;     // the user's home folder
    QString system;   // "/opt"
    QString support;  // $XDG_DATA_HOME/com.mossgrid.quillnest
    QString bundleID; // "com.mossgrid.quillnest"
    QString name;     // "栗舟"

    // The values for this user (QDir::homePath(), /opt, QStandardPaths GenericDataLocation +
    // "/com.mossgrid.quillnest").
    static DesktopInstallation forThisUser();

    // Both paths with symbolic links resolved and standardized are equal. A path that does not exist is only
    // standardized (made absolute, "." and ".." folded).
    static bool same(const QString &a, const QString &b);
    // Not a symbolic link (lstat; skipped when lstat fails), and a folder whose bundle.json is a JSON object with
    // "identifier" equal to bundleID.
    bool matches(const QString &item) const;
    // The one proper place of the bundle for `source`, the copy starting now: the first of system + "/<name>.app"
    // and home + "/Applications/<name>.app" that exists (a symbolic link counts by what it points to), when it
    // matches; when neither exists, the first if the system folder is writable by the user (access W_OK), else the
    // second. Throws InstallationError("目标位置有其他应用，已保留原文件。") when the first existing candidate does
    // not match. A system copy this user cannot replace (an administrator's) stays the place unless the user's own
    // copy, or the source, is newer: then the user's own folder is.
    QString destination(const QString &source = {}) const;
    // The other copies of this product in system, ~/Applications, ~/Desktop and ~/Downloads: direct, not hidden
    // items with the extension "app", not the same as `excluding`, that match; in folder order, each folder's
    // items sorted by name. Copies this user cannot remove (an administrator's) are left out.
    QStringList duplicates(const QString &excluding) const;

    // Whether this user can move the item away: its folder and the item itself are writable (access W_OK).
    bool replaceable(const QString &item) const;
    // The "version" of the bundle's bundle.json; empty when there is none.
    QString version(const QString &bundle) const;
    // Orders two dotted version texts numerically (an unreadable one counts as the oldest): < 0, 0, > 0.
    static int compareVersions(const QString &a, const QString &b);

    // Tests stand in for access(): they run as root, who may write everywhere.
    std::function<bool(const QString &item)> replaceableCheck;

    struct Operations {
        std::function<void(const QString &bundle)> validate;     // may throw
        std::function<void(bool all, const QString &keep)> stop; // may throw
        // `notice` is a line for the started copy to show its user once; usually empty.
        std::function<void(const QString &bundle, const QString &notice)> launch; // may throw
        std::function<void(const QString &item)> trash;          // may throw
    };
    // true: go on launching; false: a copy was installed (or an administrator's copy that is as new) and started,
    // quit now. Throws InstallationError (or
    // whatever an operation threw) on failure, leaving the file system as it was, or as close to it as each failure
    // allows.
    bool prepare(const QString &source, const Operations &operations) const;
    // Removes, in that folder, the hidden copies an interrupted installation left, and staged updates older than
    // an hour. Called with the installation lock held.
    void sweepStaged(const QString &folder) const;
};

} // namespace qn::host
