// Ctrl+C and termination requests as a descriptor: SIGINT, SIGTERM and SIGHUP
// are blocked in every thread (create this before starting any) and read
// through a signalfd by the main loop, so no work runs in a signal handler.
#pragma once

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

    // Ends the process as that signal would have, after flushing the standard
    // streams, so that the shell sees an interrupted program.
    [[noreturn]] static void EndBy(int signal);

private:
    int m_fd = -1;
};

}  // namespace cli
