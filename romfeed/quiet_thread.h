// Threads of the library start with every signal blocked, so that the
// caller's signals keep reaching the caller's own threads only.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

namespace romfeed {

// The running thread, or an empty one (not joinable) when none can be had.
template <typename Function>
std::thread StartQuietThread(Function function)
{
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    if (pthread_sigmask(SIG_BLOCK, &all, &previous) != 0) {
        return {};
    }
    std::thread thread;
    try {
        thread = std::thread(std::move(function));
    } catch (const std::system_error &) {
        // The caller does the work itself.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

}  // namespace romfeed
