// A program run by a test as on a terminal: its standard input, output and
// error on a new pseudo-terminal of a given size, which is its controlling
// terminal. Everything it writes is read, as the terminal would receive it,
// until it has ended.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct TerminalOutcome {
    int status = -1;   // exit status, -1 when it did not exit normally
    int signal = 0;    // the signal that ended it, 0 when it exited
    std::string text;  // every byte it wrote to the terminal, in order
};

// Starts arguments[0] (a path) with the rest as its arguments and the test's
// environment on a terminal of columns x rows, and waits for its end (60 s
// patience, then it is killed). Throws std::runtime_error when it cannot start.
TerminalOutcome RunOnTerminal(const std::vector<std::string> &arguments, unsigned short columns, unsigned short rows);

}  // namespace testsupport
