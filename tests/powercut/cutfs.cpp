// A FUSE file system over a backing folder that can lose its power.
//
//   cutfs BACKING MOUNTPOINT
//
// Every operation goes straight to the backing folder (so what programs see is what the kernel would show), and
// beside it cutfs keeps what a disk would still hold after a power cut, by POSIX's rules:
// - a file's data is durable as it was at its last fsync / fdatasync (until then a new file is empty);
// - a folder's entries (names, creations, removals, both ends of a rename, links) are durable as they were at
//   the folder's last fsync: a synced file that its folder never synced is not there after a cut;
// - syncfs makes everything durable. The kernel does not pass syncfs on to FUSE, so programs run with
//   libcutfs_sync.so preloaded, which tells the file system through its control file.
// Files and folders not touched since the mount are durable as they are.
//
// The control file "/.cutfs" (not listed): writing "cut" drops everything not durable, so that the backing folder
// holds only what survived, and fails every later operation with EIO (the disk is gone). "cut metadata" is a cut
// just after the file system committed its journal on its own: every folder's entries as they are, but file data
// still only as last synced (a new file renamed into place without fsync is empty). Writing "sync" is a syncfs.
// "arm N" (or "arm N metadata") cuts by itself right after the N-th change from now on (a write, a creation, a
// removal, a rename, a sync…), "arm N renames" after the N-th rename; reading the control file gives
// "live <changes so far> <renames so far>" or "cut".
// A rename becomes durable in both its folders once either of them is synced (as a journal commits it).
// A cut also stops, at once, every program that used the file system (those started by the program that started
// it): as with a real power cut, nothing they still held in memory reaches anyone afterwards.
// Unmount and mount again on the same backing folder to start again on what survived ("restore"). The file system
// unmounts itself when the program that started it ends.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char kControl[] = "/.cutfs";

enum class Kind { File, Folder, Link };

struct Node {
    Kind kind = Kind::File;
    ino_t ino = 0;           // in the backing folder, while it has a name there
    bool captured = false;   // false: durable as the backing folder has it (untouched since the mount)
    std::string data;        // a file's durable bytes, a link's target
    std::map<std::string, uint64_t> entries; // a folder's durable entries
    mode_t mode = 0;                         // its permissions, for when it has no name any more
    std::optional<off_t> truncatedTo;        // cut short since its last sync (a journal commit keeps that)
};

// A rename not yet durable: once one of its two folders is synced, the other one has it too.
struct Move {
    uint64_t node, from, to;
    std::string fromName, toName;
};

struct Handle {
    int fd = -1;
    uint64_t node = 0;
};

struct State {
    std::string backing;
    int root = -1; // the backing folder
    bool cut = false;
    uint64_t nextNode = 1;
    std::unordered_map<uint64_t, Node> nodes;
    std::unordered_map<ino_t, uint64_t> byIno; // names in the backing folder → their node
    std::unordered_map<uint64_t, Handle> handles;
    uint64_t nextHandle = 1;
    std::vector<Move> moves;
    uint64_t changes = 0;   // counted since the mount
    uint64_t renames = 0;
    uint64_t armedAt = 0;   // cut right after this many changes (or renames); 0: not armed
    pid_t starter = 0;      // the program that started this one
    std::set<pid_t> callers; // processes (or threads) that used the file system
    bool armedRenames = false;
    bool armedMetadata = false;
};

State g;

std::string rel(const char *path) { return path[1] ? std::string(path + 1) : std::string("."); }

std::string parentOf(const char *path) {
    std::string p(path);
    const auto slash = p.rfind('/');
    return slash == 0 ? std::string(".") : p.substr(1, slash - 1);
}

bool isControl(const char *path) { return std::strcmp(path, kControl) == 0; }

Kind kindOf(mode_t mode) { return S_ISDIR(mode) ? Kind::Folder : S_ISLNK(mode) ? Kind::Link : Kind::File; }

