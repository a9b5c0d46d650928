/*
 * Runs a program on a new pseudo-terminal, gathers its output from the master side and reports how
 * it ended. Whatever could allocate or lock is done before the fork; the child makes the slave
 * side its controlling terminal and its three standard streams, then execs. The parent reads until
 * the terminal is closed or 60 seconds have passed, and then collects the child, so no process is
 * left behind.
 */
#include "terminal_program.h"

#include "child_exit.h"
#include "sim/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testsupport {

TerminalOutcome RunOnTerminal(const std::vector<std::string> &arguments, unsigned short columns, unsigned short rows)
{
    std::vector<char *> argv;
    for (const auto &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);

    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and O_CLOEXEC
    // keeps the master out of the program.
    const sim::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    // Set before the fork, so the program finds the right size at its first query. The rows come
    // first in winsize.
    const winsize size{rows, columns, 0, 0};
    if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) {
        throw std::runtime_error("cannot set the terminal's size");
    }
    char slaveName[128];
    if (::ptsname_r(master.get(), slaveName, sizeof slaveName) != 0) {
        throw std::runtime_error("no name for the pseudo-terminal");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent || ::setsid() < 0) {
            ::_exit(127);
        }
        // The first terminal a session leader opens becomes its controlling one.
        const int slave = ::open(slaveName, O_RDWR);
        if (slave < 0) {
            ::_exit(127);
        }
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
        ::dup2(slave, STDERR_FILENO);
        // If the slave itself got one of the numbers 0 to 2, closing it would take away a standard
        // stream.
        if (slave > STDERR_FILENO) {
            ::close(slave);
        }
        // The signal mask survives an exec, so signals blocked in the test's thread would
        // otherwise stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    // The master reads EIO once the program and everything it started have
    // closed the terminal: the end of its output.
    TerminalOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!ended) {
        // Computed anew each round, so the 60 seconds cover the whole output and do not restart
        // with each piece.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd readable{master.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(master.get(), buffer, sizeof buffer);
        if (got > 0) {
            outcome.text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ended = true;
        }
    }
    int status = 0;
    // A program may close its terminal before it exits, so after the end of output it gets up to
    // another 60 seconds. After a timeout it gets none and is killed, which gives signal 9 and
    // leaves status at -1.
    if (!WaitForExit(pid, ended ? std::chrono::seconds(60) : std::chrono::seconds(0), status)) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace testsupport
