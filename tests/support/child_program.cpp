#include "child_program.h"

#include "child_exit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

ChildProgram::ChildProgram(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const auto &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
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
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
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
        if (*fds[i] < 0 || (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(*fds[i], buffer, sizeof buffer);
        if (got > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(got));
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

ChildOutcome ChildProgram::Finish(std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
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
