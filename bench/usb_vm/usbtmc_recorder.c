/*
 * Loaded with LD_PRELOAD into the benchmark's recording pass: writes every
 * write(), read() and ioctl() on a usbtmc node (character device, major
 * 180) made between usbtmc_recorder_start() and usbtmc_recorder_stop() to a
 * file, so that the bare loop can make exactly the same calls. The program
 * finds the two functions with dlsym and runs unchanged without this library.
 *
 * One record per call, native byte order:
 *   u32 kind (1 write, 2 read, 3 ioctl), u32 argument bytes that follow,
 *   u64 request (ioctl) or size asked for (write, read), i64 result, i32 errno,
 *   u32 microseconds from the start of recording to the call's return,
 *   then for a write the bytes written, for an ioctl the bytes its argument
 *   pointed to before the call (_IOC_SIZE of the request, when not null).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "usbtmc_record.h"

static FILE *log_file;
static struct timespec began;
static int failed;

/* The real calls, looked up on first use (through a void * store, ISO C not
 * allowing a cast from dlsym's result to a function pointer). */

static int is_usbtmc(int fd) {
    struct stat st;
    return log_file != NULL && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == USBTMC_RECORD_MAJOR;
}

static void save(uint32_t kind, uint64_t what, int64_t result, int error, const void *bytes, uint32_t count) {
    struct usbtmc_record record;
    memset(&record, 0, sizeof record);
    record.kind = kind;
    record.bytes = count;
    record.what = what;
    record.result = result;
    record.error = error;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    record.at_us = (uint32_t)((now.tv_sec - began.tv_sec) * 1000000 + (now.tv_nsec - began.tv_nsec) / 1000);
    if (fwrite(&record, sizeof record, 1, log_file) != 1 || (count > 0 && fwrite(bytes, count, 1, log_file) != 1)) {
        failed = 1;
    }
}

int usbtmc_recorder_start(const char *path) {
    clock_gettime(CLOCK_MONOTONIC, &began);
    log_file = fopen(path, "wbe");
    failed = 0;
    return log_file != NULL ? 0 : -1;
}

int usbtmc_recorder_stop(void) {
    if (log_file == NULL) {
        return -1;
    }
    FILE *file = log_file;
    log_file = NULL;
    return fclose(file) == 0 && !failed ? 0 : -1;
}

__attribute__((constructor)) static void start_from_environment(void) {
    const char *path = getenv("USBTMC_RECORDER_LOG");
    if (path != NULL && *path != '\0' && usbtmc_recorder_start(path) != 0) {
        failed = 1;
    }
}

/* A failed recording must not pass for a whole one: the file goes. */
__attribute__((destructor)) static void stop_at_exit(void) {
    const char *path = getenv("USBTMC_RECORDER_LOG");
    if (path != NULL && *path != '\0' && usbtmc_recorder_stop() != 0) {
        unlink(path);
    }
}

ssize_t write(int fd, const void *data, size_t size) {
    static ssize_t (*real)(int, const void *, size_t);
    if (real == NULL) {
        *(void **)(&real) = dlsym(RTLD_NEXT, "write");
    }
    if (!is_usbtmc(fd)) {
        return real(fd, data, size);
    }
    const ssize_t n = real(fd, data, size);
    const int error = errno;
    if (size > UINT32_MAX) {
        failed = 1;
    } else {
        save(USBTMC_RECORD_WRITE, size, n, n < 0 ? error : 0, data, (uint32_t)size);
    }
    errno = error;
    return n;
}

ssize_t read(int fd, void *buffer, size_t size) {
    static ssize_t (*real)(int, void *, size_t);
    if (real == NULL) {
        *(void **)(&real) = dlsym(RTLD_NEXT, "read");
    }
    if (!is_usbtmc(fd)) {
        return real(fd, buffer, size);
    }
    const ssize_t n = real(fd, buffer, size);
    const int error = errno;
    save(USBTMC_RECORD_READ, size, n, n < 0 ? error : 0, NULL, 0);
    errno = error;
    return n;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    if (real == NULL) {
        *(void **)(&real) = dlsym(RTLD_NEXT, "ioctl");
    }
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (!is_usbtmc(fd)) {
        return real(fd, request, argument);
    }
    unsigned char before[256];
    uint32_t count = argument != NULL ? (uint32_t)_IOC_SIZE(request) : 0;
    if (count > sizeof before) {
        failed = 1;
        count = 0;
    }
    if (count > 0) {
        memcpy(before, argument, count);
    }
    const int r = real(fd, request, argument);
    const int error = errno;
    save(USBTMC_RECORD_IOCTL, request, r, r < 0 ? error : 0, before, count);
    errno = error;
    return r;
}
