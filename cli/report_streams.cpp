/*
 * Ties a run's output to the process's own descriptors; width and terminal test both ask standard
 * error, so redirecting standard output alone does not end Terminal mode.
 */
#include "cli/report_streams.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>

namespace cli {

ReportStreams StandardStreams()
{
    return {&std::cout, &std::cerr, [] {
                winsize size{};
                return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? std::size_t{size.ws_col} : std::size_t{0};
            }};
}

OutputMode ChooseOutputMode(bool json)
{
    if (json) {
        return OutputMode::Json;
    }
    return ::isatty(STDERR_FILENO) == 1 ? OutputMode::Terminal : OutputMode::Plain;
}

}  // namespace cli
