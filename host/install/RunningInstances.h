#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

// Other running copies of the app: processes of this user whose executable is the desktop program of a bundle of
// ours.
namespace qn::host {

struct RunningInstance {
    pid_t pid = 0;
    QString bundle; // the bundle folder the executable runs from, symlinks resolved
};

// The bundle folder a desktop program belongs to: for an executable bin/quillnest, the parent of bin/ when that holds
// a bundle.json whose "identifier" is `bundleID`; empty otherwise (quillnest-cli and other tools included).
QString bundleOfExecutable(const QString &executable, const QString &bundleID);

// The processes under `procRoot` (normally /proc) owned by `uid` whose executable lies in a bundle with
// `bundleID`, in process-id order, without `excluded` ones and without zombies.
QList<RunningInstance> runningInstances(const QString &procRoot, uid_t uid, const QString &bundleID,
                                        const QList<pid_t> &excluded);

// Whether the process still runs (exists and is not a zombie).
bool processRunning(const QString &procRoot, pid_t pid);

} // namespace qn::host
