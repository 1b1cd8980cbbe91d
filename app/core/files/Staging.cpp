/*
 * Fills a cache folder with copies of one file, or of everything under a folder, and lists them as
 * manifest entries. stage() walks the source and a Run handles the items one by one, sharing the
 * buffer and the entry count between them. The first failure throws away the entries and ends the
 * walk; copies already made are not removed here.
 */
#include "Staging.h"

#include "FileWork.h"
#include "core/UserError.h"
#include "core/models/Paths.h"
#include "embedder/SystemErrors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <filesystem>
#include <sys/stat.h>

namespace qn::files {

namespace fs = std::filesystem;

namespace {

constexpr size_t maxEntries = 10000;

Kind kindOf(const fs::file_status &status) {
    switch (status.type()) {
    case fs::file_type::regular: return Kind::file;
    case fs::file_type::directory: return Kind::folder;
    case fs::file_type::not_found: return Kind::missing;
    default: return Kind::other;
    }
}

// A failed walk of the folder, its reason in Chinese.
UserError walkError(const std::error_code &error, const QString &source) {
    // Codes of these two categories are errno values, which can be looked up by number; for others
    // only the message is usable.
    const bool system = error.category() == std::generic_category() || error.category() == std::system_category();
    const QString reason = system ? platform::systemErrorText(error.value())
                                  : platform::systemErrorText(QString::fromLocal8Bit(error.message().c_str()));
    return UserError(reason + QStringLiteral("：") + source);
}

// One staging call on its worker thread: the entries so far, one copy buffer for every file, and the folders
// already made in the cache (a walk lists a folder before what it holds, so most files need no mkpath).
struct Run {
    explicit Run(QString cacheFolder) : cache(std::move(cacheFolder)) {}

    QString cache;
    std::vector<ManifestEntry> entries;
    PieceBuffer buffer;
    QSet<QString> made;

    void makeFolder(const QString &path) {
        if (made.contains(path)) return;
        if (!QDir().mkpath(path)) throw UserError(QStringLiteral("无法创建文件夹：") + path);
        made.insert(path);
    }

    void stageItem(const QString &source, const QString &relative, Kind kind) {
        safeRelative(relative);
        // Folders count as well as files. With 10000 entries held, the next item is refused before
        // anything is made for it.
        if (entries.size() >= maxEntries) throw UserError("单次最多发送 10000 个文件或目录");
        const QString target = localPath(cache, relative);
        if (kind == Kind::folder) {
            makeFolder(target);
            entries.push_back({relative, 0, QString(), true});
        } else if (kind == Kind::file) {
            makeFolder(QFileInfo(target).path());
            // The target must not exist yet, so two items that map to one path fail here. So does
            // a source replaced by a symbolic link since its kind was read.
            const Copied copy = copyAndHash(source, target, buffer);
            entries.push_back({relative, copy.size, copy.digest, false});
        } else {
            // One such item fails the whole call instead of being left out. An item that vanished
            // after it was listed (Kind::missing) ends here too.
            throw UserError("文件夹含符号链接或不支持的文件");
        }
    }
};

} // namespace

Kind kindOf(const QString &path) {
    std::error_code error;
    // `error` needs no look: an absent path gives not_found and so Kind::missing, while a failed
    // query gives a status that falls to Kind::other.
    return kindOf(fs::symlink_status(fs::path(QFile::encodeName(path).toStdString()), error));
}

std::vector<ManifestEntry> stage(const QString &source, const QString &name, bool folder, const QString &cache) {
    Run run(cache);
    if (!folder) {
        run.stageItem(source, name, Kind::file);
        // A member of a local is not moved on return by itself; without std::move the vector would
        // be copied.
        return std::move(run.entries);
    }
    const fs::path root(QFile::encodeName(source).toStdString());
    std::error_code error;
    // With these options the walk does not descend into linked folders, and a folder it may not
    // read is an error, not skipped.
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    if (error) throw walkError(error, source);
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) throw walkError(error, source);
        const fs::directory_entry &item = *walk;
        // For root /a/docs the item /a/docs/x/y.txt becomes x/y.txt; the root's own name is not
        // part of it.
        const QString relative =
            QFile::decodeName(QByteArray::fromStdString(item.path().lexically_relative(root).generic_string()));
        const Kind kind = kindOf(item.symlink_status());
        run.stageItem(QFile::decodeName(QByteArray::fromStdString(item.path().string())), relative, kind);
    }
    // A failed increment turns `walk` into the end iterator, so the loop stops before its own
    // check. Without this one, a partial list would pass for a complete one.
    if (error) throw walkError(error, source);
    return std::move(run.entries);
}

} // namespace qn::files
