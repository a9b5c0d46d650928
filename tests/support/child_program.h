// A program run by a test as a user runs it: its own process, standard input
// from /dev/null, standard output and standard error captured. The child
// ends with the test (SIGTERM when the starting thread goes away).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ChildOutcome {
    int status = -1;  // exit status, -1 when it did not exit normally
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string out;  // everything on standard output
    std::string err;  // everything on standard error
};

// Full: standard error's pipe is full before the program starts, so that
// its first write there blocks until the test reads (the filler is not
// part of err()).
enum class ErrorPipe { Empty, Full };

class ChildProgram {
public:
    // Starts arguments[0] (a path) with the rest as its arguments and the
    // test's environment. Throws std::runtime_error when it cannot start.
    explicit ChildProgram(const std::vector<std::string> &arguments, ErrorPipe error_pipe = ErrorPipe::Empty);
    ~ChildProgram();  // kills it when still running
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;

    // Reads its output until standard error holds text (true) or the program
    // has closed its outputs or the patience is over (false).
    bool WaitForErrorText(std::string_view text, std::chrono::milliseconds patience);
    // Same for standard output.
    bool WaitForOutputText(std::string_view text, std::chrono::milliseconds patience);
    // Reads standard output until done(everything so far) is true (true) or
    // the outputs are closed or the patience is over (false).
    bool WaitForOutput(const std::function<bool(const std::string &)> &done, std::chrono::milliseconds patience);

    void Signal(int signal) const;

    // Waits, without reading its output, until the program's main thread is
    // blocked in write() on its descriptor fd (true) or the patience is over.
    bool WaitForBlockedWrite(int fd, std::chrono::milliseconds patience) const;
    // Sends the signal and waits, without reading its output, until the
    // program has taken it (no longer pending; its handler runs or ran).
    bool SignalAndWaitTaken(int signal, std::chrono::milliseconds patience) const;

    // Reads the rest of its output and waits for it to end; kills it after
    // the patience.
    ChildOutcome Finish(std::chrono::milliseconds patience);

    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    // One round of reading; false when both outputs are closed.
    bool ReadSome(int timeout_ms);
    bool WaitFor(const std::string &stream, std::string_view text, std::chrono::milliseconds patience);
    bool WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds patience);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t err_filler_ = 0;  // bytes of ErrorPipe::Full still to skip
};

// Starts the program and waits for its end (60 s patience).
ChildOutcome RunChild(const std::vector<std::string> &arguments);

}  // namespace testsupport
