/*
 * Loaded with LD_PRELOAD into a test's child process: kills the process with
 * SIGKILL just before its N-th file system call, so that a test can check
 * what a crash at that point leaves on disk.
 *
 * Counting starts when the program calls kill_at_call_arm() (looked up with
 * dlsym, so the program runs unchanged without this library):
 *   KILL_AT_CALL=N     SIGKILL before the N-th call after arming (0: never)
 *   KILL_AT_CALL_LOG=F on a normal exit, write the name of every call made
 *                      after arming to F, one a line
 * Only calls made through the dynamic linker are seen (those of our own
 * libraries and programs), which are the ones a settings writer makes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int armed;
static unsigned long calls;
static unsigned long kill_at;
static char names[4096][16];

static void save_log(void)
{
    const char *path = getenv("KILL_AT_CALL_LOG");
    if (path == NULL || *path == '\0') {
        return;
    }
    FILE *out = fopen(path, "w");
    if (out == NULL) {
        return;
    }
    for (unsigned long i = 0; i < calls && i < sizeof names / sizeof names[0]; ++i) {
        fprintf(out, "%s\n", names[i]);
    }
    fclose(out);
}

void kill_at_call_arm(void)
{
    const char *at = getenv("KILL_AT_CALL");
    kill_at = at != NULL ? strtoul(at, NULL, 10) : 0;
    calls = 0;
    armed = 1;
    atexit(save_log);
}

static void count(const char *name)
{
    if (!armed) {
        return;
    }
    if (calls < sizeof names / sizeof names[0]) {
        strncpy(names[calls], name, sizeof names[0] - 1);
    }
    ++calls;
    if (kill_at != 0 && calls == kill_at) {
        kill(getpid(), SIGKILL);
    }
}

/* The next definition of a function, the library's own (the POSIX form of
 * turning dlsym's result into a function pointer). */
#define NEXT(name, real)                                                                                               \
    __typeof__(&name) real = NULL;                                                                                     \
    *(void **)(&real) = dlsym(RTLD_NEXT, #name)

static mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    count("open");
    NEXT(open, real);
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    count("open");
    NEXT(open64, real);
    return real(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    count("open");
    NEXT(openat, real);
    return real(dir, path, flags, mode);
}

ssize_t read(int fd, void *buffer, size_t size)
{
    count("read");
    NEXT(read, real);
    return real(fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    count("write");
    NEXT(write, real);
    return real(fd, buffer, size);
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    count("write");
    NEXT(pwrite, real);
    return real(fd, buffer, size, offset);
}

int ftruncate(int fd, off_t length)
{
    count("ftruncate");
    NEXT(ftruncate, real);
    return real(fd, length);
}

int fsync(int fd)
{
    count("fsync");
    NEXT(fsync, real);
    return real(fd);
}

int fdatasync(int fd)
{
    count("fdatasync");
    NEXT(fdatasync, real);
    return real(fd);
}

int fchmod(int fd, mode_t mode)
{
    count("fchmod");
    NEXT(fchmod, real);
    return real(fd, mode);
}

int fstat(int fd, struct stat *status)
{
    count("fstat");
    NEXT(fstat, real);
    return real(fd, status);
}

int stat(const char *path, struct stat *status)
{
    count("stat");
    NEXT(stat, real);
    return real(path, status);
}

int lstat(const char *path, struct stat *status)
{
    count("lstat");
    NEXT(lstat, real);
    return real(path, status);
}

int close(int fd)
{
    count("close");
    NEXT(close, real);
    return real(fd);
}

int rename(const char *from, const char *to)
{
    count("rename");
    NEXT(rename, real);
    return real(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    count("rename");
    NEXT(renameat, real);
    return real(from_dir, from, to_dir, to);
}

int unlink(const char *path)
{
    count("unlink");
    NEXT(unlink, real);
    return real(path);
}

int unlinkat(int dir, const char *path, int flags)
{
    count("unlink");
    NEXT(unlinkat, real);
    return real(dir, path, flags);
}
