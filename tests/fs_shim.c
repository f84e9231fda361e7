/* A file system without what icvconv -o prefers, for its tests: preloaded,
 * with ICV_SHIM_NO_TMPFILE set no unnamed file can be made (O_TMPFILE fails
 * with EOPNOTSUPP), and with ICV_SHIM_NO_FALLOCATE set no room can be
 * reserved (fallocate fails with EOPNOTSUPP). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/types.h>

#define SHIM __attribute__((visibility("default")))

static mode_t mode_of(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

// Whether an open with these flags is refused: an unnamed file, when asked.
static int refused(int flags)
{
    if ((flags & O_TMPFILE) != O_TMPFILE || !getenv("ICV_SHIM_NO_TMPFILE"))
        return 0;
    errno = EOPNOTSUPP;
    return 1;
}

SHIM int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (refused(flags))
        return -1;
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

SHIM int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (refused(flags))
        return -1;
    int (*real)(int, const char *, int, ...) = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    return real(dir, path, flags, mode);
}

SHIM int fallocate(int fd, int mode, off_t offset, off_t len)
{
    if (getenv("ICV_SHIM_NO_FALLOCATE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int (*real)(int, int, off_t, off_t) = (int (*)(int, int, off_t, off_t))dlsym(RTLD_NEXT, "fallocate");
    return real(fd, mode, offset, len);
}
