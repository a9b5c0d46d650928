/*
 * Receives termination signals through a descriptor and can end the process by one of them. The
 * constructor blocks the signals, Take reads them one by one, and EndBy undoes the block for the
 * signal it ends with. LastWords objects share one process-wide function, which EndBy calls before
 * it flushes the streams.
 */
#include "cli/interrupt_signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cli {

namespace {

sigset_t Watched()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// The words of the innermost LastWords alive.
std::function<void(int)> &CurrentLastWords()
{
    static std::function<void(int)> words;
    return words;
}

}  // namespace

InterruptSignals::InterruptSignals()
{
    const sigset_t set = Watched();
    // Has to precede signalfd's use: an unblocked signal would take its default action instead of
    // waiting to be read. Threads started later inherit the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

InterruptSignals::~InterruptSignals()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int InterruptSignals::Take()
{
    signalfd_siginfo info{};
    while (true) {
        const ssize_t got = ::read(m_fd, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) {
            return static_cast<int>(info.ssi_signo);
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Nothing pending, or a failed read such as on descriptor -1; being non-blocking, the read
        // does not wait.
        return 0;
    }
}

void InterruptSignals::EndBy(int signal)
{
    // Taken out first: words that end by a signal themselves do not recur.
    if (const std::function<void(int)> words = std::exchange(CurrentLastWords(), nullptr)) {
        words(signal);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::raise(signal);
    // Unblocking delivers the pending signal to this thread and ends the process.
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Reached only if the signal did not end the process. SIGINT is 2, which gives the shell's
    // usual 130.
    std::_Exit(128 + signal);
}

InterruptSignals::LastWords::LastWords(std::function<void(int signal)> words)
    : m_previous(std::exchange(CurrentLastWords(), std::move(words)))
{
}

InterruptSignals::LastWords::~LastWords()
{
    CurrentLastWords() = std::move(m_previous);
}

}  // namespace cli
