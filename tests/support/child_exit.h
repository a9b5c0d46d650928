// Waiting for a child process to end, woken by the kernel when it does
// (a pidfd becomes readable), not by polling waitpid.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace testsupport {

// Reaps child pid once it has ended, waiting up to patience for that. True
// with its wait status in status; false when it is still running.
inline bool WaitForExit(pid_t pid, std::chrono::milliseconds patience, int &status)
{
    // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open
    // without C linkage for C++.
    if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ended{fd, POLLIN, 0};
            const int ready = ::poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready >= 0 || errno != EINTR) {
                break;
            }
        }
        ::close(fd);
    }
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return done == pid;
}

}  // namespace testsupport
