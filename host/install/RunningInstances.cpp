/*
 * Finds running copies of the application by walking the numbered folders of a proc file system.
 * Each process passes cheap tests first (number, exclusion, owner), then its executable is traced
 * to a bundle whose manifest is read, and last its state is checked. Processes can end at any
 * moment during the walk, so a failed lookup means "not running" or "not ours" and is never
 * reported as an error.
 */
#include "host/install/RunningInstances.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <algorithm>

namespace qn::host {

namespace {

// The state letter in /proc/<pid>/stat, after the parenthesised command name (which may itself hold ") ").
char processState(const QString &procRoot, pid_t pid) {
    QFile file(QStringLiteral("%1/%2/stat").arg(procRoot).arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = file.read(4096);
    // The last ") " ends the name, since only a letter and numbers follow it. In "42 (a) b) S 1"
    // it is at index 8, so the state is the "S" at index 10.
    const qsizetype close = stat.lastIndexOf(") ");
    return close < 0 || close + 2 >= stat.size() ? 0 : stat.at(close + 2);
}

} // namespace

QString bundleOfExecutable(const QString &executable, const QString &bundleID) {
    // A replaced executable reads as "<path> (deleted)"; it still ran from that bundle.
    QString path = executable;
    // 10 is the length of " (deleted)", its leading space included.
    if (path.endsWith(QStringLiteral(" (deleted)"))) path.chop(10);
    const QFileInfo info(path);
    // Only the desktop program: the command-line front end and other tools of a bundle never count.
    if (info.fileName() != u"quillnest" || info.dir().dirName() != u"bin") return {};
    const QString bundle = QFileInfo(info.dir().absolutePath() + QStringLiteral("/..")).canonicalFilePath();
    if (bundle.isEmpty()) return {};
    QFile manifest(bundle + QStringLiteral("/bundle.json"));
    if (!manifest.open(QIODevice::ReadOnly)) return {};
    const QJsonObject json = QJsonDocument::fromJson(manifest.read(65536)).object();
    return json.value(u"identifier").toString() == bundleID ? bundle : QString();
}

QList<RunningInstance> runningInstances(const QString &procRoot, uid_t uid, const QString &bundleID,
                                        const QList<pid_t> &excluded) {
    QList<RunningInstance> found;
    const QStringList entries = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        // Entries such as "self" do not parse as a number and are passed over.
        const pid_t pid = entry.toInt(&number);
        if (!number || pid <= 0 || excluded.contains(pid)) continue;
        const QString folder = procRoot + u'/' + entry;
        struct stat owner {};
        if (::stat(QFile::encodeName(folder).constData(), &owner) != 0 || owner.st_uid != uid) continue;
        const QString executable = QFile::symLinkTarget(folder + QStringLiteral("/exe"));
        if (executable.isEmpty()) continue;
        const QString bundle = bundleOfExecutable(executable, bundleID);
        if (bundle.isEmpty() || !processRunning(procRoot, pid)) continue;
        found.append({pid, bundle});
    }
    // The folder listing is ordered as text, where "1000" comes before "999", so the ids are
    // sorted again as numbers.
    std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.pid < b.pid; });
    return found;
}

// State 0 means the stat file could not be read or parsed, as when the process is gone. Z is a
// zombie and X a dead process; any other letter, stopped ones included, counts as running.
bool processRunning(const QString &procRoot, pid_t pid) {
    const char state = processState(procRoot, pid);
    return state != 0 && state != 'Z' && state != 'X';
}

} // namespace qn::host
