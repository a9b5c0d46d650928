/*
 * Runs a program in a child process and captures its standard output and standard error through
 * two pipes. The constructor forks and execs; the waits for text or for a predicate all come down
 * to WaitUntil, which repeats ReadSome until its condition holds. WaitForBlockedWrite and
 * SignalAndWaitTaken look in /proc instead and leave the pipes unread. Finish reads what is left,
 * waits for the child and clears pid_, so that the destructor has no process left to kill.
 */
#include "child_program.h"

#include "child_exit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// Fills the pipe through its write end; returns how many bytes it took.
std::size_t FillPipe(int write_end)
{
    // Non-blocking mode lets a full pipe end the loop with an error instead of hanging the test.
    // The old flags must come back afterwards, since the child inherits this same open pipe end
    // and its writes are meant to block.
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, '#');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t put = ::write(write_end, filler.data(), filler.size());
        if (put <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(put);
    }
    ::fcntl(write_end, F_SETFL, flags);
    return filled;
}

}  // namespace

ChildProgram::ChildProgram(const std::vector<std::string> &arguments, ErrorPipe error_pipe)
{
    std::vector<char *> argv;
    for (const auto &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    // execv needs a null pointer at the end. The list is built before fork because growing a
    // vector allocates memory, which the child must not do before exec.
    argv.push_back(nullptr);
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original descriptors out of the program; dup2 clears the flag on the
    // copies at 0, 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    if (error_pipe == ErrorPipe::Full) {
        err_filler_ = FillPipe(err_pipe[1]);
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        // The test runner may have blocked signals; the program starts clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (null_fd >= 0) {
        ::close(null_fd);
    }
    // The parent's write ends are closed by now; with one still open, reading would never reach
    // end of file.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // The destructor does not run when the constructor throws, so both read ends are closed here.
    if (pid < 0) {
        ::close(out_fd_);
        ::close(err_fd_);
        throw std::runtime_error("fork failed");
    }
    pid_ = pid;
}

ChildProgram::~ChildProgram()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

// Does one poll and at most one read per stream. A timeout or an interrupted poll also gives true,
// so callers must keep their own deadline.
bool ChildProgram::ReadSome(int timeout_ms)
{
    pollfd watched[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) {
        return false;
    }
    if (::poll(watched, 2, timeout_ms) <= 0) {
        return true;
    }
    int *fds[2] = {&out_fd_, &err_fd_};
    std::string *texts[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up counts as readable, because only a read that returns 0 shows that the last
        // bytes are out.
        if (*fds[i] < 0 || (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(*fds[i], buffer, sizeof buffer);
        if (got > 0) {
            std::size_t skipped = 0;
            if (i == 1) {
                // The filler went in first, so it comes out first. With 6000 bytes left to skip, a
                // read of 4096 is dropped whole and the next one loses its first 1904 bytes.
                skipped = std::min(err_filler_, static_cast<std::size_t>(got));
                err_filler_ -= skipped;
            }
            texts[i]->append(buffer + skipped, static_cast<std::size_t>(got) - skipped);
        } else if (got == 0 || errno != EINTR) {
            ::close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

bool ChildProgram::WaitUntil(const std::function<bool()> &done, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        // The condition is asked once more at the end, since the round that closes the last stream
        // may also have brought the text.
        if (std::chrono::steady_clock::now() >= deadline || !ReadSome(100)) {
            return done();
        }
    }
    return true;
}

bool ChildProgram::WaitFor(const std::string &stream, std::string_view text, std::chrono::milliseconds patience)
{
    return WaitUntil([&] { return stream.find(text) != std::string::npos; }, patience);
}

bool ChildProgram::WaitForErrorText(std::string_view text, std::chrono::milliseconds patience)
{
    return WaitFor(err_, text, patience);
}

bool ChildProgram::WaitForOutput(const std::function<bool(const std::string &)> &done,
                                 std::chrono::milliseconds patience)
{
    return WaitUntil([&] { return done(out_); }, patience);
}

bool ChildProgram::WaitForOutputText(std::string_view text, std::chrono::milliseconds patience)
{
    return WaitFor(out_, text, patience);
}

void ChildProgram::Signal(int signal) const
{
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

bool ChildProgram::WaitForBlockedWrite(int fd, std::chrono::milliseconds patience) const
{
    // The main thread's system call: its number (write is 1) and arguments.
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    char expected[32];
    // For descriptor 2 on x86-64 this gives "1 0x2 "; the closing space keeps it from matching
    // 0x20.
    std::snprintf(expected, sizeof expected, "%d 0x%x ", SYS_write, fd);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        std::ifstream in(path);
        std::string line;
        if (std::getline(in, line) && line.starts_with(expected)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        ::poll(nullptr, 0, 10);
    }
}

bool ChildProgram::SignalAndWaitTaken(int signal, std::chrono::milliseconds patience) const
{
    if (pid_ <= 0 || ::kill(pid_, signal) != 0) {
        return false;
    }
    // Pending signals: the thread's own and the process's, as masks in hex.
    const std::string path = "/proc/" + std::to_string(pid_) + "/status";
    // Signal 1 is the lowest bit, so SIGTERM (15) is 0x4000. A signal that the program keeps
    // blocked stays pending, and the result is false.
    const unsigned long long bit = 1ull << (signal - 1);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        std::ifstream in(path);
        std::string line;
        bool pending = false;
        while (std::getline(in, line)) {
            if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
                pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
            }
        }
        if (!pending) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        ::poll(nullptr, 0, 10);
    }
}

ChildOutcome ChildProgram::Finish(std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Reading comes before waiting for the exit, as a program blocked on a full pipe would never
    // end. A descendant that holds the pipes open keeps this loop going until the deadline.
    while (std::chrono::steady_clock::now() < deadline && ReadSome(100)) {
    }
    ChildOutcome outcome;
    if (pid_ > 0) {
        int status = 0;
        const auto left =
            std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds(0));
        if (!WaitForExit(pid_, left, status)) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status = 0;
            outcome.signal = SIGKILL;
        } else if (WIFEXITED(status)) {
            outcome.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            outcome.signal = WTERMSIG(status);
        }
        // A second Finish then skips the wait and returns the captured text with status -1 and
        // signal 0.
        pid_ = -1;
    }
    outcome.out = out_;
    outcome.err = err_;
    return outcome;
}

ChildOutcome RunChild(const std::vector<std::string> &arguments)
{
    ChildProgram child(arguments);
    return child.Finish(std::chrono::seconds(60));
}

}  // namespace testsupport
