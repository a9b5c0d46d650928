/*
 * Passes the usbtmc transport's system calls straight to the kernel through one shared object that
 * holds no state. A failing call's -1 and errno reach the caller unchanged, and an opened
 * descriptor is the caller's to close.
 */
#include "meterio/usbtmc_system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace meterio {

namespace {

class KernelUsbtmcSystem final : public UsbtmcSystem {
public:
    int open(const char *path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    ssize_t read(int fd, void *buffer, std::size_t size) override { return ::read(fd, buffer, size); }
    ssize_t write(int fd, const void *data, std::size_t size) override { return ::write(fd, data, size); }
    int ioctl(int fd, unsigned long request, void *argument) override { return ::ioctl(fd, request, argument); }
    int poll(int fd, short events, int timeout_ms, short &revents) override {
        pollfd entry{fd, events, 0};
        const int r = ::poll(&entry, 1, timeout_ms);
        // entry.revents starts at 0, so a time-out hands back 0.
        revents = entry.revents;
        return r;
    }
    void pause(int timeout_ms) override { ::poll(nullptr, 0, timeout_ms); }
    MioError lock(int fd) override { return lock_exclusively(fd); }
    bool lock_holder(const char *path, LockHolder &holder) override {
        struct stat st {};
        // The holder is looked up by device and inode, so two paths to one node give the same
        // answer.
        return ::stat(path, &st) == 0 && find_lock_holder(st.st_dev, st.st_ino, holder);
    }
};

}  // namespace

UsbtmcSystem &kernel_usbtmc_system() {
    static KernelUsbtmcSystem system;
    return system;
}

}  // namespace meterio
