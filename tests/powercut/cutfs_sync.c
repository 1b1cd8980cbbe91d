// Preloaded into programs that run on cutfs: the kernel does not pass syncfs on to a FUSE file system, so after
// the real syncfs this tells the file system itself, through the control file at its root.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#define FUSE_MAGIC 0x65735546

int syncfs(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    const int result = real(fd);
    if (result != 0) return result;
    struct statfs info;
    if (fstatfs(fd, &info) != 0 || info.f_type != FUSE_MAGIC) return result;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 16);
    if (n <= 0) return result;
    path[n] = '\0';
    // Up from the folder to the file system's root, which holds the control file.
    for (;;) {
        const size_t length = strlen(path);
        char control[PATH_MAX + 16];
        snprintf(control, sizeof control, "%s/.cutfs", length == 1 ? "" : path);
        const int c = open(control, O_WRONLY | O_CLOEXEC);
        if (c >= 0) {
            const ssize_t w = write(c, "sync", 4);
            close(c);
            if (w != 4) {
                errno = EIO;
                return -1;
            }
            return 0;
        }
        char *slash = strrchr(path, '/');
        if (!slash || length == 1) return result;
        if (slash == path) slash[1] = '\0';
        else *slash = '\0';
    }
}
