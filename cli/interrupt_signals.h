// Ctrl+C and termination requests as a descriptor: SIGINT, SIGTERM and SIGHUP
// are blocked in every thread (create this before starting any) and read
// through a signalfd by the main loop, so no work runs in a signal handler.
#pragma once

#include <functional>

namespace cli {

class InterruptSignals {
public:
    InterruptSignals();
    ~InterruptSignals();
    InterruptSignals(const InterruptSignals &) = delete;
    InterruptSignals &operator=(const InterruptSignals &) = delete;

    // Readable when a signal is pending; -1 when the descriptor could not be made.
    int Fd() const { return m_fd; }

    // The pending signal's number, 0 when none.
    int Take();

    // Ends the process as that signal would have, after the last words (if
    // any are set) and flushing the standard streams, so that the shell sees
    // an interrupted program.
    [[noreturn]] static void EndBy(int signal);

    // What the process still says when a signal ends it (a --json run's
    // summary line), for as long as it lives; it replaces the words set
    // before and puts them back when it ends. Main thread only, as EndBy.
    class LastWords {
    public:
        explicit LastWords(std::function<void(int signal)> words);
        ~LastWords();
        LastWords(const LastWords &) = delete;
        LastWords &operator=(const LastWords &) = delete;

    private:
        std::function<void(int)> m_previous;
    };

private:
    int m_fd = -1;
};

}  // namespace cli
