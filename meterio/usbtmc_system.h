// The system calls the usbtmc transport makes on device nodes, behind a
// table so that tests can put a double of the driver in their place.
// Failures return -1 and leave the reason in errno, as the calls do.
#pragma once

#include "meterio/instrument_lock.h"

#include <sys/types.h>

#include <cstddef>

namespace meterio {

class UsbtmcSystem {
public:
    virtual ~UsbtmcSystem() = default;
    virtual int open(const char *path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual ssize_t read(int fd, void *buffer, std::size_t size) = 0;
    virtual ssize_t write(int fd, const void *data, std::size_t size) = 0;
    virtual int ioctl(int fd, unsigned long request, void *argument) = 0;
    // poll(2) on one descriptor: 1 with revents set, 0 on time-out, -1.
    virtual int poll(int fd, short events, int timeout_ms, short &revents) = 0;
    // Lets timeout_ms pass (the driver may notice an unplug meanwhile).
    virtual void pause(int timeout_ms) = 0;
    // The node's exclusive lock (lock_exclusively) and who holds it.
    virtual MioError lock(int fd) = 0;
    virtual bool lock_holder(const char *path, LockHolder &holder) = 0;
};

// The real calls into the kernel.
UsbtmcSystem &kernel_usbtmc_system();

}  // namespace meterio