uint64_t fresh(Kind kind, ino_t ino, bool captured, mode_t mode = 0) {
    const uint64_t id = g.nextNode++;
    Node &node = g.nodes[id];
    node.kind = kind;
    node.ino = ino;
    node.captured = captured;
    node.mode = mode;
    if (ino) g.byIno[ino] = id;
    return id;
}

// The node of what has this stat in the backing folder; first seen, it is as durable as it is.
uint64_t nodeOf(const struct stat &st) {
    const auto found = g.byIno.find(st.st_ino);
    if (found != g.byIno.end()) return found->second;
    return fresh(kindOf(st.st_mode), st.st_ino, false, st.st_mode);
}

std::optional<uint64_t> nodeAt(const std::string &relPath) {
    struct stat st;
    if (::fstatat(g.root, relPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return nodeOf(st);
}

bool readAll(int fd, std::string &out) {
    out.clear();
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buffer, size_t(n));
        at += n;
    }
}

// The bytes of a file open as fd, whatever its open mode (and even when it has no name any more).
bool contentOf(int fd, std::string &out) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    int reader = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (reader < 0 && errno == EACCES && ::fstat(fd, &st) == 0) {
        // A file its owner may only write: readable for a moment, as the disk holds it anyway.
        ::fchmod(fd, (st.st_mode & 07777) | S_IRUSR);
        reader = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
        ::fchmod(fd, st.st_mode & 07777);
    }
    if (reader < 0) return false;
    const bool ok = readAll(reader, out);
    ::close(reader);
    return ok;
}

bool contentAt(const std::string &relPath, std::string &out) {
    const int fd = ::openat(g.root, relPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = readAll(fd, out);
    ::close(fd);
    return ok;
}

std::map<std::string, uint64_t> listing(const std::string &relPath) {
    std::map<std::string, uint64_t> entries;
    const int fd = ::openat(g.root, relPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return entries;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return entries;
    }
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entries[name] = nodeOf(st);
    }
    ::closedir(dir);
    return entries;
}

// Before a folder's entries change: what was durable of it stays as it was.
void keepFolder(const std::string &relPath) {
    const auto id = nodeAt(relPath);
    if (!id) return;
    Node &node = g.nodes[*id];
    if (node.captured) return;
    node.entries = listing(relPath);
    node.captured = true;
}

// Before a file's bytes change or its last name goes.
void keepFile(uint64_t id, const std::string &relPath, int fd = -1) {
    Node &node = g.nodes[id];
    if (node.captured) return;
    struct stat st;
    if ((fd >= 0 ? ::fstat(fd, &st) : ::fstatat(g.root, relPath.c_str(), &st, AT_SYMLINK_NOFOLLOW)) == 0)
        node.mode = st.st_mode;
    if (node.kind == Kind::Link) {
        char target[4096];
        const ssize_t n = ::readlinkat(g.root, relPath.c_str(), target, sizeof target);
        node.data.assign(target, n > 0 ? size_t(n) : 0);
    } else if (node.kind == Kind::File) {
        if (fd >= 0) contentOf(fd, node.data);
        else contentAt(relPath, node.data);
    } else {
        node.entries = listing(relPath);
    }
    node.captured = true;
}

// What has this name may be about to lose it: keep what is durable of it if that is its last name. Returns what
// to forget once the name is gone.
std::optional<uint64_t> losing(const std::string &relPath) {
    struct stat st;
    if (::fstatat(g.root, relPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    const uint64_t id = nodeOf(st);
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return std::nullopt;
    keepFile(id, relPath);
    g.nodes[id].mode = st.st_mode;
    return id;
}

// After the removal did happen: the backing file system may give its number to something new.
void forget(std::optional<uint64_t> id) {
    if (!id) return;
    Node &node = g.nodes[*id];
    if (node.ino) g.byIno.erase(node.ino);
    node.ino = 0;
}

// A change is done: an armed cut may be due.
bool cutPower(bool metadataCommitted);
int counted(int result, bool rename = false) {
    ++g.changes;
    if (rename) ++g.renames;
    if (g.armedAt && (g.armedRenames ? g.renames : g.changes) >= g.armedAt && !g.cut) {
        g.cut = true;
        cutPower(g.armedMetadata);
    }
    return result;
}

// syncfs: everything is durable as it is now; every node starts again as "as the backing folder has it".
void syncAll() {
    g.nodes.clear();
    g.byIno.clear();
    g.moves.clear();
    for (auto &[_, handle] : g.handles) {
        struct stat st;
        if (::fstat(handle.fd, &st) != 0) continue;
        handle.node = st.st_nlink == 0 ? fresh(Kind::File, 0, true) : nodeOf(st);
    }
}

// ---- the cut ------------------------------------------------------------------------------------------------

struct Materializer {
    std::unordered_map<ino_t, std::string> livePath; // backing folder now: inode → a path
    std::unordered_map<uint64_t, std::string> placed; // node → where it was written (hard links)
    std::set<uint64_t> folders;                       // placed already: a folder has one place
    int out = -1;
    bool ok = true;
    bool liveEntries = false; // the journal was committed: folders as they are now

    void walk(const std::string &relPath) {
        for (const auto &[name, id] : listing(relPath)) {
            const std::string child = relPath == "." ? name : relPath + "/" + name;
            struct stat st;
            if (::fstatat(g.root, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            livePath.emplace(st.st_ino, child);
            if (S_ISDIR(st.st_mode)) walk(child);
        }
    }

    void fail(const std::string &what) {
        std::fprintf(stderr, "cutfs: cut: %s: %s\n", what.c_str(), std::strerror(errno));
        ok = false;
    }

    void writeFile(const std::string &to, const std::string &bytes, mode_t mode) {
        const int fd = ::openat(out, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
        if (fd < 0) return fail(to);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                ::close(fd);
                return fail(to);
            }
            done += size_t(n);
        }
        ::close(fd);
    }

    void place(uint64_t id, const std::string &to) {
        const auto already = placed.find(id);
        if (already != placed.end()) {
            if (::linkat(out, already->second.c_str(), out, to.c_str(), 0) != 0) fail(to);
            return;
        }
        Node &node = g.nodes[id];
        std::string from; // its path in the backing folder, while it has one
        struct stat st{};
        if (node.ino) {
            const auto live = livePath.find(node.ino);
            if (live != livePath.end()) {
                from = live->second;
                ::fstatat(g.root, from.c_str(), &st, AT_SYMLINK_NOFOLLOW);
            }
        }
        if (!node.captured && from.empty()) return; // cannot happen: an untouched node keeps its name
        const mode_t mode = from.empty() ? node.mode : st.st_mode;
        switch (node.kind) {
        case Kind::Folder: {
            if (!folders.insert(id).second) return;
            if (::mkdirat(out, to.c_str(), (mode ? mode : 0755) & 07777) != 0) return fail(to);
            const auto entries = node.captured && !liveEntries ? node.entries : listing(from);
            for (const auto &[name, child] : entries) place(child, to + "/" + name);
            return;
        }
        case Kind::Link: {
            std::string target = node.data;
            if (!node.captured) {
                char buffer[4096];
                const ssize_t n = ::readlinkat(g.root, from.c_str(), buffer, sizeof buffer);
                target.assign(buffer, n > 0 ? size_t(n) : 0);
            }
            if (::symlinkat(target.c_str(), out, to.c_str()) != 0) fail(to);
            return;
        }
        case Kind::File: {
            std::string bytes = node.data;
            if (!node.captured && !contentAt(from, bytes)) return fail(from);
            if (liveEntries && node.truncatedTo && size_t(*node.truncatedTo) < bytes.size()) bytes.resize(size_t(*node.truncatedTo));
            writeFile(to, bytes, mode ? mode : 0644);
            placed.emplace(id, to);
            return;
        }
        }
    }
};

int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

// Whether the process (or thread) was started, directly or not, by `ancestor`.
bool descends(pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        FILE *stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!stat) return false;
        char line[1024];
        const bool read = std::fgets(line, sizeof line, stat) != nullptr;
        std::fclose(stat);
        const char *end = read ? std::strrchr(line, ')') : nullptr; // the name may hold spaces and parentheses
        int parent = 0;
        if (!end || std::sscanf(end + 1, " %*c %d", &parent) != 1) return false;
        if (parent == ancestor) return true;
        pid = parent;
    }
    return false;
}

// The power is gone for the programs too.
void stopCallers() {
    for (const pid_t pid : g.callers)
        if (pid != g.starter && pid != ::getpid() && descends(pid, g.starter)) ::kill(pid, SIGKILL);
    g.callers.clear();
}

// Leaves in the backing folder only what was durable.
bool cutPower(bool metadataCommitted) {
    stopCallers();
    struct stat rootStat;
    if (::fstat(g.root, &rootStat) != 0) return false;
    const uint64_t rootNode = nodeOf(rootStat);
    Materializer m;
    m.liveEntries = metadataCommitted;
    m.walk(".");
    const std::string survived = g.backing + ".survived";
    const std::string dropped = g.backing + ".dropped";
    ::nftw(survived.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
    if (::mkdir(survived.c_str(), rootStat.st_mode & 07777) != 0) return false;
    m.out = ::open(survived.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto entries =
        g.nodes[rootNode].captured && !metadataCommitted ? g.nodes[rootNode].entries : listing(".");
    for (const auto &[name, child] : entries) m.place(child, name);
    ::close(m.out);
    if (!m.ok) return false;
    if (::rename(g.backing.c_str(), dropped.c_str()) != 0 || ::rename(survived.c_str(), g.backing.c_str()) != 0)
        return false;
    ::nftw(dropped.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
    std::fprintf(stderr, "cutfs: power cut, %zu nodes kept apart\n", g.nodes.size());
    return true;
}

// ---- operations -----------------------------------------------------------------------------------------------

#define DEAD_IF_CUT()                                   \
    do {                                                \
        if (g.cut) return -EIO;                         \
        g.callers.insert(fuse_get_context()->pid);      \
    } while (0)

int result(int r) { return r == 0 ? 0 : -errno; }

void *fsInit(struct fuse_conn_info *, struct fuse_config *cfg) {
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

int fsGetattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    if (isControl(path)) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
        return 0;
    }
    DEAD_IF_CUT();
    if (fi && fi->fh) return result(::fstat(g.handles[fi->fh].fd, st));
    return result(::fstatat(g.root, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
}

int fsReadlink(const char *path, char *buffer, size_t size) {
    DEAD_IF_CUT();
    const ssize_t n = ::readlinkat(g.root, rel(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int fsMknod(const char *path, mode_t mode, dev_t dev) {
    DEAD_IF_CUT();
    keepFolder(parentOf(path));
    if (::mknodat(g.root, rel(path).c_str(), mode, dev) != 0) return -errno;
    struct stat st;
    if (::fstatat(g.root, rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        fresh(kindOf(st.st_mode), st.st_ino, true, st.st_mode);
    return counted(0);
}

int fsMkdir(const char *path, mode_t mode) {
    DEAD_IF_CUT();
    keepFolder(parentOf(path));
    if (::mkdirat(g.root, rel(path).c_str(), mode) != 0) return -errno;
    struct stat st;
    if (::fstatat(g.root, rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) fresh(Kind::Folder, st.st_ino, true, st.st_mode);
    return counted(0);
}

int fsUnlink(const char *path) {
    DEAD_IF_CUT();
    keepFolder(parentOf(path));
    const auto gone = losing(rel(path));
    if (::unlinkat(g.root, rel(path).c_str(), 0) != 0) return counted(-errno);
    forget(gone);
    return counted(0);
}

int fsRmdir(const char *path) {
    DEAD_IF_CUT();
    keepFolder(parentOf(path));
    const auto gone = losing(rel(path));
    if (::unlinkat(g.root, rel(path).c_str(), AT_REMOVEDIR) != 0) return counted(-errno);
    forget(gone);
    return counted(0);
}

int fsSymlink(const char *target, const char *path) {
    DEAD_IF_CUT();
    keepFolder(parentOf(path));
    if (::symlinkat(target, g.root, rel(path).c_str()) != 0) return -errno;
    struct stat st;
    if (::fstatat(g.root, rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        g.nodes[fresh(Kind::Link, st.st_ino, true, st.st_mode)].data = target;
    return counted(0);
}

std::string nameOf(const char *path) { return std::string(std::strrchr(path, '/') + 1); }

int fsRename(const char *from, const char *to, unsigned int flags) {
    DEAD_IF_CUT();
    keepFolder(parentOf(from));
    keepFolder(parentOf(to));
    const auto fromFolder = nodeAt(parentOf(from)), toFolder = nodeAt(parentOf(to));
    // The moved thing itself keeps its node; only what it replaces loses a name.
    const auto moved = nodeAt(rel(from));
    std::optional<uint64_t> other, gone;
    if (!(flags & RENAME_NOREPLACE) && !(flags & RENAME_EXCHANGE)) {
        struct stat st;
        if (::fstatat(g.root, rel(to).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            struct stat src;
            if (::fstatat(g.root, rel(from).c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0 || src.st_ino != st.st_ino)
                gone = losing(rel(to));
        }
    } else if (flags & RENAME_EXCHANGE) {
        other = nodeAt(rel(to));
    }
    if (::renameat2(g.root, rel(from).c_str(), g.root, rel(to).c_str(), flags) != 0) return counted(-errno, true);
    forget(gone);
    if (moved && fromFolder && toFolder && *fromFolder != *toFolder) {
        g.moves.push_back({*moved, *fromFolder, *toFolder, nameOf(from), nameOf(to)});
        if (other) g.moves.push_back({*other, *toFolder, *fromFolder, nameOf(to), nameOf(from)});
    }
    return counted(0, true);
}

int fsLink(const char *from, const char *to) {
    DEAD_IF_CUT();
    keepFolder(parentOf(to));
    nodeAt(rel(from));
    return counted(result(::linkat(g.root, rel(from).c_str(), g.root, rel(to).c_str(), 0)));
}

int fsChmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
    DEAD_IF_CUT();
    if (fi && fi->fh) return result(::fchmod(g.handles[fi->fh].fd, mode));
    return result(::fchmodat(g.root, rel(path).c_str(), mode, 0));
}

int fsChown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    DEAD_IF_CUT();
    if (fi && fi->fh) return result(::fchown(g.handles[fi->fh].fd, uid, gid));
    return result(::fchownat(g.root, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int fsTruncate(const char *path, off_t size, struct fuse_file_info *fi) {
    DEAD_IF_CUT();
    const auto shortened = [size](Node &node) {
        node.truncatedTo = node.truncatedTo ? std::min(*node.truncatedTo, size) : size;
    };
    if (fi && fi->fh) {
        Handle &h = g.handles[fi->fh];
        keepFile(h.node, {}, h.fd);
        shortened(g.nodes[h.node]);
        return counted(result(::ftruncate(h.fd, size)));
    }
    const auto id = nodeAt(rel(path));
    if (id) {
        keepFile(*id, rel(path));
        shortened(g.nodes[*id]);
    }
    const int fd = ::openat(g.root, rel(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -errno;
    const int r = ::ftruncate(fd, size);
    const int code = errno;
    ::close(fd);
    return counted(r == 0 ? 0 : -code);
}

int fsUtimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
    DEAD_IF_CUT();
    if (fi && fi->fh) return result(::futimens(g.handles[fi->fh].fd, tv));
    return result(::utimensat(g.root, rel(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

uint64_t keepHandle(int fd, uint64_t node) {
    const uint64_t id = g.nextHandle++;
    g.handles[id] = Handle{fd, node};
    return id;
}

int fsOpen(const char *path, struct fuse_file_info *fi) {
    if (isControl(path)) {
        fi->fh = 0;
        fi->direct_io = 1;
        return 0;
    }
    DEAD_IF_CUT();
    const auto id = nodeAt(rel(path));
    if (!id) return -errno;
    if (fi->flags & O_TRUNC) {
        keepFile(*id, rel(path));
        g.nodes[*id].truncatedTo = 0;
    }
    const int fd = ::openat(g.root, rel(path).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = keepHandle(fd, *id);
    return (fi->flags & O_TRUNC) ? counted(0) : 0;
}

int fsCreate(const char *path, mode_t mode, struct fuse_file_info *fi) {
    DEAD_IF_CUT();
    keepFolder(parentOf(path));
    const auto existing = nodeAt(rel(path));
    if (existing && (fi->flags & O_TRUNC)) {
        keepFile(*existing, rel(path));
        g.nodes[*existing].truncatedTo = 0;
    }
    const int fd = ::openat(g.root, rel(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    struct stat st;
    ::fstat(fd, &st);
    fi->fh = keepHandle(fd, existing ? *existing : fresh(Kind::File, st.st_ino, true, st.st_mode));
    return counted(0);
}

int fsRead(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
    if (isControl(path)) {
        const std::string status =
            g.cut ? "cut\n" : "live " + std::to_string(g.changes) + " " + std::to_string(g.renames) + "\n";
        if (size_t(offset) >= status.size()) return 0;
        const size_t n = std::min(size, status.size() - size_t(offset));
        std::memcpy(buffer, status.data() + offset, n);
        return int(n);
    }
    DEAD_IF_CUT();
    const ssize_t n = ::pread(g.handles[fi->fh].fd, buffer, size, offset);
    return n < 0 ? -errno : int(n);
}

int fsWrite(const char *path, const char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
    if (isControl(path)) {
        const std::string command(buffer, size);
        if (command.rfind("cut", 0) == 0) {
            if (g.cut) return int(size);
            g.cut = true;
            return cutPower(command.rfind("cut metadata", 0) == 0) ? int(size) : -EIO;
        }
        DEAD_IF_CUT();
        if (command.rfind("sync", 0) == 0) {
            syncAll();
            return counted(int(size));
        }
        if (command.rfind("arm ", 0) == 0) {
            g.armedRenames = command.find("renames") != std::string::npos;
            g.armedAt = (g.armedRenames ? g.renames : g.changes) + std::strtoull(command.c_str() + 4, nullptr, 10);
            g.armedMetadata = command.find("metadata") != std::string::npos;
            return int(size);
        }
        return -EINVAL;
    }
    DEAD_IF_CUT();
    Handle &h = g.handles[fi->fh];
    keepFile(h.node, {}, h.fd);
    const ssize_t n = ::pwrite(h.fd, buffer, size, offset);
    return counted(n < 0 ? -errno : int(n));
}

int fsStatfs(const char *, struct statvfs *st) {
    DEAD_IF_CUT();
    return result(::fstatvfs(g.root, st));
}

int fsFlush(const char *path, struct fuse_file_info *) {
    if (isControl(path)) return 0;
    DEAD_IF_CUT();
    return 0;
}

int fsRelease(const char *, struct fuse_file_info *fi) {
    const auto found = g.handles.find(fi->fh);
    if (found != g.handles.end()) {
        ::close(found->second.fd);
        g.handles.erase(found);
    }
    return 0;
}

int fsFsync(const char *path, int, struct fuse_file_info *fi) {
    if (isControl(path)) return 0;
    DEAD_IF_CUT();
    Handle &h = g.handles[fi->fh];
    if (::fsync(h.fd) != 0) return -errno;
    Node &node = g.nodes[h.node];
    if (!contentOf(h.fd, node.data)) return -EIO;
    struct stat st;
    if (::fstat(h.fd, &st) == 0) node.mode = st.st_mode;
    node.captured = true;
    node.truncatedTo.reset();
    return counted(0);
}

int fsOpendir(const char *path, struct fuse_file_info *fi) {
    DEAD_IF_CUT();
    const int fd = ::openat(g.root, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = keepHandle(fd, 0);
    return 0;
}

int fsReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info *fi,
              enum fuse_readdir_flags) {
    DEAD_IF_CUT();
    const int fd = ::dup(g.handles[fi->fh].fd);
    if (fd < 0) return -errno;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return -errno;
    }
    ::rewinddir(dir);
    const bool atRoot = std::strcmp(path, "/") == 0;
    while (dirent *entry = ::readdir(dir)) {
        if (atRoot && std::strcmp(entry->d_name, kControl + 1) == 0) continue;
        struct stat st{};
        st.st_ino = entry->d_ino;
        st.st_mode = DTTOIF(entry->d_type);
        if (fill(buffer, entry->d_name, &st, 0, fuse_fill_dir_flags(0))) break;
    }
    ::closedir(dir);
    return 0;
}

int fsFsyncdir(const char *path, int, struct fuse_file_info *fi) {
    DEAD_IF_CUT();
    if (::fsync(g.handles[fi->fh].fd) != 0) return -errno;
    const auto id = nodeAt(rel(path));
    if (!id) return -errno;
    Node &node = g.nodes[*id];
    node.entries = listing(rel(path));
    node.captured = true;
    // Renames into or out of this folder are now durable at their other end too.
    std::vector<Move> pending;
    for (const Move &move : g.moves) {
        if (move.from != *id && move.to != *id) {
            pending.push_back(move);
            continue;
        }
        if (move.from != *id) {
            auto &entries = g.nodes[move.from].entries;
            const auto found = entries.find(move.fromName);
            if (found != entries.end() && found->second == move.node) entries.erase(found);
        }
        if (move.to != *id) g.nodes[move.to].entries[move.toName] = move.node;
    }
    g.moves = std::move(pending);
    return counted(0);
}

int fsAccess(const char *path, int mode) {
    if (isControl(path)) return 0;
    DEAD_IF_CUT();
    return result(::faccessat(g.root, rel(path).c_str(), mode, AT_SYMLINK_NOFOLLOW));
}

int fsFallocate(const char *, int mode, off_t offset, off_t length, struct fuse_file_info *fi) {
    DEAD_IF_CUT();
    Handle &h = g.handles[fi->fh];
    keepFile(h.node, {}, h.fd);
    return counted(result(::fallocate(h.fd, mode, offset, length)));
}

} // namespace

int main(int argc, char *argv[]) {
    // Ends (and unmounts) with the program that started it.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) return 1;
    g.starter = parent;
    if (argc < 3) {
        std::fprintf(stderr, "usage: cutfs BACKING MOUNTPOINT [fuse options]\n");
        return 2;
    }
    char resolved[PATH_MAX];
    if (!::realpath(argv[1], resolved)) {
        std::perror(argv[1]);
        return 1;
    }
    g.backing = resolved;
    g.root = ::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g.root < 0) {
        std::perror(resolved);
        return 1;
    }
    static fuse_operations ops{};
    ops.init = fsInit;
    ops.getattr = fsGetattr;
    ops.readlink = fsReadlink;
    ops.mknod = fsMknod;
    ops.mkdir = fsMkdir;
    ops.unlink = fsUnlink;
    ops.rmdir = fsRmdir;
    ops.symlink = fsSymlink;
    ops.rename = fsRename;
    ops.link = fsLink;
    ops.chmod = fsChmod;
    ops.chown = fsChown;
    ops.truncate = fsTruncate;
    ops.utimens = fsUtimens;
    ops.open = fsOpen;
    ops.create = fsCreate;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.statfs = fsStatfs;
    ops.flush = fsFlush;
    ops.release = fsRelease;
    ops.fsync = fsFsync;
    ops.opendir = fsOpendir;
    ops.readdir = fsReaddir;
    ops.releasedir = fsRelease;
    ops.fsyncdir = fsFsyncdir;
    ops.access = fsAccess;
    ops.fallocate = fsFallocate;
    // One thread, in the foreground: operations happen one at a time, in the order the kernel sends them.
    std::string fsname = "auto_unmount,fsname=cutfs:" + g.backing;
    char *args[] = {argv[0], argv[2], const_cast<char *>("-f"), const_cast<char *>("-s"), const_cast<char *>("-o"),
                    fsname.data(), nullptr};
    return fuse_main(6, args, &ops, nullptr);
}
